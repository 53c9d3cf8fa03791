// Shared pieces of the fuzz targets: a reader that takes typed values off the
// fuzzer's input, and the quiet set-up of the host stand-ins.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace hushtone_fuzz {

// Takes values off the front of the input; once it is used up every value
// reads as zero (and byte runs come back shorter), so any input is valid.
class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    size_t remaining() const { return size_; }

    uint8_t u8() {
        if (size_ == 0) return 0;
        uint8_t v = *data_;
        ++data_;
        --size_;
        return v;
    }
    uint16_t u16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
    uint32_t u32() { return (static_cast<uint32_t>(u16()) << 16) | u16(); }
    float f32() {
        uint32_t bits = u32();
        float f;
        memcpy(&f, &bits, sizeof(f));
        return f;
    }
    bool flag() { return (u8() & 1) != 0; }
    // A size that is small most of the time: one byte, or with the top bit
    // set, 16 bits more.
    uint32_t size() {
        uint8_t first = u8();
        if ((first & 0x80) == 0) return first;
        return u16();
    }
    // Copies up to n bytes to out; returns how many there were.
    size_t bytes(void *out, size_t n) {
        if (n > size_) n = size_;
        if (n > 0) memcpy(out, data_, n);
        data_ += n;
        size_ -= n;
        return n;
    }
    // Points at up to n bytes of the input and skips them.
    const uint8_t *take(size_t n, size_t *got) {
        if (n > size_) n = size_;
        const uint8_t *p = data_;
        data_ += n;
        size_ -= n;
        *got = n;
        return p;
    }

private:
    const uint8_t *data_;
    size_t size_;
};

// Log lines and speaker helper calls are neither echoed nor kept, so that a
// long run stays fast and its memory flat.
void QuietHostStandIns();

// For a target's own model and checking code: not instrumented for
// coverage. A comparison per sample teaches the fuzzer nothing, and traced
// it costs most of the run's time; AddressSanitizer still checks it. Never
// inlined, so that it stays uninstrumented inside an instrumented caller.
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))

// Aborts with a message: a broken property is a finding like a crash.
[[noreturn]] void FuzzFail(const char *what);

#define FUZZ_CHECK(cond)                                                                    \
    do {                                                                                    \
        if (!(cond)) ::hushtone_fuzz::FuzzFail(__FILE__ ":" FUZZ_STR(__LINE__) ": " #cond); \
    } while (0)
#define FUZZ_STR(x) FUZZ_STR2(x)
#define FUZZ_STR2(x) #x

}  // namespace hushtone_fuzz
