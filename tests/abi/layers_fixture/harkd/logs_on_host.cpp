#include "harkd/client.h"
#include "host/log/hostlog.h"
