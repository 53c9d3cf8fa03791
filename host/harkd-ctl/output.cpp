/*
 * Formats replies, watch events and failures as text or as one JSON object per line, and keeps the
 * state that decides whether a failure still needs its own JSON line. json_failures_for turns that
 * on; print_error then keeps the first message, and print_json_failure makes it an object at the
 * end unless stdout has had a reply or event. Order matters: a message printed before
 * json_failures_for is not kept, and a cause counts only if json_failure_cause gets it before the
 * first print_error.
 */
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
// Tells a request without a name, printed as null, from a named one.
bool gJsonNamed = false;
std::string gFirstError;
std::string gFirstCause;
// Set by print_error, so the object never pairs the first message with a cause that came after it.
bool gCauseTaken = false;
bool gStdoutLine = false;

// ,"cause":"..." when there is one.
std::string cause_member(const std::string &cause) {
    // Starts with its own comma, so it can follow another member directly.
    return cause.empty() ? "" : ",\"cause\":\"" + escape_json(cause) + "\"";
}

std::string join(const std::vector<int64_t> &values, const char *separator) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += separator;
        text += std::to_string(values[i]);
    }
    return text;
}

// The fields of a reply after its status, as text (", age 5, ...") or as
// JSON members (",\"age\":5,...").
std::string text_fields(const Reply &r) {
    std::string text;
    for (const ReplyField &f : r.fields) {
        const std::string name = f.name;
        if (f.printedAsSet) {
            if (!f.printedAs.empty()) text += ", " + f.printedAs;
            continue;
        }
        switch (f.kind) {
            case ReplyField::Kind::Number: text += ", " + name + " " + std::to_string(f.number); break;
            case ReplyField::Kind::Numbers: text += ", " + name + " " + join(f.numbers, " "); break;
            case ReplyField::Kind::Text: text += ", " + name + " \"" + escape_text(f.text) + "\""; break;
            case ReplyField::Kind::Missing:
                if (f.namedWhenMissing) text += ", no " + name;
                break;
        }
    }
    return text;
}

// Names go in unescaped, so a field's name must need no JSON escaping. A missing value becomes
// null and printedAs is ignored, so the key is there whatever arrived.
std::string json_fields(const Reply &r) {
    std::string text;
    for (const ReplyField &f : r.fields) {
        text += ",\"" + std::string(f.name) + "\":";
        switch (f.kind) {
            case ReplyField::Kind::Number: text += std::to_string(f.number); break;
            case ReplyField::Kind::Numbers: text += "[" + join(f.numbers, ",") + "]"; break;
            case ReplyField::Kind::Text: text += "\"" + escape_json(f.text) + "\""; break;
            case ReplyField::Kind::Missing: text += "null"; break;
        }
    }
    return text;
}

// Only Lost differs between the two outputs: JSON has a hyphen where the text has a space.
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
    // unsigned char keeps bytes from 0x80 up positive; a negative value would index outside kHex.
    // Example: 0x1b splits into 1 and 11 and is written \x1b.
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
    // tm_year counts from 1900 and tm_mon from 0. Milliseconds are cut, not rounded: {0, 7500000}
    // reads 1970-01-01T00:00:00.007Z.
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(when.tv_nsec / 1000000));
    return text;
}

void print_reply(FILE *out, const char *name, const Reply &reply, bool json, const std::string &error,
                 int exitStatus, const char *cause) {
    if (json) {
        std::string failure;
        // An empty `error` means no error, cause or exit member at all. The text form prints none
        // of the three.
        if (!error.empty()) {
            failure = ",\"error\":\"" + escape_json(error) + "\"" + cause_member(cause != nullptr ? cause : "") +
                      ",\"exit\":" + std::to_string(exitStatus);
        }
        fprintf(out, "{\"request\":\"%s\",\"status\":%d%s%s}\n", name, reply.status, json_fields(reply).c_str(),
                failure.c_str());
    } else {
        fprintf(out, "%s: status %d (%s)%s\n", name, reply.status, status_meaning(reply.status),
                text_fields(reply).c_str());
    }
    // Flushed after each line, so a reader on a pipe gets it at once and not when the buffer
    // fills.
    fflush(out);
    // Only stdout counts: this keeps print_json_failure from adding a second object after the
    // reply's own.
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
    // A longer message is cut to 1023 characters, on stderr and in the JSON object alike.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    fprintf(stderr, "harkd-ctl: %s\n", text);
    if (gJsonFailures && gFirstError.empty()) gFirstError = text;
    gCauseTaken = true;
}

void json_failure_cause(const char *cause) {
    // Before the first message a later cause replaces an earlier one; null leaves what was there.
    if (!gCauseTaken && cause != nullptr) gFirstCause = cause;
}

void json_failures_for(const char *name) {
    gJsonFailures = true;
    gJsonNamed = name != nullptr;
    gJsonRequest = name != nullptr ? name : "";
}

void print_json_failure(int status) {
    if (!gJsonFailures || status == 0 || gStdoutLine) return;
    const std::string request = gJsonNamed ? "\"" + escape_json(gJsonRequest) + "\"" : "null";
    // Without an earlier print_error the message is an empty string; the exit status is still
    // given.
    printf("{\"request\":%s,\"error\":\"%s\"%s,\"exit\":%d}\n", request.c_str(), escape_json(gFirstError).c_str(),
           cause_member(gFirstCause).c_str(), status);
    fflush(stdout);
    // Makes a second call print nothing.
    gStdoutLine = true;
}
