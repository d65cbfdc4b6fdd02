// The start-up sequence: configuration, log, the shared objects, the two helper threads, the
// tracked folders, the sweeper, then serving. Each step finishes before the next begins.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime.hpp"
#include "error_report.hpp"

namespace ovaro {

inline constexpr std::string_view kWorkerThreadsEnv = "OVARO_GATEWAY_WORKER_THREADS";

// The runtime's worker count: `env_value` when given (it must be a positive decimal number),
// else the number of processors (at least one).
[[nodiscard]] std::expected<std::size_t, std::string> worker_count(const char* env_value);

// Runs start-up on the calling (main) thread, then serves until the process is ended from outside.
// Returns only with an error.
[[nodiscard]] ErrorChain async_main(Runtime& runtime);

}  // namespace ovaro
