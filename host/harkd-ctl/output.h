// How replies and watch events are printed: one line each, readable, or
// with --json one JSON object per line.
#pragma once

#include <stdio.h>

#include <string>

#include "host/harkd-ctl/events.h"

// A reply to the request `name` (the subcommand's name).
void print_reply(FILE *out, const char *name, const Reply &reply, bool json);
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
