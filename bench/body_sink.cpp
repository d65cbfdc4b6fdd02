// A server core that reads request bodies and either throws them away or streams them into the
// mail server's account storage, to show that memory stays flat whatever the body's size and to
// drive the streamed upload from outside. Not part of the helper.
//   body_sink PORT [STORAGE_BASE_URL]
//   PUT /sink/x          any body, read to its end and dropped; 200 {"bytes":N}
//   GET /memory          {"hwm_kb":VmHWM,"rss_kb":VmRSS}
//   PUT /upload/NAME?max=BYTES   only with STORAGE_BASE_URL: the body is streamed into the upload
//                        area as gateway@example.test (password "secret"), at most BYTES (default
//                        1 GiB), its Content-Length as the size hint; then stored as
//                        ~gateway@example.test/NAME and the upload cleared. 200 {"ok":true}, or
//                        500 {"error":TEXT,"over_limit":BOOL} where TEXT is the storage error's text
//                        (nothing is stored or cleared after a failure).
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "config.hpp"
#include "http/layers.hpp"
#include "http/listener.hpp"
#include "http/readers.hpp"
#include "http/responses.hpp"
#include "ximss.hpp"

namespace asio = boost::asio;
using ovaro::http::json_response;
using ovaro::http::Request;
using ovaro::http::Response;

namespace {

constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{1} << 30;
constexpr std::string_view kAccount = "gateway@example.test";

std::string memory_json() {
  std::ifstream in("/proc/self/status");
  std::string line, rss = "0", hwm = "0";
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      rss = line.substr(6);
    } else if (line.starts_with("VmHWM:")) {
      hwm = line.substr(6);
    }
  }
  auto num = [](std::string s) { return std::to_string(std::stoull(s)); };
  return fmt::format(R"({{"hwm_kb":{},"rss_kb":{}}})", num(hwm), num(rss));
}

// The whole text as an unsigned number, or nothing: a malformed length is no size hint at all.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

Response upload_failure(const ovaro::XimssError& e) {
  return json_response(500,
                       nlohmann::json{{"error", ovaro::ximss_error_text(e)}, {"over_limit", e.over_limit}});
}

asio::awaitable<Response> upload(ovaro::XimssClient& storage, Request& req, std::string_view capture) {
  static std::atomic<std::uint64_t> counter{0};
  std::optional<std::uint64_t> size_hint;
  if (auto length = req.headers.get("content-length")) {
    size_hint = parse_u64(*length);
  }
  std::uint64_t max_bytes = kDefaultMaxBytes;
  for (const auto& [name, value] : ovaro::http::parse_form_pairs(req.query().value_or(""))) {
    if (name == "max") {
      if (auto parsed = parse_u64(value)) {
        max_bytes = *parsed;
      } else {
        co_return json_response(400, nlohmann::json{{"error", "max must be a number"}});
      }
    }
  }
  const std::string upload_id = fmt::format("u{}", counter.fetch_add(1) + 1);
  const std::string name(capture);
  if (auto up = co_await storage.upload_stream(size_hint, upload_id, name, *req.body, max_bytes); !up) {
    co_return upload_failure(up.error());
  }
  if (auto stored = co_await storage.file_store(upload_id, fmt::format("~{}/{}", kAccount, name)); !stored) {
    co_return upload_failure(stored.error());
  }
  if (auto cleared = co_await storage.clear_uploaded(upload_id); !cleared) {
    co_return upload_failure(cleared.error());
  }
  co_return json_response(200, nlohmann::json{{"ok", true}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: body_sink PORT [STORAGE_BASE_URL]\n";
    return 2;
  }
  ovaro::Runtime runtime(2);
  ovaro::http::Router router;
  router.add("/sink/*path", ovaro::http::Method::Put,
             [](Request& req, std::string_view) -> asio::awaitable<Response> {
               std::array<char, 64 * 1024> buf;
               std::uint64_t total = 0;
               for (;;) {
                 auto n = co_await req.body->read_some(asio::buffer(buf));
                 if (!n) {
                   co_return ovaro::http::text_response(400, "text/plain", n.error().text);
                 }
                 if (*n == 0) {
                   break;
                 }
                 total += *n;
               }
               co_return ovaro::http::text_response(200, "application/json",
                                                    fmt::format(R"({{"bytes":{}}})", total));
             });
  router.add("/memory", ovaro::http::Method::Get,
             [](Request&, std::string_view) -> asio::awaitable<Response> {
               co_return ovaro::http::text_response(200, "application/json", memory_json());
             });
  std::shared_ptr<ovaro::XimssClient> storage;
  if (argc == 3) {
    ovaro::Cgp cgp;
    cgp.base_url = argv[2];
    cgp.username = std::string(kAccount);
    cgp.password = "secret";
    auto created = ovaro::XimssClient::create(cgp, kDefaultMaxBytes);
    if (!created) {
      std::cerr << created.error() << "\n";
      return 1;
    }
    storage = std::move(*created);
    router.add("/upload/*path", ovaro::http::Method::Put,
               [storage](Request& req, std::string_view capture) -> asio::awaitable<Response> {
                 co_return co_await upload(*storage, req, capture);
               });
  }
  router.set_fallback([](Request&, std::string_view) -> asio::awaitable<Response> {
    co_return ovaro::http::status_response(404);
  });
  ovaro::http::LayeredService service(std::move(router));
  auto addr = ovaro::parse_socket_address(fmt::format("127.0.0.1:{}", argv[1]));
  auto acceptor = ovaro::http::bind_listener(runtime.main_context(), *addr);
  if (!acceptor) {
    std::cerr << acceptor.error().message() << "\n";
    return 1;
  }
  ovaro::http::serve(runtime.main_context(), *acceptor, service,
                     [&runtime] { return runtime.next_executor(); });
}
