#include "handlers/record.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "handlers/storage_failure.hpp"
#include "notify.hpp"
#include "util/ascii.hpp"
#include "util/constant_time.hpp"
#include "util/json.hpp"
#include "util/wake.hpp"

namespace ovaro::handlers::record {

namespace asio = boost::asio;

namespace {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string record_path(std::string_view account, std::string_view folder, std::string_view id) {
  return fmt::format("~{}/private/{}/{}.json", account, folder, id);
}

asio::awaitable<std::expected<nlohmann::json, unsigned>> load(const AppState& state, std::string_view path,
                                                              std::string_view key, std::string_view target,
                                                              const log::Span* span,
                                                              std::string_view handler) {
  auto bytes = co_await state.ximss->read_file(path);
  if (!bytes) {
    co_return std::unexpected(
        missing_item_status(target, span, fmt::format("{} fileRead failed", handler), bytes.error()));
  }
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
  for (const char c : path) {
    if (c == '/' && !key.empty() && key.back() == '/') {
      continue;
    }
    key += util::ascii_lower(c);
  }
  co_return co_await util::record_locks().lock(std::move(key));
}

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
  if (stored == nullptr || !stored->is_string()) {
    return false;
  }
  const auto& text = stored->get_ref<const std::string&>();
  return !text.empty() && util::constant_time_equal(text, key);
}

asio::awaitable<bool> write(const AppState& state, std::string_view path, const nlohmann::json& value,
                            std::string_view target, const log::Span* span, std::string_view what) {
  const std::string text = util::json_to_string(value);
  auto written = co_await state.ximss->file_write(path, text);
  if (!written) {
    warn_storage_failure(target, span, what, written.error());
    co_return false;
  }
  co_return true;
}

OrganizerStep::OrganizerStep(std::string_view target, std::string organizer, std::string subject,
                             std::string body)
    : target_(target),
      organizer_(std::move(organizer)),
      subject_(std::move(subject)),
      body_(std::move(body)) {}

void OrganizerStep::log_after_mail(std::string message, std::initializer_list<log::Field> fields) {
  after_mail_.emplace(Line{std::move(message), std::vector<log::Field>(fields)});
}

void OrganizerStep::notice(std::string_view kind, std::string_view id) {
  hub_kind_ = kind;
  id_ = id;
}

void OrganizerStep::log_last(std::string message, std::initializer_list<log::Field> fields) {
  last_.emplace(Line{std::move(message), std::vector<log::Field>(fields)});
}

void OrganizerStep::hold(util::KeyedLocks::Guard lock) {
  lock_.emplace(std::move(lock));
}

namespace {

// The end of an organizer step as the request that started it waits for it. Touched only on that
// request's event loop, which runs on one thread, so it needs no lock.
struct StepEnd {
  explicit StepEnd(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool done = false;
};

// Tells the waiting request, however the step ends.
struct EndSignal {
  std::shared_ptr<StepEnd> end;
  ~EndSignal() {
    end->done = true;
    end->wake.cancel();
  }
};

asio::awaitable<void> wait_for(std::shared_ptr<StepEnd> end) {
  if (!end->done) {
    // Ends early, without an error, when the request is cancelled: the step goes on.
    (void)co_await util::wait_for_wake(end->wake);
  }
}

}  // namespace

asio::awaitable<void> run_organizer_step(std::shared_ptr<XimssClient> ximss, OrganizerStep step,
                                         std::optional<log::Span> span) {
  const log::Span* sp = span ? &*span : nullptr;
  if (!step.organizer_.empty()) {
    auto sent = co_await ximss->message_submit(step.organizer_, step.organizer_, step.subject_, step.body_);
    if (!sent) {
      warn_storage_failure(step.target_, sp, "organizer mail failed", sent.error());
    }
  }
  if (step.after_mail_ && log::enabled(log::Level::Info, step.target_, sp)) {
    log::emit(log::Level::Info, step.target_, sp, step.after_mail_->message, step.after_mail_->fields);
  }
  if (!step.hub_kind_.empty()) {
    co_await notify_hub(step.organizer_, step.hub_kind_, step.id_);
  }
  if (step.last_ && log::enabled(log::Level::Info, step.target_, sp)) {
    log::emit(log::Level::Info, step.target_, sp, step.last_->message, step.last_->fields);
  }
}

namespace {

asio::awaitable<void> run_to_end(std::shared_ptr<XimssClient> ximss, OrganizerStep step,
                                 std::optional<log::Span> span, std::shared_ptr<StepEnd> end) {
  const EndSignal signal{std::move(end)};
  co_await run_organizer_step(std::move(ximss), std::move(step), std::move(span));
}

}  // namespace

asio::awaitable<void> tell_organizer(const asio::any_io_executor& executor, const AppState& state,
                                     const log::Span* span, OrganizerStep step) {
  auto end = std::make_shared<StepEnd>(executor);
  // The request's span goes with the request: the step logs under a copy of it.
  std::optional<log::Span> own_span;
  if (span != nullptr) {
    own_span.emplace(*span);
    own_span->parent = nullptr;
  }
  asio::co_spawn(executor, run_to_end(state.ximss, std::move(step), std::move(own_span), end),
                 asio::detached);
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
