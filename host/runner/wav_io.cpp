/*
 * Decodes audio files into float samples and encodes 16-bit samples as WAV, both through
 * libsndfile. read_audio_file hands the library a regular file's descriptor, but collects other
 * inputs in a MemoryFile first; encode_wav writes into a MemoryFile as well and gives its bytes to
 * the caller. A MemoryFile has to outlive the SNDFILE opened on it, since the callbacks reach it
 * through a raw pointer. After a successful decode, note_damage compares what came out with what
 * the header announced, using announced_data_size to look at the chunks independently of the
 * library.
 */
#include "host/runner/wav_io.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <sndfile.h>

#include "host/runner/input_file.h"
#include "host/runner/stop_signal.h"

namespace hushtone_runner {

namespace {

// How much of a regular file's start is searched for the sound data chunk.
constexpr size_t kHeaderSearchBytes = 1 << 16;
// Frames decoded between two looks at the stop flag.
constexpr sf_count_t kReadChunkFrames = 1 << 16;

// A file's bytes in memory, for libsndfile's virtual I/O: inputs that could
// not be read in place, and the encoded output.
struct MemoryFile {
    std::string bytes;
    // May lie past the end after a seek: a read there returns 0, and a write fills the gap with
    // zero bytes.
    sf_count_t position = 0;
};

sf_count_t memory_length(void *user) { return static_cast<sf_count_t>(static_cast<MemoryFile *>(user)->bytes.size()); }

// Any `whence` other than SEEK_CUR and SEEK_END counts from the start. In 100 bytes, -8 from the
// end lands on 92. A target before the start returns -1 and leaves the position alone.
sf_count_t memory_seek(sf_count_t offset, int whence, void *user) {
    MemoryFile *m = static_cast<MemoryFile *>(user);
    sf_count_t base = whence == SEEK_CUR ? m->position : (whence == SEEK_END ? memory_length(user) : 0);
    sf_count_t target = base + offset;
    if (target < 0) return -1;
    m->position = target;
    return target;
}

sf_count_t memory_read(void *ptr, sf_count_t count, void *user) {
    MemoryFile *m = static_cast<MemoryFile *>(user);
    // Clamped because the position can be past the end, and a negative count must not reach
    // memcpy. With 100 bytes and the position at 96, a request for 10 returns 4.
    sf_count_t left = std::max<sf_count_t>(0, memory_length(user) - m->position);
    sf_count_t n = std::min(count, left);
    if (n > 0) memcpy(ptr, m->bytes.data() + m->position, static_cast<size_t>(n));
    m->position += n;
    return n;
}

sf_count_t memory_write(const void *ptr, sf_count_t count, void *user) {
    MemoryFile *m = static_cast<MemoryFile *>(user);
    size_t end = static_cast<size_t>(m->position + count);
    // Grows but never shrinks the buffer, so a seek back overwrites in place: writing 4 bytes at
    // position 4 of 44 leaves 44. The library relies on this when it returns to the header to fill
    // in the final sizes.
    if (m->bytes.size() < end) m->bytes.resize(end);
    memcpy(&m->bytes[static_cast<size_t>(m->position)], ptr, static_cast<size_t>(count));
    m->position += count;
    return count;
}

sf_count_t memory_tell(void *user) { return static_cast<MemoryFile *>(user)->position; }

// The struct starts uninitialised, so all five callbacks are set, whether the file is opened for
// reading or for writing.
SF_VIRTUAL_IO memory_io() {
    SF_VIRTUAL_IO io;
    io.get_filelen = memory_length;
    io.seek = memory_seek;
    io.read = memory_read;
    io.write = memory_write;
    io.tell = memory_tell;
    return io;
}

// The caller makes sure that four bytes exist at `at`. The bytes are read as unsigned so that
// values above 127 do not spread their sign, and the top one is widened before the shift because
// it could overflow an int.
uint32_t le32(const std::string &b, size_t at) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(b.data()) + at;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The same four bytes in the other order: 00 01 00 00 is 65536 here and 256 in le32.
uint32_t be32(const std::string &b, size_t at) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(b.data()) + at;
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof(text), "%.2f s", seconds);
    return text;
}

// The header of a regular file, read in place without moving its offset.
std::string read_header(int fd) {
    std::string header(kHeaderSearchBytes, '\0');
    ssize_t n = 0;
    do {
        // pread is used because the same descriptor goes to libsndfile next, which reads on from
        // the current offset. An interrupted call is repeated unless a stop was requested.
        n = pread(fd, &header[0], header.size(), 0);
    } while (n < 0 && errno == EINTR && !stop_requested());
    // A failed read gives an empty header. announced_data_size rejects that, so only the check for
    // a cut-short file is lost, not the audio.
    header.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return header;
}


