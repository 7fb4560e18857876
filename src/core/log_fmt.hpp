#pragma once

// What a file that writes log lines needs: the logger's formatting entry
// points (info, warn, ...) on top of core/log.hpp.

#include "core/log.hpp"

#include <spdlog/logger.h>
