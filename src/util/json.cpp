#include "util/json.hpp"

#include "util/percent.hpp"

namespace ovaro::util {

namespace {

// Thrown from the parser callback to stop at the first container beyond the depth limit.
struct TooDeep {};

// The parser's message without its "[json.exception.…] " tag. It may quote input bytes, which need
// not be UTF-8.
std::string parse_fault(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (const auto close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  return utf8_lossy(what);
}

}  // namespace

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text, const TopKeyObserver& on_top_key) {
  // The library skips a leading byte-order mark on its own; JSON text has none (RFC 8259 §8.1).
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(JsonError{JsonError::Kind::Syntax,
                                     "syntax error while parsing value - byte-order mark before the value"});
  }
  try {
    return nlohmann::json::parse(
        text.begin(), text.end(),
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          using Event = nlohmann::json::parse_event_t;
          if ((event == Event::object_start || event == Event::array_start) && depth >= kJsonDepthLimit) {
            throw TooDeep{};
          }
          if (on_top_key && event == Event::key && depth == 1) {
            on_top_key(parsed.get_ref<const std::string&>());
          }
          return true;
        });
  } catch (const TooDeep&) {
    return std::unexpected(JsonError{JsonError::Kind::TooDeep, "recursion limit exceeded"});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonError{JsonError::Kind::Syntax, parse_fault(e)});
  }
}

std::string json_to_string(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_to_string(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ovaro::util
