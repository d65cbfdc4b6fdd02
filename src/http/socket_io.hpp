// Socket reads and writes shared by both protocol sessions. An idle connection holds no buffer of
// its own: it waits for readability, then reads into its loop thread's buffer, which is emptied
// before the thread runs anything else. Writes go straight into the socket and use the event loop
// only for what did not fit.
//
// Readability comes from an epoll set that each event loop keeps for its connections, apart from
// Asio's own: a socket joins it once, and a wait for new bytes costs no system call of its own.
// The loop waits on the set itself, and each wake-up (an epoll_wait for the reports and a re-arm of
// the set in Asio's reactor) serves every socket reported at once. Asio's wait on each socket would
// re-arm that socket (epoll_ctl) for every wait, and a read tried first fails once per keep-alive
// request: either is a system call more per request under load. One connection alone gains
// nothing, and loses nothing in calls: one receive, one send and the wake-up per request.
//
// A socket closed under a parked reader reports nothing: whoever closes it calls cancel() first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

#include "http/session.hpp"

namespace ovaro::http {

// How much is asked of the socket in one read.
inline constexpr std::size_t kSocketRead = 64 * 1024;

// The calling thread's read buffer of kSocketRead bytes. Its contents last only until the caller
// next suspends: use them, or copy out what must outlive the next co_await.
[[nodiscard]] boost::asio::mutable_buffer thread_read_buffer();

// The calling thread's scratch text, for gathering output that is written before the caller next
// suspends. Empty on return.
[[nodiscard]] std::string& thread_scratch();

class ReadinessSet;

// A connection's reading end. A read that leaves the socket empty (it returns less than it asked
// for, or nothing) makes the next one wait for the loop's epoll set to report new bytes, instead
// of trying the socket first; a read that fills its buffer is followed by another at once. The
// socket joins the set the first time it has to be waited for. Where the set cannot be had (no
// descriptor left for it, a loop that is not an io_context), Asio's own wait stands in.
//
// One reader per socket at a time; readers of the same socket may follow each other (the
// protocol detection, then the session). The socket's executor must run on the thread of its
// io_context, which the listener's one-thread loops and the tests' strands do.
class SocketReader {
 public:
  explicit SocketReader(Socket& socket);
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;
  ~SocketReader();

  [[nodiscard]] Socket& socket() { return socket_; }

  // Reads what the socket holds into the buffer that `prepare` gives, which is asked for only
  // once the socket is readable: a waiting connection holds no buffer. End of stream comes back as
  // asio::error::eof; a wait ended by cancel() or by the coroutine's cancellation as
  // operation_aborted.
  template <typename Prepare>
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(Prepare prepare);

  // As above, into the calling thread's read buffer; the bytes last until the caller next suspends.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some_into_thread_buffer() {
    return read_some([] { return thread_read_buffer(); });
  }

  // Ends a wait in progress with operation_aborted: the socket is closing under it.
  void cancel();

 private:
  friend class ReadinessSet;

  // What the completion of a wait is stored as: the waiting coroutine's handler, kept in place
  // without an allocation.
  static constexpr std::size_t kHandlerRoom = 4 * sizeof(void*);
  enum class Resume { Inline, Posted, Discard };

  struct CancelWait {
    SocketReader* reader;
    void operator()(boost::asio::cancellation_type type) const {
      if (type != boost::asio::cancellation_type::none) {
        reader->finish_wait(boost::asio::error::operation_aborted, Resume::Posted);
      }
    }
  };

  // False when the last read left the socket empty and no new bytes have been reported since.
  [[nodiscard]] bool may_read();
  // The last read left the socket empty.
  void drained();
  // Joins the loop's set; false when the reader must use Asio's wait instead.
  bool join();
  // Completes the parked wait, if any, with `ec`.
  void finish_wait(boost::system::error_code ec, Resume how);
  void parked();