// A warning when less was read than the file's header promises: the
// decoder stopped early, or (libsndfile trims a WAV's frame count to the
// file's size) the sound chunk announces more bytes than follow it.
void note_damage(const char *what, const std::string &path, const SF_INFO &info, sf_count_t got,
                 const std::string &header, uint64_t fileSize, std::vector<std::string> *warnings) {
    // Divides by the sample rate, which read_audio_file has checked to be at least 1.
    std::string readText = seconds_text(static_cast<double>(got) / info.samplerate);
    DataChunkSize data;
    double promised = static_cast<double>(info.frames) / info.samplerate;
    // 480000 frames announced at 48000 Hz and 120000 decoded read as "promises 10.00 s, only 2.50
    // s". The second check runs only if the decoder delivered all its frames, so a file gets one
    // warning at most.
    if (got < info.frames) {
        std::string promise = promised > kMaxAudioSeconds ? "promises no sensible length"
                                                           : "promises " + seconds_text(promised);
        warnings->push_back(std::string(what) + " " + path + " is damaged: its header " + promise + ", only " +
                            readText + " could be decoded; playing what was read");
    } else if (announced_data_size(header, fileSize, &data) && data.announced > data.present) {
        warnings->push_back(std::string(what) + " " + path + " is cut short: its header promises " +
                            std::to_string(data.announced) + " bytes of sound, the file holds " +
                            std::to_string(data.present) + "; playing the " + readText + " that were read");
    }
}

}  // namespace

// Walks the chunks from byte 12, after the form's id, size and type, until it finds the sound.
// `size` is set only when it returns true; a sound chunk that starts beyond the given header bytes
// is not found.
bool announced_data_size(const std::string &header, uint64_t fileSize, DataChunkSize *size) {
    if (header.size() < 12) return false;
    bool riff = header.compare(0, 4, "RIFF") == 0 && header.compare(8, 4, "WAVE") == 0;
    bool rifx = header.compare(0, 4, "RIFX") == 0 && header.compare(8, 4, "WAVE") == 0;
    bool aiff = header.compare(0, 4, "FORM") == 0 &&
                (header.compare(8, 4, "AIFF") == 0 || header.compare(8, 4, "AIFC") == 0);
    if (!riff && !rifx && !aiff) return false;
    const char *dataId = aiff ? "SSND" : "data";
    size_t at = 12;
    while (at + 8 <= header.size()) {
        // Plain RIFF stores its lengths little-endian; RIFX and AIFF store them big-endian.
        uint32_t length = riff ? le32(header, at + 4) : be32(header, at + 4);
        if (header.compare(at, 4, dataId) == 0) {
            // AIFF's sound chunk starts with 8 bytes of offset and block size.
            uint64_t start = at + 8 + (aiff ? 8 : 0);
            // AIFF's length includes those 8 bytes: 1008 means 1000 bytes of sound. A length below
            // 8 becomes 0 instead of wrapping around, and so counts as open.
            uint64_t announced = aiff ? (length >= 8 ? length - 8 : 0) : length;
            // Streaming writers leave the size open (0 or all ones).
            if (announced == 0 || length == 0xFFFFFFFFu) return false;
            size->announced = announced;
            // Counts everything up to the end of the file, later chunks included. A data chunk at
            // 36 starts its sound at 44, so a file of 1044 bytes has 1000 present.
            size->present = fileSize > start ? fileSize - start : 0;
            return true;
        }
        // Chunks are padded to an even size, and the length leaves the padding out: a length of 5
        // moves on by 8 + 5 + 1 = 14.
        at += 8 + static_cast<size_t>(length) + (length & 1);
    }
    return false;
}

