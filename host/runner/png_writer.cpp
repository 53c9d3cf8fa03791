/*
 * Builds a whole PNG file in memory from a palette image. encode_png puts the chunks in order, the
 * pixel rows pass through zlib_stored, and put_chunk gives each part its length and checksum. A
 * CRC-32 guards each chunk, and an Adler-32 guards the raw rows inside the zlib stream.
 */
#include "host/runner/png_writer.h"

#include <string.h>

namespace hushtone_runner {

namespace {

// The table is filled on the first call and kept. The value is inverted on entry and again on
// return, so an earlier result passed as `crc` carries the sum on over further data.
uint32_t crc32_of(const uint8_t *data, size_t size, uint32_t crc = 0) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        ready = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Reducing at every byte keeps both sums below 65521, so each fits its 16-bit half. One zero byte
// gives a = 1 and b = 1, thus 0x00010001.
uint32_t adler32_of(const std::vector<uint8_t> &data) {
    uint32_t a = 1, b = 0;
    for (uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put32(std::vector<uint8_t> *out, uint32_t v) {
    out->push_back(static_cast<uint8_t>(v >> 24));
    out->push_back(static_cast<uint8_t>(v >> 16));
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

// The length counts the data alone, while the CRC covers type and data.
void put_chunk(std::vector<uint8_t> *out, const char type[4], const std::vector<uint8_t> &data) {
    put32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out->insert(out->end(), typed.begin(), typed.end());
    put32(out, crc32_of(typed.data(), typed.size()));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t> &raw) {
    std::vector<uint8_t> out = {0x78, 0x01};
    size_t offset = 0;
    // A stored block's length has 16 bits, so 70000 bytes become blocks of 65535 and 4465, the
    // second marked as last. Testing at the end gives empty input its one final block too.
    do {
        size_t size = raw.size() - offset;
        if (size > 65535) size = 65535;
        bool last = offset + size == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<uint8_t>(size));
        out.push_back(static_cast<uint8_t>(size >> 8));
        out.push_back(static_cast<uint8_t>(~size));
        out.push_back(static_cast<uint8_t>(~size >> 8));
        out.insert(out.end(), raw.begin() + offset, raw.begin() + offset + size);
        offset += size;
    } while (offset < raw.size());
    put32(&out, adler32_of(raw));
    return out;
}

}  // namespace

// `pixels` must hold width * height entries, since the rows are copied by pointer.
std::vector<uint8_t> encode_png(const PaletteImage &image) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(&header, static_cast<uint32_t>(image.width));
    put32(&header, static_cast<uint32_t>(image.height));
    header.insert(header.end(), {8, 3, 0, 0, 0});  // 8-bit palette, no interlace
    put_chunk(&out, "IHDR", header);
    std::vector<uint8_t> palette;
    for (uint32_t rgb : image.palette) {
        palette.push_back(static_cast<uint8_t>(rgb >> 16));
        palette.push_back(static_cast<uint8_t>(rgb >> 8));
        palette.push_back(static_cast<uint8_t>(rgb));
    }
    put_chunk(&out, "PLTE", palette);
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(image.width + 1) * image.height);
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);  // no filter
        const uint8_t *row = image.pixels.data() + static_cast<size_t>(y) * image.width;
        raw.insert(raw.end(), row, row + image.width);
    }
    put_chunk(&out, "IDAT", zlib_stored(raw));
    put_chunk(&out, "IEND", {});
    return out;
}

}  // namespace hushtone_runner
