// The client's exported functions and the callback slots it calls through
// pass no float: callers and callbacks may be built for the other 32-bit ARM
// float ABI (platform/abi_checks.h). Compile-time checks only, one per row
// of the message table, and the table's agreement with harkd_callbacks.
#include "harkd/harkd.h"
#include "harkd/harkd_messages.h"
#include "platform/abi_checks.h"

HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_connect_ver);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_disconnect);

#define HARKD_CHECK_FUNCTION_(fn) HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_##fn);
#define HARKD_CHECK_FUNCTION(fn) HARKD_CHECK_FUNCTION_(fn)
#define HARKD_CHECK_SLOT_(member) HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::member);
#define HARKD_CHECK_SLOT(member) HARKD_CHECK_SLOT_(member)
#define HARKD_CHECK_MESSAGE(NAME, Camel, FN_, REQUEST, SLOT_, REPLY, CTL_, SIM)                  \
    HARKD_WHEN_FN(FN_, HARKD_CHECK_FUNCTION(HARKD_FN_NAME(FN_)))                               \
    HARKD_WHEN_SLOT(SLOT_, HARKD_CHECK_SLOT(HARKD_SLOT_MEMBER(SLOT_)))                         \
    static_assert(HARKD_MSG_##NAME < HARKD_MSG_RESPONSE_FLAG, "a client code has bit 15 clear");
HARKD_MESSAGES(HARKD_CHECK_MESSAGE)
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::HARKD_DISCONNECT_SLOT);

namespace {

// Every slot of harkd_callbacks belongs to exactly one message, or is the
// disconnect slot; and no two messages share a code.
constexpr bool slots_and_codes_are_one_to_one() {
    for (int slot = 0; slot < kHarkdSlotCount; ++slot) {
        int owners = slot == kHarkdDisconnectSlot ? 1 : 0;
        for (const HarkdMessage &m : kHarkdMessages) owners += m.slot == slot ? 1 : 0;
        if (owners != 1) return false;
    }
    for (size_t i = 0; i < kHarkdMessageCount; ++i) {
        for (size_t j = i + 1; j < kHarkdMessageCount; ++j) {
            if (kHarkdMessages[i].code == kHarkdMessages[j].code) return false;
        }
    }
    return true;
}

}  // namespace

static_assert(slots_and_codes_are_one_to_one(), "one message per slot, one row per code");
static_assert(sizeof(harkd_callbacks) % sizeof(void (*)(void)) == 0, "function pointers only");
