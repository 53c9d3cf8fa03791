#pragma once
#include "noise/list.h"
#include "platform/types.h"
#include <stdint.h>
