// A server core with one route that reads a request body to its end and throws it away, to show
// that memory stays flat whatever the body's size. Not part of the helper.
//   body_sink PORT   then: PUT /sink/x (any body); GET /memory (VmRSS and VmHWM in KiB)
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "app/runtime.hpp"
#include "config.hpp"
#include "http/layers.hpp"
#include "http/listener.hpp"

namespace asio = boost::asio;
using ovaro::http::Request;
using ovaro::http::Response;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: body_sink PORT\n";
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
