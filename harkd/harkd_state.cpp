// The client's process-wide state: one connection at a time per process,
// shared by the users whose tables are registered with it.
#include "harkd/harkd_internal.h"

std::atomic<int> gHarkdSocket{-1};
std::atomic<const harkd_callbacks *> gHarkdCallbacks{nullptr};
std::atomic<const harkd_callbacks *> gHarkdTables[HARKD_MAX_TABLES] = {};
std::atomic<pthread_t> gHarkdThread{pthread_t()};
std::atomic<uint8_t> gHarkdStopRequested{0};
std::atomic<int> gHarkdStopFd{-1};
std::atomic<uint8_t> gHarkdReaderRunning{0};
std::atomic<uint32_t> gHarkdPendingRecord{HARKD_PENDING_NONE};

pthread_mutex_t gHarkdConnectLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gHarkdSendLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gHarkdReaderLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gHarkdRegistryLock = PTHREAD_MUTEX_INITIALIZER;
bool gHarkdThreadJoinable = false;
bool gHarkdJoining = false;
std::atomic<uint8_t> gHarkdLossPending{0};
