#include "host/runner/wav_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

namespace hushtone_runner {

namespace {

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives the temporary file the mode a newly created file would get.
void set_default_mode(int fd) {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

}  // namespace

bool check_output_folder(const std::string &path, std::string *error) {
    std::string folder = folder_of(path);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "cannot write " + path + ": " + strerror(ENOTDIR);
        return false;
    }
    if (access(folder.c_str(), W_OK) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "cannot write " + path + ": " + strerror(EISDIR);
        return false;
    }
    return true;
}

bool read_audio_file(const std::string &path, const char *what, FloatAudio *audio,
                     std::string *error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = std::string("cannot open ") + what + " " + path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = std::string("cannot read ") + what + " " + path + ": it is a folder";
        return false;
    }
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        *error = std::string("cannot read ") + what + " " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    bool ok = false;
    if (info.channels < 1 || info.samplerate < 1) {
        *error = std::string(what) + " " + path + ": no channels or no sample rate";
    } else if (info.frames <= 0) {
        *error = std::string(what) + " " + path + " holds no audio";
    } else if (static_cast<double>(info.frames) / info.samplerate > kMaxAudioSeconds) {
        *error = std::string(what) + " " + path + " is longer than " +
                 std::to_string(static_cast<int>(kMaxAudioSeconds)) + " seconds";
    } else {
        audio->channels = info.channels;
        audio->rate = info.samplerate;
        audio->samples.assign(static_cast<size_t>(info.frames) * info.channels, 0.0f);
        sf_count_t got = sf_readf_float(file, audio->samples.data(), info.frames);
        if (got <= 0) {
            *error = std::string("cannot read ") + what + " " + path + ": " + sf_strerror(file);
        } else {
            audio->samples.resize(static_cast<size_t>(got) * info.channels);
            ok = true;
        }
    }
    sf_close(file);
    return ok;
}

bool write_wav_atomically(const std::string &path, const Pcm16Stereo &audio, std::string *error) {
    std::string temp = folder_of(path) + "/." + name_of(path) + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    set_default_mode(fd);
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    info.samplerate = kEffectRate;
    info.channels = kEffectChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file == nullptr) {
        *error = "cannot write " + path + ": " + sf_strerror(nullptr);
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    sf_count_t frames = static_cast<sf_count_t>(audio.frames());
    sf_count_t written = sf_writef_short(file, audio.samples.data(), frames);
    std::string writeError = written == frames ? "" : sf_strerror(file);
    if (sf_close(file) != 0 && writeError.empty()) writeError = "could not finish the file";
    if (!writeError.empty()) {
        *error = "cannot write " + path + ": " + writeError;
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace hushtone_runner
