// How long the storage client takes to read one large file: a stand-in mail server on loopback
// (a thread of its own, answering every request from a reply built once) sends a fileRead reply,
// and the client reads, checks and decodes it. Reports the median and the best wall time and the
// client thread's CPU time per read. Not part of the helper.
//   storage_read [MIB=50] [ROUNDS=9] [CHUNK=0]
// CHUNK > 0 sends the reply body in chunked transfer coding with chunks of CHUNK bytes instead of
// with a Content-Length.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "client/http_client.hpp"
#include "escape.hpp"
#include "ximss.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string chunked(std::string_view body, std::size_t size) {
  std::string out;
  out.reserve(body.size() + body.size() / size * 12 + 16);
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string_view piece = body.substr(at, size);
    out += fmt::format("{:x}\r\n", piece.size());
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

std::string http_reply(std::string_view body, std::size_t chunk) {
  if (chunk == 0) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: {}\r\n\r\n{}",
                       body.size(), body);
  }
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n{}",
                     chunked(body, chunk));
}

// Answers requests on one connection after another: a login with a session, anything else with
// `reply`. Request bodies are small and read with their head.
void serve(tcp::acceptor& acceptor, const std::string& login, const std::string& reply) {
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) {
      return;
    }
    asio::streambuf in;
    for (;;) {
      const std::size_t n = asio::read_until(socket, in, "\r\n\r\n", ec);
      if (ec) {
        break;
      }
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      in.consume(n);
      std::size_t length = 0;
      if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      if (in.size() < length) {
        asio::read(socket, in, asio::transfer_exactly(length - in.size()), ec);
      }
      in.consume(length);
      asio::write(socket, asio::buffer(head.starts_with("GET /XIMSSLogin/") ? login : reply), ec);
      if (ec) {
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 50;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 9;
  const std::size_t chunk = argc > 3 ? std::stoul(argv[3]) : 0;

  std::string file(mib * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) {
    file[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  const std::string body =
      fmt::format(R"(<XIMSS><fileData id="r1"><base64>{}</base64></fileData><response id="r1"/></XIMSS>)",
                  ovaro::base64_encode(file));
  const std::string login = http_reply(R"(<XIMSS><session urlID="s1" userName="bench"/></XIMSS>)", 0);
  const std::string reply = http_reply(body, chunk);

  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  std::thread server([&] { serve(acceptor, login, reply); });

  ovaro::Cgp cgp;
  cgp.base_url = fmt::format("http://127.0.0.1:{}", port);
  cgp.username = "bench";
  cgp.password = "secret";
  auto storage = std::make_shared<ovaro::XimssClient>(
      cgp, std::make_shared<ovaro::client::HttpClient>(nullptr, ovaro::reply_body_limit(file.size())));

  std::vector<double> wall, cpu;
  bool ok = true;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int r = 0; r <= rounds; ++r) {  // round 0 logs in and warms up
          const auto t0 = std::chrono::steady_clock::now();
          const double c0 = thread_cpu_seconds();
          auto got = co_await storage->read_file("~bench/file.bin");
          const double c1 = thread_cpu_seconds();
          const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
          if (!got || *got != file) {
            std::fprintf(stderr, "read failed: %s\n",
                         got ? "wrong bytes" : ovaro::ximss_error_text(got.error()).c_str());
            ok = false;
            co_return;
          }
          if (r > 0) {
            wall.push_back(took.count());
            cpu.push_back(c1 - c0);
          }
        }
      },
      asio::detached);
  io.run();
  server.detach();
  if (!ok) {
    std::quick_exit(1);
  }
  std::ranges::sort(wall);
  std::ranges::sort(cpu);
  std::printf(
      "{\"mib\":%zu,\"chunk\":%zu,\"rounds\":%d,\"median_ms\":%.1f,\"best_ms\":%.1f,\"cpu_median_ms\":%.1f}"
      "\n",
      mib, chunk, rounds, wall[wall.size() / 2] * 1e3, wall.front() * 1e3, cpu[cpu.size() / 2] * 1e3);
  std::fflush(stdout);
  // The stand-in's thread still waits for a connection: leave without tearing down what it uses.
  std::quick_exit(0);
}
