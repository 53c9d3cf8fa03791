#pragma once
#include "harkd/client.h"
