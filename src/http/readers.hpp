// The request readers that run before a handler: the decoded capture, query records, form bodies
// and JSON bodies. Each yields its value or the complete refusal (status, plain-text body) that the
// route table answers instead of running the handler.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace ovaro::http {

// Every posted field name with its value (the `/form` submissions); a repeated name keeps its last value.
using TextMap = std::map<std::string, std::string>;

// Decoded name/value pairs of urlencoded text, in arrival order.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

namespace detail {

// Where a reader writes one field; the alternatives are the member types a record may use.
using FieldTarget = std::variant<std::string*, std::optional<std::string>*, std::uint8_t*, TextMap*>;

struct FieldSlot {
  std::string_view name;
  bool required;
  FieldTarget target;
};

}  // namespace detail

// One field of a record as the readers see it: its name on the wire, the member it fills and
// whether a request without it is refused. A record lists its fields in a static `fields()`:
//
//   static constexpr auto fields() { return std::tuple{http::required_field("email", &SignForm::email)}; }
//
// The order of the list is the order in which missing fields are reported.
template <class Record, class Member>
struct FieldDef {
  static_assert(std::is_constructible_v<detail::FieldTarget, Member*>,
                "no reader fills a member of this type");
  std::string_view name;
  Member Record::*member;
  bool required;
};

template <class Record, class Member>
constexpr FieldDef<Record, Member> required_field(std::string_view name, Member Record::*member) {
  static_assert(!std::is_same_v<Member, std::optional<std::string>>, "a required field is never absent");
  return {name, member, true};
}

// Absent, the member keeps its default: none for `std::optional`, the record's initializer otherwise.
template <class Record, class Member>
constexpr FieldDef<Record, Member> optional_field(std::string_view name, Member Record::*member) {
  return {name, member, false};
}

// The capture `path`: the raw capture percent-decoded once ("%2F" becomes "/", "+" stays "+", a
// malformed escape stays as it is). Refused with 400 when the decoded bytes are not UTF-8.
[[nodiscard]] std::expected<std::string, Response> read_capture(std::string_view raw_capture);

// Splits urlencoded text at "&" (empty pieces skipped), each piece at its first "=" (none: empty
// value), with "+" as a space and percent escapes decoded in both halves; bytes that are not
// UTF-8 become U+FFFD.
[[nodiscard]] FormPairs parse_form_pairs(std::string_view text);

namespace detail {

template <class Record>
auto field_slots(Record& record) {
  return std::apply(
      [&record](const auto&... field) {
        return std::array<FieldSlot, sizeof...(field)>{
            FieldSlot{field.name, field.required, &(record.*field.member)}...};
      },
      Record::fields());
}

// Fills the slots from decoded pairs; unknown names are ignored. The fault text on failure:
// "duplicate field `x`", a number's parse fault, then (after all pairs) "missing field `x`".
[[nodiscard]] std::expected<void, std::string> fill_from_pairs(std::span<const FieldSlot> slots,
                                                               const FormPairs& pairs);
// Parses a JSON body and fills the slots: 400 for text that is not JSON (or nests deeper than
// 128), 422 for JSON that does not fit.
[[nodiscard]] std::expected<void, Response> fill_from_json(std::span<const FieldSlot> slots,
                                                           std::string_view body);

[[nodiscard]] Response query_refusal(std::string_view fault);
[[nodiscard]] Response form_refusal(std::string_view fault);

// The body of a form request, after the Content-Type check (415) and the whole-body read (413, 400).
boost::asio::awaitable<std::expected<std::string, Response>> read_form_text(Request& req);
// The body of a JSON request, after the Content-Type check (415) and the whole-body read (413, 400).
boost::asio::awaitable<std::expected<std::string, Response>> read_json_text(Request& req);

}  // namespace detail

// Reads the whole body, at most 2,097,152 bytes: a longer body (or a Content-Length announcing
// one) is refused with 413 without reading further; a failed read with 400.
boost::asio::awaitable<std::expected<std::string, Response>> read_whole_body(Request& req);

// A query record from the query text (none when the target has no "?"), by `parse_form_pairs`.
// A repeated known name or a missing required field is refused with 400.
template <class Record>
[[nodiscard]] std::expected<Record, Response> read_query(std::optional<std::string_view> query_text) {
  Record record{};
  const auto slots = detail::field_slots(record);
  if (auto filled = detail::fill_from_pairs(slots, parse_form_pairs(query_text.value_or(""))); !filled) {
    return std::unexpected(detail::query_refusal(filled.error()));
  }
  return record;
}

// A form record from an "application/x-www-form-urlencoded" body. The Content-Type is checked
// before the body is touched (415); fields that do not fit are refused with 422.
template <class Record>
boost::asio::awaitable<std::expected<Record, Response>> read_form(Request& req) {
  auto text = co_await detail::read_form_text(req);
  if (!text) {
    co_return std::unexpected(std::move(text.error()));
  }
  Record record{};
  const auto slots = detail::field_slots(record);
  if (auto filled = detail::fill_from_pairs(slots, parse_form_pairs(*text)); !filled) {
    co_return std::unexpected(detail::form_refusal(filled.error()));
  }
  co_return record;
}

// Every field of a form body, refused as `read_form` is; a repeated name keeps its last value.
boost::asio::awaitable<std::expected<TextMap, Response>> read_form_map(Request& req);

// A record from a JSON body ("application/json" or "application/<x>+json", parameters allowed):
// 415 for another type, 400 for text that is not JSON, 422 for JSON that does not fit the record
// (a missing required member, a known member given twice, a member of the wrong type). A
// `std::optional` member takes null as absent; a text member refuses null.
template <class Record>
boost::asio::awaitable<std::expected<Record, Response>> read_json(Request& req) {
  auto text = co_await detail::read_json_text(req);
  if (!text) {
    co_return std::unexpected(std::move(text.error()));
  }
  Record record{};
  const auto slots = detail::field_slots(record);
  if (auto filled = detail::fill_from_json(slots, *text); !filled) {
    co_return std::unexpected(std::move(filled.error()));
  }
  co_return record;
}

}  // namespace ovaro::http
