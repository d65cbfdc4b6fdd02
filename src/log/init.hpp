// Start-up of the process's log: the daily file, the writer thread and the filter, installed once
// for every thread before anything else is logged.
#pragma once

#include "config.hpp"

namespace ovaro::log {

// Sets up and installs the log. When the day's file cannot be created the process ends with
// status 101 after a report on standard error.
void init_logging(const ovaro::Logging& settings);

}  // namespace ovaro::log
