#include "http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/session.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace ovaro::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper";
constexpr std::string_view kServerTarget = "http::server";
constexpr int kBindAttempts = 5;
constexpr auto kBindRetryPause = std::chrono::seconds(2);
constexpr int kBacklog = 1024;

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
};

SockAddr to_sockaddr(const SocketAddress& addr) {
  SockAddr out;
  if (addr.is_v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(addr.port);
    ::inet_pton(AF_INET6, addr.ip.c_str(), &sa->sin6_addr);
    out.len = sizeof(sockaddr_in6);
    out.family = AF_INET6;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(addr.port);
    ::inet_pton(AF_INET, addr.ip.c_str(), &sa->sin_addr);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

// One attempt's outcome: a listening descriptor, or the error and whether to retry.
struct Attempt {
  int fd = -1;
  int err = 0;
  bool bind_failed = false;
};

Attempt attempt(const SockAddr& sa) {
  Attempt a;
  // Not inheritable from the start: a process started later must not hold our port open.
  const int fd = ::socket(sa.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    a.err = errno;
    return a;
  }
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    LOG_WARN(kTarget, fmt::format("set_reuse_address failed: {}", platform::os_error_text(errno)));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    a.err = errno;
    ::close(fd);
    return a;
  }
  const int fdflags = ::fcntl(fd, F_GETFD);
  if (fdflags >= 0 && ::fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC) == 0) {
    LOG_INFO(kTarget, "listen socket inherit flag cleared");
  } else {
    LOG_WARN(kTarget,
             "SetHandleInformation(HANDLE_FLAG_INHERIT=0) failed on listen socket — port may leak on helper "
             "death");
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0) {
    a.err = errno;
    a.bind_failed = true;
    ::close(fd);
    return a;
  }
  if (::listen(fd, kBacklog) != 0) {
    a.err = errno;
    ::close(fd);
    return a;
  }
  a.fd = fd;
  return a;
}

// Open connections, and the most there were since memory was last handed back.
class ConnectionGauge {
 public:
  void opened() {
    const std::size_t n = open_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (n > peak && !peak_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
    }
  }
  // Once a burst of connections has closed, what they freed goes back to the system.
  void closed() {
    const std::size_t n = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    if (peak >= n + kReleaseStep && peak_.compare_exchange_strong(peak, n, std::memory_order_relaxed)) {
      platform::release_free_memory();
    }
  }

 private:
  static constexpr std::size_t kReleaseStep = 512;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0};
};

ConnectionGauge& gauge() {
  static ConnectionGauge g;
  return g;
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Service& service,
                                  std::function<asio::any_io_executor()> next_executor) {
  // The error being reported: a lasting one (out of descriptors while many connections are open)
  // is logged once, when it begins, and again only after an accept has succeeded in between.
  boost::system::error_code reported;
  for (;;) {
    // Each worker loop is run by one thread, so a connection on it needs no strand of its own.
    auto [ec, socket] = co_await acceptor.async_accept(next_executor(), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      reported.clear();
      auto ex = socket.get_executor();
      // The connection task catches and logs whatever a session throws.
      gauge().opened();
      asio::co_spawn(ex, serve_connection(std::move(socket), service),
                     [](std::exception_ptr) { gauge().closed(); });
      continue;
    }
    if (is_transient_accept_error(ec)) {
      continue;
    }
    if (ec != reported) {
      LOG_ERROR(kServerTarget, fmt::format("accept error: {}", ec.message()));
      reported = ec;
    }
    // The open connections are served on the worker loops meanwhile.
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::expected<asio::ip::tcp::acceptor, std::error_code> bind_listener(asio::io_context& ioc,
                                                                      const SocketAddress& addr) {
  const SockAddr sa = to_sockaddr(addr);
  for (int failures = 0;;) {
    const Attempt a = attempt(sa);
    if (a.fd >= 0) {
      asio::ip::tcp::acceptor acceptor(ioc);
      boost::system::error_code ec;
      acceptor.assign(sa.family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), a.fd, ec);
      if (ec) {
        ::close(a.fd);
        return std::unexpected(std::error_code(ec.value(), std::system_category()));
      }
      LOG_INFO(kTarget, "listening");
      return acceptor;
    }
    if (!a.bind_failed || failures + 1 >= kBindAttempts) {
      return std::unexpected(std::error_code(a.err, std::system_category()));
    }
    ++failures;
    LOG_WARN(kTarget, fmt::format("bind {} failed ({}) — retry {}/5 in 2s", addr.to_string(),
                                  platform::os_error_text(a.err), failures));
    // Start-up runs on the main thread, which no connection or task shares.
    std::this_thread::sleep_for(kBindRetryPause);
  }
}

void serve(asio::io_context& accept_ioc, asio::ip::tcp::acceptor& acceptor, Service& service,
           std::function<asio::any_io_executor()> next_executor) {
  asio::co_spawn(accept_ioc, accept_loop(acceptor, service, std::move(next_executor)), asio::detached);
  accept_ioc.run();
}

}  // namespace ovaro::http
