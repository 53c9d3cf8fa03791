#include "host/harkd-ctl/output.h"

#include <stdarg.h>

#include "harkd/harkd.h"
#include "noise/noise_level.h"

namespace {

const char kHex[] = "0123456789abcdef";

// --json's failure object: for which request, the first message, whether
// stdout has had its line already.
bool gJsonFailures = false;
std::string gJsonRequest;
bool gJsonNamed = false;
std::string gFirstError;
bool gStdoutLine = false;

// The six values of a noise estimate that the effect adds up (modulo
// 2^32); the sum shifted right by 8 is the raw noise value.
constexpr size_t kFirstSummedValue = 3;
constexpr size_t kLastSummedValue = 8;

uint32_t values_sum(const Reply &r) {
    uint32_t sum = 0;
    for (size_t i = kFirstSummedValue; i <= kLastSummedValue; ++i) sum += r.values[i];
    return sum;
}

// The level the effect would take from this reply, by the library's own
// conversion (noise/noise_level.h), so that the two never disagree.
int effect_level(const Reply &r) {
    std::array<uint32_t, HARKD_NOISE_ESTIMATE_VALUE_COUNT> values = r.values;
    return compute_noise_estimate(values.data());
}

std::string noise_text(const Reply &r) {
    const uint32_t sum = values_sum(r);
    return ", sum of values 3..8 " + std::to_string(sum) + " (raw " + std::to_string(sum >> 8) +
           "), effect level " + std::to_string(effect_level(r));
}

std::string noise_json(const Reply &r) {
    const uint32_t sum = values_sum(r);
    return ",\"sum\":" + std::to_string(sum) + ",\"raw\":" + std::to_string(sum >> 8) +
           ",\"level\":" + std::to_string(effect_level(r));
}

template <typename T>
std::string join(const T *values, size_t count, const char *separator) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += separator;
        text += std::to_string(values[i]);
    }
    return text;
}

// The fields of a reply after its status, as text (", age 5, ...") or as
// JSON members (",\"age\":5,...").
std::string text_fields(const Reply &r) {
    switch (r.slot) {
        case Slot::NoiseEstimate:
            return ", age " + std::to_string(r.age) + ", field " + std::to_string(r.field) +
                   (r.hasValues ? ", values " + join(r.values.data(), r.values.size(), " ") + ", tail " +
                                      join(r.tail.data(), r.tail.size(), " ") + noise_text(r)
                                : std::string(", no values"));
        case Slot::DspVersion:
            return r.hasVersion ? ", version \"" + escape_text(r.version) + "\"" : std::string(", no version");
        case Slot::ModeTimes:
            return ", count " + std::to_string(r.count) +
                   (r.hasTimes ? ", times " + join(r.times.data(), r.times.size(), " ") : std::string(", no times"));
        case Slot::KeyValue:
            return ", first " + std::to_string(r.first) + ", second " + std::to_string(r.second);
        default:
            return "";
    }
}

std::string json_fields(const Reply &r) {
    switch (r.slot) {
        case Slot::NoiseEstimate:
            return ",\"age\":" + std::to_string(r.age) + ",\"field\":" + std::to_string(r.field) +
                   (r.hasValues ? ",\"values\":[" + join(r.values.data(), r.values.size(), ",") + "],\"tail\":[" +
                                      join(r.tail.data(), r.tail.size(), ",") + "]" + noise_json(r)
                                : std::string(",\"values\":null,\"tail\":null"));
        case Slot::DspVersion:
            return r.hasVersion ? ",\"version\":\"" + escape_json(r.version) + "\"" : std::string(",\"version\":null");
        case Slot::ModeTimes:
            return ",\"count\":" + std::to_string(r.count) +
                   (r.hasTimes ? ",\"times\":[" + join(r.times.data(), r.times.size(), ",") + "]"
                               : std::string(",\"times\":null"));
        case Slot::KeyValue:
            return ",\"first\":" + std::to_string(r.first) + ",\"second\":" + std::to_string(r.second);
        default:
            return "";
    }
}

const char *event_name(EventKind kind, bool json) {
    switch (kind) {
        case EventKind::Connected: return "connected";
        case EventKind::Notification: return "notification";
        case EventKind::Lost: return json ? "connection-lost" : "connection lost";
        case EventKind::Reply: return "reply";
    }
    return "?";
}

}  // namespace

const char *status_meaning(int status) {
    switch (status) {
        case 0: return "ok";
        case -5: return "failed";
        case -52: return "reply too short";
        default: return "unexpected status";
    }
}

std::string escape_text(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += static_cast<char>(c);
                } else {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                }
        }
    }
    return out;
}

std::string escape_json(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string format_time(const struct timespec &when) {
    struct tm utc;
    time_t seconds = when.tv_sec;
    gmtime_r(&seconds, &utc);
    char text[48];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(when.tv_nsec / 1000000));
    return text;
}

void print_reply(FILE *out, const char *name, const Reply &reply, bool json, const std::string &error,
                 int exitStatus) {
    if (json) {
        std::string failure;
        if (!error.empty()) {
            failure = ",\"error\":\"" + escape_json(error) + "\",\"exit\":" + std::to_string(exitStatus);
        }
        fprintf(out, "{\"request\":\"%s\",\"status\":%d%s%s}\n", name, reply.status, json_fields(reply).c_str(),
                failure.c_str());
    } else {
        fprintf(out, "%s: status %d (%s)%s\n", name, reply.status, status_meaning(reply.status),
                text_fields(reply).c_str());
    }
    fflush(out);
    if (out == stdout) gStdoutLine = true;
}

void print_watch_event(FILE *out, const Event &event, bool json) {
    const std::string when = format_time(event.when);
    if (json) {
        fprintf(out, "{\"time\":\"%s\",\"event\":\"%s\"}\n", when.c_str(), event_name(event.kind, true));
    } else {
        fprintf(out, "%s %s\n", when.c_str(), event_name(event.kind, false));
    }
    fflush(out);
    if (out == stdout) gStdoutLine = true;
}

void print_error(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    fprintf(stderr, "harkd-ctl: %s\n", text);
    if (gJsonFailures && gFirstError.empty()) gFirstError = text;
}

void json_failures_for(const char *name) {
    gJsonFailures = true;
    gJsonNamed = name != nullptr;
    gJsonRequest = name != nullptr ? name : "";
}

void print_json_failure(int status) {
    if (!gJsonFailures || status == 0 || gStdoutLine) return;
    const std::string request = gJsonNamed ? "\"" + escape_json(gJsonRequest) + "\"" : "null";
    printf("{\"request\":%s,\"error\":\"%s\",\"exit\":%d}\n", request.c_str(), escape_json(gFirstError).c_str(),
           status);
    fflush(stdout);
    gStdoutLine = true;
}