bool read_audio_file(const std::string &path, const char *what, FloatAudio *audio, std::string *error,
                     std::vector<std::string> *warnings, RunProgress *progress) {
    struct stat st;
    int fd = open_input(path, what, &st, error);
    if (fd < 0) return false;

    // A regular file is decoded in place; anything else (a FIFO, a device)
    // is read whole first, so that waiting on it stays interruptible.
    MemoryFile memory;
    SF_VIRTUAL_IO io = memory_io();
    std::string header;
    uint64_t fileSize = 0;
    SF_INFO info;
    // libsndfile expects the format field to be zero when it opens a file for reading.
    memset(&info, 0, sizeof(info));
    SNDFILE *file = nullptr;
    // libsndfile would only say "Format not recognised."
    const std::string emptyText = std::string("cannot read ") + what + " " + path + ": the file is empty (0 bytes)";
    if (S_ISREG(st.st_mode)) {
        if (st.st_size == 0) {
            *error = emptyText;
            close(fd);
            return false;
        }
        header = read_header(fd);
        fileSize = static_cast<uint64_t>(st.st_size);
        // SF_FALSE leaves the descriptor with this function, which closes it itself on both the
        // failure and the normal path.
        file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    } else {
        bool read = read_all_input(fd, path, what, kMaxStreamBytes, &memory.bytes, error);
        close(fd);
        // Marks the descriptor as closed, so that the clean-up further down does not close it a
        // second time.
        fd = -1;
        if (!read) return false;
        if (memory.bytes.empty()) {
            *error = emptyText;
            return false;
        }
        header = memory.bytes.substr(0, kHeaderSearchBytes);
        fileSize = memory.bytes.size();
        file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    }
    if (file == nullptr) {
        *error = std::string("cannot read ") + what + " " + path + ": " + sf_strerror(nullptr);
        if (fd >= 0) close(fd);
        return false;
    }
    bool ok = false;
    // The frame count in the header is not trusted for the length limit: a
    // damaged file may announce any number. The decoder is read until it
    // stops, or until it goes past the limit.
    const sf_count_t limit = static_cast<sf_count_t>(kMaxAudioSeconds * info.samplerate);
    const std::string tooLong = std::string(what) + " " + path + " is longer than " +
                                std::to_string(static_cast<int>(kMaxAudioSeconds)) + " seconds";
    if (info.channels < 1 || info.samplerate < 1) {
        *error = std::string(what) + " " + path + ": no channels or no sample rate";
    } else if (info.frames <= 0) {
        *error = std::string(what) + " " + path + " holds no audio";
    } else {
        audio->channels = info.channels;
        audio->rate = info.samplerate;
        audio->samples.clear();
        // Space is reserved only for a believable frame count; a damaged header could otherwise
        // ask for a huge allocation.
        if (info.frames <= limit) audio->samples.reserve(static_cast<size_t>(info.frames) * info.channels);
        sf_count_t got = 0;
        bool over = false;
        while (!stop_requested()) {
            // Allows one frame past the limit, which is enough to tell a file that is too long
            // from one that just fits. At 8000 Hz the limit is 4800000 frames: after exactly that
            // many, one more is asked for, and getting none means the file fits.
            sf_count_t want = std::min(kReadChunkFrames, limit + 1 - got);
            audio->samples.resize(static_cast<size_t>(got + want) * info.channels);
            // The pointer is taken anew in each round because the resize may have moved the
            // samples.
            sf_count_t n = sf_readf_float(file, audio->samples.data() + got * info.channels, want);
            if (n <= 0) break;
            got += n;
            // Silent once more frames came than the header announced, so that progress does not
            // pass its total.
            if (progress != nullptr && got <= info.frames) {
                progress->advance(static_cast<size_t>(got), static_cast<size_t>(info.frames));
            }
            if (got > limit) {
                over = true;
                break;
            }
        }
        // Drops the part of the last chunk that the decoder did not fill.
        audio->samples.resize(static_cast<size_t>(got) * info.channels);
        // Checked first: a stop leaves the loop with only part of the sound, which must not be
        // returned as the whole. `audio` may hold that part even though the call fails.
        if (stop_requested()) {
            *error = std::string("reading ") + what + " " + path + " was interrupted";
        } else if (over) {
            *error = tooLong;
        } else if (got <= 0) {
            *error = std::string("cannot read ") + what + " " + path + ": " +
                     (sf_error(file) != SF_ERR_NO_ERROR ? sf_strerror(file) : "no sound could be decoded from it");
        } else {
            ok = true;
            if (warnings != nullptr) note_damage(what, path, info, got, header, fileSize, warnings);
        }
    }
    // The library's handle still refers to the descriptor or to `memory`, so it is closed before
    // either goes away.
    sf_close(file);
    if (fd >= 0) close(fd);
    return ok;
}

bool encode_wav(const Pcm16Stereo &audio, std::string *bytes, std::string *error) {
    MemoryFile memory;
    SF_VIRTUAL_IO io = memory_io();
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    info.samplerate = kEffectRate;
    info.channels = kEffectChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
    if (file == nullptr) {
        *error = std::string("cannot encode the output: ") + sf_strerror(nullptr);
        return false;
    }
    sf_count_t frames = static_cast<sf_count_t>(audio.frames());
    sf_count_t written = sf_writef_short(file, audio.samples.data(), frames);
    // The message is copied here because the handle it is asked from is gone after sf_close.
    std::string problem = written == frames ? "" : sf_strerror(file);
    // Closing finishes the WAV header, so the bytes are complete only after it. An earlier write
    // error keeps its own message.
    if (sf_close(file) != 0 && problem.empty()) problem = "could not finish the file";
    if (!problem.empty()) {
        *error = "cannot encode the output: " + problem;
        return false;
    }
    // Hands the buffer over without copying it; on the failure paths `bytes` stays as it was.
    bytes->swap(memory.bytes);
    return true;
}

}  // namespace hushtone_runner
