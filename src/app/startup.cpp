// The start-up sequence and the log lines that mark its steps.
#include "app/startup.hpp"

#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/routes.hpp"
#include "config.hpp"
#include "handlers/app_state.hpp"
#include "http/listener.hpp"
#include "log/init.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "stdin_loop.hpp"
#include "sweeper.hpp"
#include "watchdog.hpp"

namespace ovaro {

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper";

// Starts a dedicated thread that is never joined; a thread that cannot be started ends the
// process, since the helper protocol and the watchdog are how the mail server controls us.
template <typename F>
void start_dedicated_thread(const char* what, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::exception& e) {
    std::fputs(
        fmt::format("[ovaro-gateway-helper] failed to start the {} thread: {}\n", what, e.what()).c_str(),
        stderr);
    log::exit_process(101);
  }
}

}  // namespace

std::expected<std::size_t, std::string> worker_count(const char* env_value) {
  if (env_value == nullptr) {
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }
  const std::string_view text(env_value);
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n == 0) {
    return std::unexpected(
        fmt::format("{} must be a positive decimal number, got \"{}\"", kWorkerThreadsEnv, text));
  }
  return n;
}

ErrorChain async_main(Runtime& runtime) {
  // 1. Configuration: nothing is logged or created before it is read.
  auto loaded = load_config();
  if (!loaded) {
    return ErrorChain{loaded.error().outer, {loaded.error().inner}};
  }
  auto config = std::make_shared<const Config>(std::move(*loaded));

  // 2. The log.
  log::init_logging(config->logging);

  // 3.
  LOG_INFO(kTarget,
           fmt::format("ovaro-gateway-helper starting — binding {}", config->server.bind.to_string()));

  // 4. The storage client; it logs in on first use.
  auto ximss_built = XimssClient::create(config->cgp, config->server.max_upload_bytes());
  if (!ximss_built) {
    std::fputs(fmt::format("[ovaro-gateway-helper] failed to build the storage client's HTTP client: {}\n",
                           ximss_built.error())
                   .c_str(),
               stderr);
    log::exit_process(101);
  }
  auto ximss = std::move(*ximss_built);
  // The outage watch runs on a worker loop for the rest of the process; nothing awaits it.
  boost::asio::co_spawn(runtime.next_executor(), XimssClient::watch_outages(ximss), boost::asio::detached);

  // 5. The global rate window starts here, before the helper threads and the listener.
  const auto rate_start = std::chrono::steady_clock::now();

  // 6. From here on either thread may end the process at any moment.
  start_dedicated_thread("helper-protocol", [] { helper_protocol::stdin_loop(); });
  start_dedicated_thread("parent-watchdog", [] { watchdog::parent_watchdog(); });

  // 7.
  auto tracked = load_tracked_folders(*config);

  // 8. The sweeper task runs on a worker loop for the rest of the process; nothing awaits it.
  if (config->sweeper.enabled) {
    const Sweeper& sweeper = config->sweeper;
    boost::asio::co_spawn(
        runtime.next_executor(),
        sweeper_task(tracked, ximss, sweeper.start_delay(), sweeper.interval(), sweeper.max_age_seconds),
        boost::asio::detached);
    LOG_INFO(kTarget, "sweeper armed", log::num("interval_s", config->sweeper.interval_seconds),
             log::num("max_age_s", config->sweeper.max_age_seconds));
  } else {
    LOG_INFO(kTarget, "sweeper disabled by config");
  }

  // 9.
  AppState state{config, ximss, std::make_shared<RateLimiter>(config->rate_limit, rate_start), tracked};

  // 10.
  auto service = build_router(state);

  // 11.
  auto acceptor = http::bind_listener(runtime.main_context(), config->server.bind);
  if (!acceptor) {
    return ErrorChain{platform::os_error_text(acceptor.error().value()), {}};
  }

  // 12. Serving never ends by itself.
  http::serve(runtime.main_context(), *acceptor, *service, [&runtime] { return runtime.next_executor(); });
  return ErrorChain{"serving stopped", {}};
}

}  // namespace ovaro
