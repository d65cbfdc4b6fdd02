// Process entry: builds the runtime, runs start-up and serving on the main thread, and turns a
// start-up or serving error into the error report and exit status 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/runtime.hpp"
#include "app/startup.hpp"
#include "error_report.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

int main() {
  // A peer that closes its socket, or a mail server that closes our standard output, must not end
  // the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  ovaro::platform::raise_open_file_limit();

  const auto workers = ovaro::worker_count(std::getenv(std::string(ovaro::kWorkerThreadsEnv).c_str()));
  if (!workers) {
    std::fprintf(stderr, "failed to build the runtime: %s\n", workers.error().c_str());
    ovaro::log::exit_process(101);
  }
  std::unique_ptr<ovaro::Runtime> runtime;
  try {
    runtime = std::make_unique<ovaro::Runtime>(*workers);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to build the runtime: %s\n", e.what());
    ovaro::log::exit_process(101);
  }

  const ovaro::ErrorChain error = ovaro::async_main(*runtime);
  const std::string report = ovaro::format_error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  ovaro::log::exit_process(1);
}
