#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace vorla::core {

// Installs the process's log output: one line per event on standard error,
// "2026-01-02T03:04:05.678901Z  INFO target: message". Colours unless
// NO_COLOR is non-empty; the level filter comes from VORLA_LOG ("debug",
// "info,vorlad::api=debug"), and an unset or bad filter means "info".
void init_logging();

// The logger of one target, such as "vorlad::api". Works before
// init_logging() too, with the default output and filter.
spdlog::logger& logger(std::string_view target);

}
