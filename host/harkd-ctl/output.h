// How replies and watch events are printed: one line each, readable, or
// with --json one JSON object per line.
#pragma once

#include <stdio.h>

#include <string>

#include "host/harkd-ctl/events.h"

// A reply to the request `name` (the subcommand's name). A failed one
// carries its message, its cause when known (problem_cause) and its exit
// status in JSON (`error`, `cause`, `exit`).
void print_reply(FILE *out, const char *name, const Reply &reply, bool json, const std::string &error = "",
                 int exitStatus = 0, const char *cause = nullptr);
// A watch event, with its time.
void print_watch_event(FILE *out, const Event &event, bool json);

// What a reply status means, in a few words.
const char *status_meaning(int status);

// Bytes as the inside of a C string literal: printable ASCII as it stands,
// \" \\ \n \r \t, and \xNN for every other byte.
std::string escape_text(const std::string &bytes);
// Bytes as the inside of a JSON string: every byte outside printable ASCII,
// and " and \, escaped, each byte standing for the code point of its value
// (\u0000..\u00ff), so the bytes can be recovered exactly.
std::string escape_json(const std::string &bytes);
// CLOCK_REALTIME as UTC, e.g. 2024-05-01T12:34:56.789Z.
std::string format_time(const struct timespec &when);

// A one-line message on stderr, prefixed "harkd-ctl: ".
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// With --json, a failure also goes to stdout as one JSON object, so that a
// script reading stdout always gets one: {"request":"dsp-version",
// "error":"no reply to dsp-version within 200 ms","exit":7}, with
// "cause" after "error" when the library recorded one. Called once
// the request is known (`name` may be null before it is); from then on
// print_error keeps the first message for it.
void json_failures_for(const char *name);
// The cause of the failure whose message comes next (problem_cause), for
// that object's "cause"; the first one counts, like the message.
void json_failure_cause(const char *cause);
// Prints that object for the exit status `status` of a failure, unless the
// status is 0 or a line (a failed reply, with its own `error`) already went
// to stdout.
void print_json_failure(int status);
