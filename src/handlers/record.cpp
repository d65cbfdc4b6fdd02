/*
 * Shared plumbing for routes that read and change JSON records stored as files under an account's
 * "private/" folder: paths, loading with an access-key check, per-path locks, list appends, typed
 * field readers and the commit of a change. A change goes through these steps in order.
 * load_for_change takes the path's lock and then loads. The route edits `Held::value`. commit
 * hands the value, the lock and the follow-ups to a detached task, which writes, releases the
 * lock, and then mails, notifies and logs. The request waits for that task to end and learns
 * whether the write succeeded. If the request is cancelled, the task goes on alone.
 */
#include "handlers/record.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "handlers/storage_failure.hpp"
#include "notify.hpp"
#include "util/ascii.hpp"
#include "util/constant_time.hpp"
#include "util/json.hpp"
#include "util/wake.hpp"

namespace ovaro::handlers::record {

namespace asio = boost::asio;

namespace {

// Returns nullptr for a non-object and for a missing key. Every typed reader below builds on this.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string record_path(std::string_view account, std::string_view folder, std::string_view id) {
  // For account "ann", folder "ovaro-polls" and id "p1", the result is
  // "~ann/private/ovaro-polls/p1.json".
  return fmt::format("~{}/private/{}/{}.json", account, folder, id);
}

asio::awaitable<std::expected<nlohmann::json, unsigned>> load(const AppState& state, std::string_view path,
                                                              std::string_view key, std::string_view target,
                                                              const log::Span* span,
                                                              std::string_view handler) {
  auto bytes = co_await state.ximss->read_file(path);
  if (!bytes) {
    // The status for a failed read is chosen by missing_item_status from the read's error.
    co_return std::unexpected(
        missing_item_status(target, span, fmt::format("{} fileRead failed", handler), bytes.error()));
  }
  // The checks run in a fixed order: unparseable bytes give 500 before the key is looked at, and
  // only a parsed record can give 403.
  auto value = util::parse_json(*bytes);
  if (!value) {
    co_return std::unexpected(500u);
  }
  if (!key_opens(*value, key)) {
    co_return std::unexpected(403u);
  }
  co_return std::move(*value);
}

asio::awaitable<std::expected<Held, unsigned>> load_for_change(const AppState& state, std::string path,
                                                               std::string_view key, std::string_view target,
                                                               const log::Span* span,
                                                               std::string_view handler) {
  Held held;
  // The lock is taken before the read, so no other change of the same record can read between this
  // load and its write. On failure the lock leaves with `held`.
  held.lock.emplace(co_await lock(path));
  auto value = co_await load(state, path, key, target, span, handler);
  if (!value) {
    co_return std::unexpected(value.error());
  }
  held.value = std::move(*value);
  co_return std::move(held);
}

asio::awaitable<util::KeyedLocks::Guard> lock(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  // Lower-cases ASCII letters and collapses runs of "/". For example, "~Ann//private/p.json" and
  // "~ann/private/p.json" share one lock.
  for (const char c : path) {
    if (c == '/' && !key.empty() && key.back() == '/') {
      continue;
    }
    key += util::ascii_lower(c);
  }
  co_return co_await util::record_locks().lock(std::move(key));
}

// A missing list is allowed, because append creates it. A record that is not an object, or a list
// value that is not an array, is refused.
std::expected<void, AppendFault> can_append(const nlohmann::json& record, std::string_view list_key) {
  if (!record.is_object()) {
    return std::unexpected(AppendFault::NotObject);
  }
  const auto it = record.find(list_key);
  if (it != record.end() && !it->is_array()) {
    return std::unexpected(AppendFault::NotArray);
  }
  return {};
}

std::expected<void, AppendFault> append(nlohmann::json& record, std::string_view list_key,
                                        nlohmann::json entry) {
  if (auto fits = can_append(record, list_key); !fits) {
    return fits;
  }
  auto it = record.find(list_key);
  // The list is created empty on first use and then takes the entry.
  if (it == record.end()) {
    it = record.emplace(std::string(list_key), nlohmann::json::array()).first;
  }
  it->push_back(std::move(entry));
  return {};
}

void warn_refused(std::string_view target, const log::Span* span, std::string_view handler, AppendFault fault,
                  std::string_view list_key, std::string_view record_id) {
  const std::string why = fault == AppendFault::NotObject ? std::string("the record is not a JSON object")
                                                          : fmt::format("`{}` is not an array", list_key);
  OVARO_LOG_IN(log::Level::Warn, target, span, fmt::format("{} refused: {}", handler, why),
               log::display("record", record_id));
}

bool key_opens(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json* stored = member(record, "accessPwd");
  // A record with no `accessPwd`, a non-string one or an empty one opens for no key at all, an
  // empty key included.
  if (stored == nullptr || !stored->is_string()) {
    return false;
  }
  const auto& text = stored->get_ref<const std::string&>();
  return !text.empty() && util::constant_time_equal(text, key);
}

Commit::Commit(std::string_view target, std::string path, nlohmann::json value, util::KeyedLocks::Guard lock,
               std::string write_failed)
    : target_(target),
      path_(std::move(path)),
      value_(std::move(value)),
      lock_(std::move(lock)),
      write_failed_(std::move(write_failed)) {}

void Commit::mail(std::string organizer, std::string subject, std::string body) {
  organizer_ = std::move(organizer);
  subject_ = std::move(subject);
  body_ = std::move(body);
}

void Commit::log_after_write(std::string message, std::initializer_list<log::Field> fields) {
  after_write_.emplace(Line{std::move(message), std::vector<log::Field>(fields)});
}

void Commit::log_after_mail(std::string message, std::initializer_list<log::Field> fields) {
  after_mail_.emplace(Line{std::move(message), std::vector<log::Field>(fields)});
}

// commit sends the notice only when `kind` is not empty. It is addressed to the organizer set by
// mail, and that is empty when mail was never called.
void Commit::notice(std::string_view kind, std::string_view id) {
  hub_kind_ = kind;
  id_ = id;
}

void Commit::log_last(std::string message, std::initializer_list<log::Field> fields) {
  last_.emplace(Line{std::move(message), std::vector<log::Field>(fields)});
}

namespace {

// The end of a change as the request that started it waits for it. Touched only on that request's
// event loop, which runs on one thread, so it needs no lock.
struct ChangeEnd {
  // `written` is set by run_commit through a reference. `done` is set only by EndSignal.
  explicit ChangeEnd(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool done = false;
  bool written = false;
};

// Tells the waiting request, however the change ends.
struct EndSignal {
  std::shared_ptr<ChangeEnd> end;
  // Runs on a normal return and when an exception leaves, so the waiting request is always woken.
  ~EndSignal() {
    end->done = true;
    end->wake.cancel();
  }
};

asio::awaitable<bool> wait_for(std::shared_ptr<ChangeEnd> end) {
  // When the task has already ended, the wait is skipped.
  if (!end->done) {
    // Ends early, without an error, when the request is cancelled: the change goes on.
    (void)co_await util::wait_for_wake(end->wake);
  }
  // Still not done after waking means the request itself was cancelled. The waiter then throws
  // operation_aborted while the task keeps running.
  if (!end->done) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return end->written;
}

void log_line(std::string_view target, const log::Span* span, const std::optional<Commit::Line>& line) {
  // The level is checked first, so a filtered line costs no emit.
  if (line && log::enabled(log::Level::Info, target, span)) {
    log::emit(log::Level::Info, target, span, line->message, line->fields);
  }
}

}  // namespace

asio::awaitable<void> run_commit(std::shared_ptr<XimssClient> ximss, Commit change,
                                 std::optional<log::Span> span, bool& written) {
  const log::Span* sp = span ? &*span : nullptr;
  auto stored = co_await ximss->file_write(change.path_, util::json_to_string(change.value_), true,
                                           kBackgroundCommandLimit);
  // The next change of this record reads what was just written; nothing after the write needs it.
  change.lock_.reset();
  // A failed write releases the lock, logs and stops there: no mail, no notice and no further log
  // lines.
  if (!stored) {
    warn_storage_failure(change.target_, sp, change.write_failed_, stored.error());
    co_return;
  }
  // The guest's answer says the response is kept from here on, whatever the telling meets.
  written = true;
  log_line(change.target_, sp, change.after_write_);
  // A failed mail is only logged, and `written` stays true.
  if (!change.organizer_.empty()) {
    auto sent = co_await ximss->message_submit(change.organizer_, change.organizer_, change.subject_,
                                               change.body_, kBackgroundCommandLimit);
    if (!sent) {
      warn_storage_failure(change.target_, sp, "organizer mail failed", sent.error());
    }
  }
  log_line(change.target_, sp, change.after_mail_);
  // Only when notice was called with a non-empty kind.
  if (!change.hub_kind_.empty()) {
    co_await notify_hub(change.organizer_, change.hub_kind_, change.id_);
  }
  log_line(change.target_, sp, change.last_);
}

namespace {

asio::awaitable<void> run_to_end(std::shared_ptr<XimssClient> ximss, Commit change,
                                 std::optional<log::Span> span, std::shared_ptr<ChangeEnd> end) {
  // Declared first so that it is destroyed last, after either catch has logged.
  const EndSignal signal{end};
  const std::string_view target = change.target();
  // Nothing waits for this task's own end: an exception would otherwise vanish without a line.
  try {
    co_await run_commit(std::move(ximss), std::move(change), span, end->written);
  } catch (const std::exception& e) {
    OVARO_LOG_IN(log::Level::Warn, target, span ? &*span : nullptr,
                 fmt::format("record change failed: {}", e.what()));
  } catch (...) {
    OVARO_LOG_IN(log::Level::Warn, target, span ? &*span : nullptr,
                 "record change failed: unknown exception");
  }
}

}  // namespace

asio::awaitable<bool> commit(const asio::any_io_executor& executor, const AppState& state,
                             const log::Span* span, Commit change) {
  // Shared by the waiter and the task, so it stays alive whichever of the two ends first.
  auto end = std::make_shared<ChangeEnd>(executor);
  // The request's span goes with the request: the change logs under a copy of it.
  std::optional<log::Span> own_span;
  if (span != nullptr) {
    own_span.emplace(*span);
    // With the parent cleared, the copy holds no pointer into the request's spans, which may end
    // before the task does.
    own_span->parent = nullptr;
  }
  asio::co_spawn(executor, run_to_end(state.ximss, std::move(change), std::move(own_span), end),
                 asio::detached);
  // The task is already spawned when this returns, so the change runs even if the caller never
  // awaits the result.
  return wait_for(std::move(end));
}

std::string text_or(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
  const nlohmann::json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<std::uint64_t> unsigned_at(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) {
    return std::nullopt;
  }
  // A value that is negative or not an integer, such as -3, 2.5 or "7", gives nullopt.
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

bool is_true(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  // Only the JSON boolean true counts. A string "true" or the number 1 gives false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

const nlohmann::json* array_at(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

const nlohmann::json* object_at(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

}  // namespace ovaro::handlers::record
