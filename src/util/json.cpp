#include "util/json.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/percent.hpp"

namespace ovaro::util {

namespace {

// Thrown from the builder to stop at the first container beyond the depth limit.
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

// A decimal number as sign, significant digits (no leading or trailing zeros; none for zero) and
// the exponent of the digit string read as 0.ddd, so equal values have equal forms.
struct Decimal {
  bool negative = false;
  std::string digits;
  long long exponent = 0;

  bool operator==(const Decimal&) const = default;
};

// `text` is a JSON number (the grammar is the parser's): -?int(.frac)?([eE][+-]?digits)?
Decimal decimal_of(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  long long point = 0;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      in_fraction = true;
      continue;
    }
    d.digits += text[i];
    if (!in_fraction) {
      ++point;
    }
  }
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative_exponent = text[i] == '-';
      ++i;
    }
    // Saturates far beyond any double's range; the value is decided long before.
    for (; i < text.size(); ++i) {
      exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
    }
    if (negative_exponent) {
      exponent = -exponent;
    }
  }
  const auto first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) {
    d.digits.clear();
    return d;
  }
  d.digits.erase(0, first);
  point -= static_cast<long long>(first);
  d.digits.erase(d.digits.find_last_not_of('0') + 1);
  d.exponent = point + exponent;
  return d;
}

// True when the double read from `text` is written back (shortest round-trip form) with the
// value that `text` names.
bool double_keeps(double value, std::string_view text) {
  return decimal_of(nlohmann::json(value).dump()) == decimal_of(text);
}

// The library's plain DOM builder with the checks this process needs. Its callback builder is not
// used: that one looks through the enclosing container at the end of every object, which makes a
// record's read quadratic in the length of its arrays and maps. The parser calls these members on
// this type, so hiding the base's is enough.
class RecordSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  RecordSax(nlohmann::json& result, const TopKeyObserver& on_top_key)
      : Base(result), on_top_key_(on_top_key) {}

  // A number that a double would alter is kept as its text.
  bool number_float(double value, const std::string& text) {
    if (double_keeps(value, text)) {
      return Base::number_float(value, text);
    }
    nlohmann::json::binary_t raw(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
    return Base::binary(raw);
  }

  bool start_object(std::size_t len) {
    enter();
    return Base::start_object(len);
  }

  bool start_array(std::size_t len) {
    enter();
    return Base::start_array(len);
  }

  bool end_object() {
    --depth_;
    return Base::end_object();
  }

  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  bool key(std::string& name) {
    if (depth_ == 1 && on_top_key_) {
      on_top_key_(name);
    }
    return Base::key(name);
  }

 private:
  // Refused before the deeper container is built.
  void enter() {
    if (depth_ >= kJsonDepthLimit) {
      throw TooDeep{};
    }
    ++depth_;
  }

  const TopKeyObserver& on_top_key_;
  int depth_ = 0;  // containers open around the next event
};

bool holds_raw_number(const nlohmann::json& value) {
  if (value.is_binary()) {
    return true;
  }
  if (value.is_structured()) {
    return std::any_of(value.begin(), value.end(),
                       [](const nlohmann::json& v) { return holds_raw_number(v); });
  }
  return false;
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The compact writer for values that hold kept number texts; the library writes every other part.
void write_with_raw_numbers(std::string& out, const nlohmann::json& value) {
  if (const auto* raw = raw_number(value)) {
    out.append(raw->begin(), raw->end());
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) {
        out += ',';
      }
      first = false;
      out += dump_compact(nlohmann::json(key));
      out += ':';
      write_with_raw_numbers(out, item);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) {
        out += ',';
      }
      first = false;
      write_with_raw_numbers(out, item);
    }
    out += ']';
  } else {
    out += dump_compact(value);
  }
}

}  // namespace

const nlohmann::json::binary_t* raw_number(const nlohmann::json& value) {
  if (!value.is_binary()) {
    return nullptr;
  }
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kRawNumberSubtype ? &bytes : nullptr;
}

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text, const TopKeyObserver& on_top_key) {
  // The library skips a leading byte-order mark on its own; JSON text has none (RFC 8259 §8.1).
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(JsonError{JsonError::Kind::Syntax,
                                     "syntax error while parsing value - byte-order mark before the value"});
  }
  // The library's reader takes a NUL byte for the end of the input and would accept whatever
  // follows it; JSON text never holds one raw (RFC 8259 §7).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(
        JsonError{JsonError::Kind::Syntax,
                  fmt::format("syntax error while parsing value - NUL byte at offset {}", nul)});
  }
  try {
    nlohmann::json result;
    RecordSax sax(result, on_top_key);
    // Strict: the whole text is one value. The builder throws the parser's own exceptions.
    nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
    return result;
  } catch (const TooDeep&) {
    return std::unexpected(JsonError{JsonError::Kind::TooDeep, "recursion limit exceeded"});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonError{JsonError::Kind::Syntax, parse_fault(e)});
  }
}

std::string json_to_string(const nlohmann::json& value) {
  if (!holds_raw_number(value)) {
    return dump_compact(value);
  }
  std::string out;
  write_with_raw_numbers(out, value);
  return out;
}

std::string json_to_string(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ovaro::util