  template <typename Handler>
  void park(Handler handler) {
    static_assert(sizeof(Handler) <= kHandlerRoom && alignof(Handler) <= alignof(std::max_align_t));
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    ::new (static_cast<void*>(handler_.data())) Handler(std::move(handler));
    resume_ = &resume_handler<Handler>;
    if (slot.is_connected()) {
      slot.template emplace<CancelWait>(CancelWait{this});
    }
    parked();
  }

  template <typename Handler>
  static void resume_handler(SocketReader& reader, boost::system::error_code ec, Resume how);

  Socket& socket_;
  ReadinessSet* set_ = nullptr;  // null until the socket joins a set
  int fd_ = -1;
  std::uint32_t generation_ = 0;  // of the socket's membership in the set
  bool drained_ = false;          // before joining: the last read left the socket empty
  bool asio_wait_ = false;        // the set cannot be had: Asio's wait stands in
  void (*resume_)(SocketReader&, boost::system::error_code, Resume) = nullptr;  // set while parked
  alignas(std::max_align_t) std::array<unsigned char, kHandlerRoom> handler_{};
};

template <typename Handler>
void SocketReader::resume_handler(SocketReader& reader, boost::system::error_code ec, Resume how) {
  auto* stored = std::launder(reinterpret_cast<Handler*>(reader.handler_.data()));
  // Taken out first: resuming the coroutine may end the connection, and the reader with it.
  Handler handler(std::move(*stored));
  stored->~Handler();
  reader.resume_ = nullptr;
  if (how == Resume::Discard) {
    return;
  }
  // Inline: from the loop's report of new bytes, the coroutine runs at once when its executor is
  // that loop. Posted: from a cancellation, which may come from inside the code it cancels.
  auto ex = boost::asio::get_associated_executor(handler);
  if (how == Resume::Inline) {
    // The loop's own executor, on its thread: what dispatch would do, without wrapping the handler.
    using LoopExecutor = boost::asio::io_context::executor_type;
    if (const auto* loop = ex.template target<LoopExecutor>();
        loop != nullptr && loop->running_in_this_thread()) {
      std::move(handler)(ec);
      return;
    }
    boost::asio::dispatch(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  } else {
    boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
}

template <typename Prepare>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> SocketReader::read_some(
    Prepare prepare) {
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  for (;;) {
    if (!may_read()) {
      if (!asio_wait_ && join()) {
        if (may_read()) {
          continue;  // the set reported bytes before this reader was attached to the socket
        }
        // The initiation captures only `this`: g++ 12 destroys a lambda temporary inside co_await
        // twice.
        auto [ec] = co_await boost::asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
            [this](auto handler) { park(std::move(handler)); }, kTuple);
        if (ec) {
          co_return std::pair{ec, std::size_t{0}};
        }
      } else {
        auto [ec] = co_await socket_.async_wait(Socket::wait_read, kTuple);
        if (ec) {
          co_return std::pair{ec, std::size_t{0}};
        }
        drained_ = false;
      }
      continue;
    }
    const boost::asio::mutable_buffer buf = prepare();
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(buf, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      drained();
      continue;
    }
    if (!ec && n < buf.size()) {
      drained();  // a stream socket gives all it holds: the next bytes come with a report
    }
    co_return std::pair{ec, n};
  }
}

// Writes all of `bufs`: first straight into the socket, then through the event loop for what did
// not fit. The buffers must stay valid until it returns.
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_all(Socket& socket, const Buffers& bufs) {
  boost::system::error_code ec;
  const std::size_t total = boost::asio::buffer_size(bufs);
  const std::size_t n = socket.write_some(bufs, ec);
  if (!ec && n == total) {
    co_return ec;
  }
  if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
    co_return ec;
  }
  boost::beast::buffers_suffix<Buffers> rest(bufs);
  rest.consume(n);
  auto [wec, written] =
      co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return wec;
}

}  // namespace ovaro::http
