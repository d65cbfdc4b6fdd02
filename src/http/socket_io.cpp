#include "http/socket_io.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace ovaro::http {

namespace asio = boost::asio;

namespace {

// Output gathered for one write is at most this large before it goes out.
constexpr std::size_t kScratchReserve = 96 * 1024;

// Reports taken from the set in one epoll_wait.
constexpr int kReportBatch = 64;

}  // namespace

asio::mutable_buffer thread_read_buffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) {
    buffer = std::make_unique_for_overwrite<char[]>(kSocketRead);
  }
  return asio::buffer(buffer.get(), kSocketRead);
}

std::string& thread_scratch() {
  thread_local std::string scratch;
  if (scratch.capacity() < kScratchReserve) {
    scratch.reserve(kScratchReserve);
  }
  scratch.clear();
  return scratch;
}

// The epoll set of one event loop: its connection sockets, edge-triggered, each reported with its
// descriptor and the generation of its membership, so that a report about a socket closed since
// (whose number a new socket may carry) is recognised and dropped. The loop waits on the set's own
// descriptor through Asio while a reader waits, then takes every report at once and resumes the
// readers they concern. Used only from the loop's thread.
class ReadinessSet final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ReadinessSet(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;
  ~ReadinessSet() override { close(); }

  // The set of the loop that `socket` runs on; null when none can be had.
  static ReadinessSet* of(Socket& socket) {
    asio::execution_context& ctx = asio::query(socket.get_executor(), asio::execution::context);
    auto& set = asio::use_service<ReadinessSet>(ctx);
    return set.open(socket.get_executor()) ? &set : nullptr;
  }

  struct Slot {
    std::uint32_t generation = 0;  // 0: never a member
    bool ready = false;            // bytes were reported since a read last left the socket empty
    bool ended = false;            // the peer closed or reset: reads go on until they say so
    SocketReader* reader = nullptr;
  };

  // Adds the socket of `reader`, whose last read left it empty. Returns the generation of its
  // membership, 0 when it cannot join. A socket already in the set (read before by another
  // reader) keeps its membership.
  std::uint32_t join(int fd, SocketReader& reader) {
    if (fd < 0) {
      return 0;
    }
    if (static_cast<std::size_t>(fd) >= slots_.size()) {
      slots_.resize(static_cast<std::size_t>(fd) + 1);
    }
    Slot& slot = slots_[static_cast<std::size_t>(fd)];
    std::uint32_t next = slot.generation + 1;
    if (next == 0) {
      next = 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = static_cast<std::uint32_t>(fd) | (std::uint64_t{next} << 32);
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
      slot.generation = next;
    } else if (errno != EEXIST || slot.generation == 0) {
      return 0;
    }
    if (slot.generation == next) {
      // A new member: adding a readable socket reports it at once, and every later byte comes
      // with a report of its own (the set is edge-triggered).
      slot.ready = false;
      slot.ended = false;
    }
    // An existing member keeps what was reported while no reader was attached to it: those
    // reports come only once.
    slot.reader = &reader;
    return slot.generation;
  }

  // The slot of a member, or null when its membership has ended (the socket closed, its number
  // taken by another).
  Slot* member(int fd, std::uint32_t generation) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= slots_.size()) {
      return nullptr;
    }
    Slot& slot = slots_[static_cast<std::size_t>(fd)];
    return slot.generation == generation ? &slot : nullptr;
  }

  void waiter_added() {
    ++waiters_;
    watch();
  }
  // With nobody left waiting, neither is the loop: a loop with nothing else to do may end.
  void waiter_gone() {
    if (--waiters_ == 0 && watching_) {
      descriptor_->cancel();
    }
  }

 private:
  // The set's own descriptor, waited on through `executor` (one of the loop's). Without a
  // descriptor left, readers use Asio's wait, and a later reader tries again.
  bool open(const Socket::executor_type& executor) {
    if (descriptor_) {
      return true;
    }
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      return false;
    }
    boost::system::error_code ec;
    descriptor_.emplace(executor);
    descriptor_->assign(epfd_, ec);
    if (ec) {
      descriptor_.reset();
      ::close(epfd_);
      epfd_ = -1;
      return false;
    }
    return true;
  }

  void close() {
    descriptor_.reset();  // closes the set's descriptor
    epfd_ = -1;
  }

  void shutdown() override {
    // The loop is going: parked coroutines are dropped, not resumed, as Asio drops its own.
    for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
      if (SocketReader* reader = slots_[fd].reader; reader != nullptr && reader->resume_ != nullptr) {
        reader->finish_wait({}, SocketReader::Resume::Discard);
      }
    }
    close();
  }

  // Waits on the set while a reader waits; the wait itself is what keeps the loop running.
  void watch() {
    if (watching_ || waiters_ == 0 || !descriptor_) {
      return;
    }
    watching_ = true;
    descriptor_->async_wait(asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
      watching_ = false;
      if (ec && ec != asio::error::operation_aborted) {
        return;  // nothing can be waited for on the set any more
      }
      if (!ec) {
        try {
          take_reports();
        } catch (...) {
          // A resumed coroutine's completion threw out of the loop. The readers still to be
          // resumed are resumed from a task of their own, and the set goes on being watched.
          asio::post(descriptor_->get_executor(), [this] { resume_reported(); });
          watch();
          throw;
        }
      }
      watch();  // a reader may have parked since a cancelled wait
    });
  }

  // Takes one batch of reports, then resumes the readers they concern. One batch a wake-up: the
  // loop runs its other work (posted tasks, timers, new connections) between batches, and the
  // renewed wait finds the reports left over.
  void take_reports() {
    std::array<epoll_event, kReportBatch> events;
    const int n = ::epoll_wait(epfd_, events.data(), kReportBatch, 0);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
      const int fd = static_cast<int>(data & 0xffff'ffffU);
      const auto generation = static_cast<std::uint32_t>(data >> 32);
      Slot* slot = member(fd, generation);
      if (slot == nullptr) {
        continue;
      }
      slot->ready = true;
      // The end of the stream comes with no report of its own after the last bytes: a read that
      // takes them leaves the end for the next read.
      if ((events[static_cast<std::size_t>(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        slot->ended = true;
      }
      if (slot->reader != nullptr) {
        reported_.push_back({fd, generation});
      }
    }
    resume_reported();
  }

  // Resumes the readers of the batch, each looked up afresh: a resumed coroutine may end
  // connections and add sockets.
  void resume_reported() {
    while (next_reported_ < reported_.size()) {
      const Reported r = reported_[next_reported_++];
      if (Slot* slot = member(r.fd, r.generation); slot != nullptr && slot->reader != nullptr) {
        slot->reader->finish_wait({}, SocketReader::Resume::Inline);
      }
    }
    reported_.clear();
    next_reported_ = 0;
  }

  struct Reported {
    int fd;
    std::uint32_t generation;
  };

  int epfd_ = -1;
  std::vector<Reported> reported_;  // the readers of the last batch, resumed in order
  std::size_t next_reported_ = 0;
  std::optional<asio::posix::stream_descriptor> descriptor_;
  std::vector<Slot> slots_;  // by descriptor number
  std::size_t waiters_ = 0;
  bool watching_ = false;
};

asio::execution_context::id ReadinessSet::id;

SocketReader::SocketReader(Socket& socket) : socket_(socket) {}

SocketReader::~SocketReader() {
  finish_wait(asio::error::operation_aborted, Resume::Discard);
  if (set_ != nullptr) {
    if (auto* slot = set_->member(fd_, generation_); slot != nullptr && slot->reader == this) {
      slot->reader = nullptr;  // the socket stays a member: a next reader of it keeps its state
    }
  }
}

bool SocketReader::may_read() {
  if (set_ != nullptr) {
    if (const auto* slot = set_->member(fd_, generation_)) {
      return slot->ready || slot->ended;
    }
    set_ = nullptr;  // the membership ended under an open socket: it joins again
  }
  return !drained_;
}

void SocketReader::drained() {
  if (set_ != nullptr) {
    if (auto* slot = set_->member(fd_, generation_)) {
      slot->ready = false;
      return;
    }
    set_ = nullptr;
  }
  drained_ = true;
}

bool SocketReader::join() {
  if (set_ != nullptr) {
    return true;
  }
  ReadinessSet* set = ReadinessSet::of(socket_);
  const int fd = socket_.native_handle();
  const std::uint32_t generation = set != nullptr ? set->join(fd, *this) : 0;
  if (generation == 0) {
    asio_wait_ = true;
    return false;
  }
  set_ = set;
  fd_ = fd;
  generation_ = generation;
  return true;
}

void SocketReader::parked() {
  set_->waiter_added();
}

void SocketReader::finish_wait(boost::system::error_code ec, Resume how) {
  if (resume_ == nullptr) {
    return;
  }
  set_->waiter_gone();
  resume_(*this, ec, how);
}

void SocketReader::cancel() {
  finish_wait(asio::error::operation_aborted, Resume::Posted);
}

}  // namespace ovaro::http
