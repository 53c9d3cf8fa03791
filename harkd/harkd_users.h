// What a user of the client inside the library may ask about its own
// registration: for the effect's DSP link, which must follow whether its
// table is still registered (another caller's harkd_disconnect may have
// ended the connection of every user), and for its dump. Any thread, no
// lock; each answer may be out of date as soon as it is given.
#pragma once

#include "harkd/harkd.h"

// `table` is registered with the current connection.
__attribute__((visibility("hidden"))) bool harkd_table_registered(const harkd_callbacks *table);
// How many tables are registered (0 without a connection).
__attribute__((visibility("hidden"))) int harkd_registered_tables();
