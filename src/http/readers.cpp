/*
 * Implements the readers declared in readers.hpp: a percent-decoded capture, urlencoded pairs, a
 * whole body bounded by `kReaderBodyLimit`, and record filling from pairs or JSON. The `read_form`
 * and `read_json` templates call `read_form_text` or `read_json_text`, which check the
 * Content-Type before `read_whole_body` touches the body. The text then goes to `parse_form_pairs`
 * and `fill_from_pairs`, or to `fill_from_json`. These write through each `FieldSlot`'s pointer
 * into the caller's record via `assign_text` or `assign_json`. Every failure comes back as a
 * complete plain-text `Response` (400, 413, 415 or 422), built by `plain`.
 */
#include "http/readers.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>

#include "http/responses.hpp"
#include "http/session.hpp"
#include "util/ascii.hpp"
#include "util/json.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace ovaro::http {

namespace {

// Matched as a prefix, so parameters such as "; charset=utf-8" may follow it.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// The buffer a body without a Content-Length starts with.
constexpr std::size_t kFirstRead = 1024;

// Every refusal in this file goes through here, so all of them share the plain-text Content-Type
// of `plain_response`.
Response plain(unsigned status, std::string body) {
  return plain_response(status, std::move(body));
}

// Strips spaces and tabs only, from both ends; other whitespace stays. "\t json " becomes "json".
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_form_content_type(const Headers& headers) {
  // The header name is matched without case by `Headers::get`, but the value's prefix test is
  // case-sensitive, unlike the JSON check below.
  const auto value = headers.get("content-type");
  return value && value->starts_with(kFormType);
}

bool is_json_content_type(const Headers& headers) {
  const auto value = headers.get("content-type");
  if (!value) {
    return false;
  }
  // Parameters after the first ";" are dropped and the rest trimmed. Example:
  // "Application/Problem+JSON; charset=utf-8" gives type "Application" and subtype "Problem+JSON",
  // which ends in "+json" without regard to case, so it is accepted. "application/+json" is
  // refused, because the subtype must be longer than the suffix.
  const std::string_view essence = trim_blanks(value->substr(0, value->find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  constexpr std::string_view kSuffix = "+json";
  return util::ascii_iequals(type, "application") &&
         (util::ascii_iequals(subtype, "json") ||
          (subtype.size() > kSuffix.size() &&
           util::ascii_iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix)));
}

// Decimal digits with an optional leading "+", as the forms post whole numbers; the fault texts
// are those a client of this kind of reader knows.
std::expected<std::uint8_t, std::string> parse_byte(std::string_view text) {
  if (text.empty()) {
    return std::unexpected("cannot parse integer from empty string");
  }
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) {
      return std::unexpected("invalid digit found in string");
    }
  }
  // The bound is checked after each digit, so `value` never passes 2559 and cannot overflow. "256"
  // gives 25, then 256, which is refused as too large. "0007" gives 7. "-1" fails on its "-" as an
  // invalid digit.
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::unexpected("invalid digit found in string");
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return static_cast<std::uint8_t>(value);
}

// Form and query values are text. Text members take them as they are, a byte is parsed by
// `parse_byte`, and a map cannot come from one value. The fault carries no field name, unlike
// those of `assign_json`.
std::expected<void, std::string> assign_text(const detail::FieldTarget& target, const std::string& value) {
  struct Visitor {
    const std::string& value;
    std::expected<void, std::string> operator()(std::string* t) const {
      *t = value;
      return {};
    }
    std::expected<void, std::string> operator()(std::optional<std::string>* t) const {
      *t = value;
      return {};
    }
    std::expected<void, std::string> operator()(std::uint8_t* t) const {
      auto parsed = parse_byte(value);
      if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
      }
      *t = *parsed;
      return {};
    }
    std::expected<void, std::string> operator()(TextMap*) const {
      return std::unexpected("invalid type: string, expected a map");
    }
  };
  return std::visit(Visitor{value}, target);
}

// How a JSON value is named in a fault text: its kind, and the value itself where it is short.
std::string describe(const nlohmann::json& v) {
  // Strings are dumped with their quotes, and invalid UTF-8 is replaced rather than thrown on.
  // Objects, and any kind not listed, are named "map".
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::binary:  // a number kept as its text: beyond what a double holds
      // When `util::raw_number` gives null, the binary value falls through to "map".
      if (const auto* raw = util::raw_number(v)) {
        return fmt::format("floating point `{}`", std::string(raw->begin(), raw->end()));
      }
      return "map";
    default:
      return "map";
  }
}

std::string invalid_type(std::string_view path, const nlohmann::json& v, std::string_view expected) {
  // Example: path "age" and the JSON string "x" with expected "u8" give `age: invalid type: string
  // "x", expected u8`.
  return fmt::format("{}: invalid type: {}, expected {}", path, describe(v), expected);
}

