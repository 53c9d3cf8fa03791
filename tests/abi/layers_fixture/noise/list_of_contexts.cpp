#include "noise/list.h"
#include "effect/context.h"
