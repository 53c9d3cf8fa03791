// Host stand-in for the platform log: every line goes to standard error as
// "P/tag: text" and is kept in memory so that tests can look at it.
// Built with HOSTLOG_OVER_PLATFORM_LOG it defines no log call of its own: it
// keeps (and echoes in liblog's format) the lines that the platform's liblog
// hands to the logger it installs at load time.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Drops every kept line.
void hostlog_clear(void);
// Number of lines kept since the last clear.
size_t hostlog_count(void);
// Waits until at least `count` lines are kept (0), or `timeoutMs` has passed
// (-1).
int hostlog_wait_count(size_t count, int timeoutMs);
// Copies line `index` into the caller's buffers (NUL-terminated, truncated
// to the sizes given). Returns 0, or -1 when there is no such line.
int hostlog_get(size_t index, int *priority, char *tag, size_t tagSize, char *text,
                size_t textSize);
// 1 writes lines to standard error (the default unless HOSTLOG_QUIET is set
// in the environment), 0 keeps them silent.
void hostlog_set_echo(int echo);
// 1 keeps lines in memory (the default), 0 only echoes them.
void hostlog_set_keep(int keep);

#ifdef __cplusplus
}
#endif