std::expected<void, std::string> assign_json(const detail::FieldSlot& slot, const nlohmann::json& v) {
  struct Visitor {
    std::string_view name;
    const nlohmann::json& v;
    std::expected<void, std::string> operator()(std::string* t) const {
      if (!v.is_string()) {
        return std::unexpected(invalid_type(name, v, "a string"));
      }
      *t = v.get<std::string>();
      return {};
    }
    std::expected<void, std::string> operator()(std::optional<std::string>* t) const {
      if (v.is_null()) {
        t->reset();
        return {};
      }
      if (!v.is_string()) {
        return std::unexpected(invalid_type(name, v, "a string"));
      }
      *t = v.get<std::string>();
      return {};
    }
    std::expected<void, std::string> operator()(std::uint8_t* t) const {
      // nlohmann's `is_number_integer` is also true for unsigned numbers. So 300 and -1 both get
      // the "invalid value: integer" fault, and floats such as 1.0 get "invalid type: floating
      // point".
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) {
        *t = static_cast<std::uint8_t>(v.get<std::uint64_t>());
        return {};
      }
      if (v.is_number_integer()) {
        return std::unexpected(fmt::format("{}: invalid value: integer `{}`, expected u8", name, v.dump()));
      }
      return std::unexpected(invalid_type(name, v, "u8"));
    }
    std::expected<void, std::string> operator()(TextMap* t) const {
      if (!v.is_object()) {
        return std::unexpected(invalid_type(name, v, "a map"));
      }
      // The map is built aside and moved in only when every item is a string. A bad item leaves
      // the member untouched, and its fault path is "name.key".
      TextMap out;
      for (const auto& [key, item] : v.items()) {
        if (!item.is_string()) {
          return std::unexpected(invalid_type(fmt::format("{}.{}", name, key), item, "a string"));
        }
        out.emplace(key, item.get<std::string>());
      }
      *t = std::move(out);
      return {};
    }
  };
  return std::visit(Visitor{slot.name, v}, slot.target);
}

Response body_too_large() {
  return plain(413, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace

std::expected<std::string, Response> read_capture(std::string_view raw_capture) {
  // Decoding happens once and the UTF-8 check runs on the decoded bytes, so "%C3%A9" passes while
  // "%FF" is refused.
  std::string decoded = util::percent_decode_bytes(raw_capture);
  if (!util::is_valid_utf8(decoded)) {
    return std::unexpected(plain(400, "Invalid URL: Invalid UTF-8 in `path`"));
  }
  return decoded;
}

FormPairs parse_form_pairs(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    // When no "&" remains, `text` empties and the loop ends after this piece. A trailing "&"
    // leaves nothing further to parse. Example: "a=1&&b&c=x%20y+z" gives ("a","1"), ("b","") and
    // ("c","x y z").
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(util::utf8_lossy(util::form_decode_bytes(name)),
                       util::utf8_lossy(util::form_decode_bytes(value)));
  }
  return pairs;
}

boost::asio::awaitable<std::expected<std::string, Response>> read_whole_body(Request& req) {
  std::string body;
  // A request without a body source reads as an empty body, not as an error.
  if (req.body == nullptr) {
    co_return body;
  }
  // Room for one byte past the limit: reading it is how an over-long body without a
  // Content-Length shows, and the rest of it is never read.
  constexpr std::size_t kMost = kReaderBodyLimit + 1;
  std::size_t room = kFirstRead;
  if (const auto hint = req.body->length_hint()) {
    // An announced length over the limit is refused before any byte is read.
    if (*hint > kReaderBodyLimit) {
      co_return std::unexpected(body_too_large());
    }
    // Example: a hint of 10 gives an 11-byte buffer. The first read fills 10 bytes, and the next
    // read into the one spare byte reports 0. A body longer than its hint still grows the buffer
    // below and meets the limit check.
    room = static_cast<std::size_t>(*hint) + 1;  // the announced length and the end in one read
  }
  // The buffer doubles as it fills, so a short body costs a short buffer and a long one a few
  // reallocations, each byte zero-filled once.
  body.resize(room);
  std::size_t size = 0;
  for (;;) {
    if (size == body.size()) {
      // `std::max` with `kFirstRead` lifts a tiny hinted buffer (a hint of 0 gives 1 byte)
      // straight to 1024. Without a hint the sizes run 1024, 2048 and so on up to 2,097,152, then
      // are capped at `kMost`.
      body.resize(std::min(kMost, std::max(body.size() * 2, kFirstRead)));
    }
    const std::size_t free = body.size() - size;
    const auto n = co_await req.body->read_some(boost::asio::buffer(body.data() + size, free));
    if (!n) {
      co_return std::unexpected(plain(400, "Failed to buffer the request body: " + n.error().text));
    }
    if (*n == 0) {
      break;
    }
    // `std::min` keeps `size` within the buffer even if a source reports more bytes than the room
    // it was given.
    size += std::min(*n, free);
    if (size > kReaderBodyLimit) {
      co_return std::unexpected(body_too_large());
    }
  }
  body.resize(size);
  co_return body;
}

boost::asio::awaitable<std::expected<TextMap, Response>> read_form_map(Request& req) {
  auto text = co_await detail::read_form_text(req);
  if (!text) {
    co_return std::unexpected(std::move(text.error()));
  }
  TextMap fields;
  for (auto& [name, value] : parse_form_pairs(*text)) {
    // `insert_or_assign` makes the last value win: "a=1&a=2" gives a = "2".
    fields.insert_or_assign(std::move(name), std::move(value));
  }
  co_return fields;
}

namespace detail {

std::expected<void, std::string> fill_from_pairs(std::span<const FieldSlot> slots, const FormPairs& pairs) {
  // `seen` is indexed like `slots`. Names are compared byte for byte after decoding, with a linear
  // search per pair.
  std::vector<bool> seen(slots.size(), false);
  for (const auto& [name, value] : pairs) {
    const auto it =
        std::find_if(slots.begin(), slots.end(), [&](const FieldSlot& s) { return s.name == name; });
    if (it == slots.end()) {
      continue;
    }
    const auto index = static_cast<std::size_t>(it - slots.begin());
    // Only known names count as duplicates, refused at their second appearance even when the value
    // repeats. Unknown names may repeat freely.
    if (seen[index]) {
      return std::unexpected(fmt::format("duplicate field `{}`", it->name));
    }
    seen[index] = true;
    if (auto assigned = assign_text(it->target, value); !assigned) {
      // Filling stops at the first fault, with earlier slots already written. Callers then drop
      // the record.
      return assigned;
    }
  }
  // Missing fields are checked only after all pairs, in slot order, which is the order of the
  // record's `fields()`.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].required && !seen[i]) {
      return std::unexpected(fmt::format("missing field `{}`", slots[i].name));
    }
  }
  return {};
}

