// A plain byte encoding for what a worker process sends back to the main
// process through a pipe. Both ends are the same executable, so numbers go
// in the machine's own layout; only lengths need saying.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

namespace hushtone_runner {

class WireWriter {
public:
    template <typename T>
    void put(const T &value) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        bytes_.append(reinterpret_cast<const char *>(&value), sizeof(value));
    }
    void put_string(const std::string &text) {
        put(static_cast<uint32_t>(text.size()));
        bytes_ += text;
    }
    template <typename T>
    void put_vector(const std::vector<T> &values) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        put(static_cast<uint32_t>(values.size()));
        bytes_.append(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
    }
    void put_strings(const std::vector<std::string> &texts) {
        put(static_cast<uint32_t>(texts.size()));
        for (const std::string &t : texts) put_string(t);
    }
    const std::string &bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Reads what WireWriter wrote; any read past the end marks the reader bad
// and yields zeros, so a truncated message is noticed once, at the end.
class WireReader {
public:
    explicit WireReader(const std::string &bytes) : bytes_(bytes) {}
    template <typename T>
    T get() {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        T value{};
        if (bytes_.size() - at_ < sizeof(T)) {
            ok_ = false;
            at_ = bytes_.size();
            return value;
        }
        memcpy(&value, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }
    std::string get_string() {
        uint32_t n = get<uint32_t>();
        if (bytes_.size() - at_ < n) {
            ok_ = false;
            at_ = bytes_.size();
            return "";
        }
        std::string text = bytes_.substr(at_, n);
        at_ += n;
        return text;
    }
    template <typename T>
    std::vector<T> get_vector() {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        const uint32_t n = get<uint32_t>();
        std::vector<T> values;
        if ((bytes_.size() - at_) / sizeof(T) < n) {
            ok_ = false;
            at_ = bytes_.size();
            return values;
        }
        values.resize(n);
        if (n > 0) memcpy(values.data(), bytes_.data() + at_, n * sizeof(T));
        at_ += n * sizeof(T);
        return values;
    }
    std::vector<std::string> get_strings() {
        uint32_t n = get<uint32_t>();
        std::vector<std::string> texts;
        for (uint32_t i = 0; i < n && ok_; ++i) texts.push_back(get_string());
        return texts;
    }
    bool ok() const { return ok_; }
    bool at_end() const { return at_ == bytes_.size(); }

private:
    const std::string &bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace hushtone_runner
