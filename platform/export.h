// The library's objects are built with hidden visibility: only the names
// marked HUSHTONE_EXPORT enter the dynamic symbol table of libhushtone.so
// (the library record, the descriptor and the interface table, the entry
// points, the effect's operations, the noise subsystem's functions and the
// DSP client's). Everything else, test hooks included, stays inside.
#pragma once

#define HUSHTONE_EXPORT __attribute__((visibility("default")))
