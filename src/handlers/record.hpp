// Stored records: the JSON files of polls, response pages and photo albums in their owner's
// storage. Where a record lives, how a request loads one under its link key, how its values are
// read with defaults, and how an accepted change is written back and told to the organizer. A
// handler that changes a record holds `util::record_locks()` for its path from load to write.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "handlers/app_state.hpp"
#include "log/log.hpp"
#include "util/keyed_locks.hpp"

namespace ovaro::handlers::record {

// "~{account}/private/{folder}/{id}.json"; `id` may name a record in a subfolder.
[[nodiscard]] std::string record_path(std::string_view account, std::string_view folder, std::string_view id);

// Reads the record at `path` and opens it for `key`: 404 when the file cannot be read (whatever
// the storage error), 500 when it is not one JSON value, 403 when its `accessPwd` differs from
// `key`. A record whose `accessPwd` is missing, not a text or empty opens to no link at all, or
// anyone holding a link with an empty key could read and answer it. A read that fails for another
// reason than the mail server's refusal is logged under `target` as "{handler} fileRead failed"
// (`missing_item_status`); nothing else is logged.
boost::asio::awaitable<std::expected<nlohmann::json, unsigned>> load(
    const AppState& state, std::string_view path, std::string_view key, std::string_view target,
    const log::Span* span, std::string_view handler);

// A record opened for a change. Its lock in `util::record_locks()` is taken before the read and
// kept until the write of the change has returned (the lock moves into its `Commit`), or until this
// value ends when the change is refused, so that concurrent changes of one record apply one after
// the other and none is lost.
struct Held {
  std::optional<util::KeyedLocks::Guard> lock;
  nlohmann::json value;
};

// `load` under the record's lock, with the same answers.
boost::asio::awaitable<std::expected<Held, unsigned>> load_for_change(const AppState& state, std::string path,
                                                                      std::string_view key,
                                                                      std::string_view target,
                                                                      const log::Span* span,
                                                                      std::string_view handler);

// Holds the record lock of `path` (util::record_locks()) until the guard goes. The key is the path
// in ASCII lower case with runs of "/" as one, so that spellings which the mail server may take
// for the same file share one lock; two files sharing a lock only wait for each other.
boost::asio::awaitable<util::KeyedLocks::Guard> lock(std::string_view path);

// Why an entry could not be kept: the record is not an object, or its list holds something else.
enum class AppendFault { NotObject, NotArray };

// Whether `record` can take an entry under `list_key`: an array there, or no such key yet.
[[nodiscard]] std::expected<void, AppendFault> can_append(const nlohmann::json& record,
                                                          std::string_view list_key);

// Appends `entry` to the array under `list_key` of `record`, making the array when the key is
// absent. On a fault nothing is changed.
[[nodiscard]] std::expected<void, AppendFault> append(nlohmann::json& record, std::string_view list_key,
                                                      nlohmann::json entry);

// Logs WARN "{handler} refused: {why}" with the record's id. A response that its record cannot
// hold is refused with 500 rather than confirmed: the guest would be told it was kept.
void warn_refused(std::string_view target, const log::Span* span, std::string_view handler, AppendFault fault,
                  std::string_view list_key, std::string_view record_id);

// True when the stored `accessPwd` of `record` (or of a configuration such as the inbox's) is a
// non-empty text byte-equal to `key`; missing, not a text or empty never opens.
[[nodiscard]] bool key_opens(const nlohmann::json& record, std::string_view key);

// An accepted change of a record from its write on: the record written whole under its lock,
// which goes as soon as the write has returned; then the mail to the organizer (from and to their
// own address; none when `organizer` is empty), the handler's lines and the hub notice. It runs in a
// task of its own that the guest leaving does not stop, so a response the mail server has taken is
// always told; every text is a copy, since the request's body and span go with the request. Each of
// its storage commands ends within `kBackgroundCommandLimit`.
class Commit {
 public:
  // `write_failed` is the WARN line of a failed write, "{write_failed}: {error}".
  Commit(std::string_view target, std::string path, nlohmann::json value, util::KeyedLocks::Guard lock,
         std::string write_failed);

  // The mail to the organizer, sent once the record is written.
  void mail(std::string organizer, std::string subject, std::string body);
  // The INFO line logged once the record is written, before the mail.
  void log_after_write(std::string message, std::initializer_list<log::Field> fields);
  // The INFO line logged once the mail is out (or was not to be sent).
  void log_after_mail(std::string message, std::initializer_list<log::Field> fields);
  // A change notice to the hub under the organizer's account; an empty account sends nothing.
  void notice(std::string_view kind, std::string_view id);
  // The INFO line logged at the end, after the notice.
  void log_last(std::string message, std::initializer_list<log::Field> fields);

  [[nodiscard]] std::string_view target() const { return target_; }

  struct Line {
    std::string message;
    std::vector<log::Field> fields;
  };

 private:
  // Sets `written` as soon as the write has returned, whatever happens after it.
  friend boost::asio::awaitable<void> run_commit(std::shared_ptr<XimssClient> ximss, Commit change,
                                                 std::optional<log::Span> span, bool& written);

  std::string_view target_;  // the handler's log target, a constant of the program
  std::string path_;
  nlohmann::json value_;
  std::optional<util::KeyedLocks::Guard> lock_;
  std::string write_failed_;
  std::string organizer_;
  std::string subject_;
  std::string body_;
  std::optional<Line> after_write_;
  std::optional<Line> after_mail_;
  std::string hub_kind_;  // empty: no notice
  std::string id_;
  std::optional<Line> last_;
};

// Starts `change` in a task of its own on `executor` (the calling request's) and yields, once it has
// ended, whether the record was written. A guest who leaves only ends the wait (which then throws
// operation_aborted, as a cancelled wait does); the task goes on. A failed mail, a command past its
// limit and an exception of the task are each logged at WARN under the change's target. Not a
// coroutine: the task is under way before the caller's co_await.
[[nodiscard]] boost::asio::awaitable<bool> commit(const boost::asio::any_io_executor& executor,
                                                  const AppState& state, const log::Span* span,
                                                  Commit change);

// ---- reading values with their defaults: a value of another JSON type counts as absent ----

// The text under `key` when `object` is an object holding a string there, else `fallback`. A
// present empty text stays empty.
[[nodiscard]] std::string text_or(const nlohmann::json& object, std::string_view key,
                                  std::string_view fallback = {});

// The number under `key` when it is written as a non-negative integer that fits 64 bits
// (10.0 and -1 count as absent).
[[nodiscard]] std::optional<std::uint64_t> unsigned_at(const nlohmann::json& object, std::string_view key);

// True only for the JSON value true under `key`.
[[nodiscard]] bool is_true(const nlohmann::json& object, std::string_view key);

// The value under `key` when it has the given type, else nullptr.
[[nodiscard]] const nlohmann::json* array_at(const nlohmann::json& object, std::string_view key);
[[nodiscard]] const nlohmann::json* object_at(const nlohmann::json& object, std::string_view key);

}  // namespace ovaro::handlers::record
