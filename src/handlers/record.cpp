#include "handlers/record.hpp"

#include <fmt/format.h>

#include "handlers/storage_failure.hpp"
#include "notify.hpp"
#include "util/ascii.hpp"
#include "util/constant_time.hpp"
#include "util/json.hpp"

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

std::expected<void, AppendFault> append(nlohmann::json& record, std::string_view list_key,
                                        nlohmann::json entry) {
  if (!record.is_object()) {
    return std::unexpected(AppendFault::NotObject);
  }
  auto it = record.find(list_key);
  if (it == record.end()) {
    it = record.emplace(std::string(list_key), nlohmann::json::array()).first;
  } else if (!it->is_array()) {
    return std::unexpected(AppendFault::NotArray);
  }
  it->push_back(std::move(entry));
  return {};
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

asio::awaitable<void> mail_organizer(const AppState& state, std::string_view organizer,
                                     std::string_view subject, std::string_view body) {
  if (organizer.empty()) {
    co_return;
  }
  (void)co_await state.ximss->message_submit(organizer, organizer, subject, body);
}

asio::awaitable<void> tell_organizer(const AppState& state, std::string_view organizer,
                                     std::string_view subject, std::string_view body, std::string_view kind,
                                     std::string_view id) {
  if (organizer.empty()) {
    co_return;
  }
  co_await mail_organizer(state, organizer, subject, body);
  co_await notify_hub(std::string(organizer), std::string(kind), std::string(id));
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