std::expected<void, Response> fill_from_json(std::span<const FieldSlot> slots, std::string_view body) {
  // Known members given twice are refused; the parser itself would keep the last one silently.
  std::set<std::string, std::less<>> top_keys;
  std::set<std::string, std::less<>> repeated;
  // The callback records each key it is handed. A key handed a second time goes into `repeated`,
  // which is consulted only for slot names found in the document.
  auto parsed = util::parse_json(body, [&](const std::string& key) {
    if (!top_keys.insert(key).second) {
      repeated.insert(key);
    }
  });
  if (!parsed) {
    return std::unexpected(plain(400, "Failed to parse the request body as JSON: " + parsed.error().message));
  }
  const nlohmann::json& doc = *parsed;

  const auto refuse = [](std::string_view fault) {
    return std::unexpected(
        plain(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", fault)));
  };
  // Example: the body "[1]" is refused with 422 as "invalid type: sequence, expected a map". Text
  // that is not JSON gets 400 above.
  if (!doc.is_object()) {
    return refuse(fmt::format("invalid type: {}, expected a map", describe(doc)));
  }
  // Members present are checked first, missing ones after, as a streaming reader meets them.
  for (const auto& slot : slots) {
    const auto it = doc.find(slot.name);
    if (it == doc.end()) {
      continue;
    }
    if (repeated.contains(slot.name)) {
      return refuse(fmt::format("duplicate field `{}`", slot.name));
    }
    if (auto assigned = assign_json(slot, *it); !assigned) {
      return refuse(assigned.error());
    }
  }
  for (const auto& slot : slots) {
    if (slot.required && !doc.contains(slot.name)) {
      return refuse(fmt::format("missing field `{}`", slot.name));
    }
  }
  return {};
}

// Query faults are 400 while form faults below are 422, though both come from `fill_from_pairs`.
Response query_refusal(std::string_view fault) {
  return plain(400, fmt::format("Failed to deserialize query string: {}", fault));
}

Response form_refusal(std::string_view fault) {
  return plain(422, fmt::format("Failed to deserialize form body: {}", fault));
}

boost::asio::awaitable<std::expected<std::string, Response>> read_form_text(Request& req) {
  // Both readers check the type first, so a request with the wrong Content-Type gets 415 without
  // its body being consumed.
  if (!is_form_content_type(req.headers)) {
    co_return std::unexpected(
        plain(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"));
  }
  co_return co_await read_whole_body(req);
}

boost::asio::awaitable<std::expected<std::string, Response>> read_json_text(Request& req) {
  if (!is_json_content_type(req.headers)) {
    co_return std::unexpected(plain(415, "Expected request with `Content-Type: application/json`"));
  }
  co_return co_await read_whole_body(req);
}

}  // namespace detail

}  // namespace ovaro::http
