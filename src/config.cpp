// Locating, reading and mapping the configuration file. toml++ keeps its tables as sorted maps, so
// document order is rebuilt from source positions: which failure is reported first depends on it.
// Failures are rendered in the TOML reader's report layout, the inner text of "parsing config toml".
#include "config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/platform.hpp"
#include "util/utf8.hpp"

namespace ovaro {
namespace {

// find_config_path reads this variable before anything else.
constexpr const char* kConfigEnv = "OVARO_GATEWAY_CONFIG";
constexpr std::string_view kConfigFileName = "config.toml";
constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";
// Used by max_upload_bytes, so one configured MB is 1,048,576 bytes.
constexpr std::uint64_t kBytesPerMb = 1024 * 1024;

// One mapping or syntax failure. `where` has line 0 when the offending text is unknown; `path` is
// the dotted key path shown in that case.
struct Failure {
  std::string message;
  toml::source_region where{};
  std::string path;
};

using Outcome = std::expected<void, Failure>;

// ---- describing values the way the report names them ----

void append_code_point_escape(std::string& out, unsigned code_point) {
  out += fmt::format("\\u{{{:x}}}", code_point);
}

// Double quotes, backslashes and control characters (C0, DEL, C1) escaped; everything else as is.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      append_code_point_escape(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      append_code_point_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Any other byte, including bytes of other multi-byte UTF-8 sequences, is copied unchanged.
      out += text[i];
    }
  }
  out += '"';
  return out;
}

// Shortest round-trip digits written out in plain decimal notation (never an exponent), with ".0"
// added to a whole number.
std::string float_text(double value) {
  // Non-finite values have no digits to place, so they get fixed spellings.
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  char buffer[64];
  // Scientific form gives the shortest round-trip digits with one digit before the point, and the
  // plain form is rebuilt from them.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));  // e.g. "-1.25e+03"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  std::string_view exponent_text = sci.substr(e + 1);
  // to_chars always writes a sign after the 'e' ("e+03", "e-03"), so the first character is the
  // sign and is dropped.
  const bool negative_exponent = exponent_text.front() == '-';
  exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) {
    exponent = -exponent;
  }
  // Number of digits before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const auto digit_count = static_cast<long>(digits.size());
  // Example: 1.25e+03 gives digits 125 and point 4, so 1250.0. 1.25e-03 gives point -2, so
  // 0.00125. 1.5e+00 gives point 1, so 1.5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= digit_count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - digit_count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Names a value the way type and value failures quote it, such as string "a\tb" or integer `7`.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + debug_quoted(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    default:
      // Tables, inline tables and the date and time kinds.
      return "map";
  }
}

// For example, a string where u64 was wanted gives `invalid type: string "x", expected u64`,
// placed at the value's own region.
Failure type_failure(const toml::node& node, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(node), expected), node.source(), {}};
}

// ---- conversions of single values ----

std::expected<std::string, Failure> to_text(const toml::node& node) {
  if (const auto* text = node.as_string()) {
    return text->get();
  }
  return std::unexpected(type_failure(node, "a string"));
}

// A non-integer is a type failure. A negative integer is a value failure, since TOML integers are
// signed 64-bit and every non-negative one fits.
std::expected<std::uint64_t, Failure> to_u64(const toml::node& node) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) {
    return std::unexpected(type_failure(node, "u64"));
  }
  const std::int64_t value = integer->get();
  if (value < 0) {
    return std::unexpected(
        Failure{fmt::format("invalid value: integer `{}`, expected u64", value), node.source(), {}});
  }
  return static_cast<std::uint64_t>(value);
}

std::expected<std::uint32_t, Failure> to_u32(const toml::node& node) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) {
    return std::unexpected(type_failure(node, "u32"));
  }
  const std::int64_t value = integer->get();
  // Both ends are checked: -1 and 4294967296 each give 'invalid value ... expected u32'.
  if (value < 0 || value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return std::unexpected(
        Failure{fmt::format("invalid value: integer `{}`, expected u32", value), node.source(), {}});
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<bool, Failure> to_bool(const toml::node& node) {
  if (const auto* flag = node.as_boolean()) {
    return flag->get();
  }
  return std::unexpected(type_failure(node, "a boolean"));
}

// The first element that is not a string ends the conversion, and its failure points at that
// element rather than at the array.
std::expected<std::vector<std::string>, Failure> to_text_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return std::unexpected(type_failure(node, "a sequence"));
  }
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    auto text = to_text(element);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    out.push_back(std::move(*text));
  }
  return out;
}

// A string that parse_socket_address refuses gets the fixed text only; the reason it was refused
// is not kept.
std::expected<SocketAddress, Failure> to_bind(const toml::node& node) {
  const auto* text = node.as_string();
  if (text == nullptr) {
    return std::unexpected(type_failure(node, "socket address"));
  }
  auto address = parse_socket_address(text->get());
  if (!address) {
    return std::unexpected(Failure{std::string(kBadSocketAddress), node.source(), {}});
  }
  return *address;
}

// Only the two plain strings are taken. The table form that some TOML mappers accept for
// enumeration values (`{ rename = {} }`) is refused: one spelling is enough for a setting.
std::expected<CollisionPolicy, Failure> to_collision(const toml::node& node) {
  if (const auto* text = node.as_string()) {
    if (text->get() == "reject") {
      return CollisionPolicy::Reject;
    }
    if (text->get() == "rename") {
      return CollisionPolicy::Rename;
    }
    return std::unexpected(Failure{
        fmt::format("unknown variant `{}`, expected `reject` or `rename`", text->get()), node.source(), {}});
  }
  // A table gets its own type message; any other type, such as an integer, falls to the last
  // message.
  if (node.is_table()) {
    return std::unexpected(
        Failure{"invalid type: map, expected the string `reject` or `rename`", node.source(), {}});
  }
  return std::unexpected(Failure{"wanted string or table", node.source(), {}});
}

// ---- records as ordered key lists ----

template <class R>
struct FieldDef {
  std::string_view key;
  bool required;
  // Converts the node and stores it in the record's member. On failure the member is left as it
  // was.
  std::function<Outcome(R&, const toml::node&)> assign;
};

template <class R>
struct RecordDef {
  std::string_view struct_name;
  std::vector<FieldDef<R>> fields;
};

// Pairs a member pointer with a converter, so each record is described by a list of keys. The
// converter's value must be assignable to the member.
template <class R, class T, class Convert>
FieldDef<R> field(std::string_view key, T R::*member, bool required, Convert convert) {
  return {key, required, [member, convert](R& record, const toml::node& node) -> Outcome {
            auto value = convert(node);
            if (!value) {
              return std::unexpected(std::move(value.error()));
            }
            record.*member = std::move(*value);
            return {};
          }};
}

constexpr bool kRequired = true;
constexpr bool kOptional = false;

// Field order matters for the array form of a section: element i of an array fills the i-th field
// listed here, so reordering these lines changes which element lands where.
RecordDef<Server> server_def() {
  return {"Server",
          {field("bind", &Server::bind, kRequired, to_bind),
           field("max_upload_mb", &Server::max_upload_mb, kRequired, to_u64),
           field("max_folder_mb", &Server::max_folder_mb, kRequired, to_u64),
           field("request_timeout_seconds", &Server::request_timeout_seconds, kRequired, to_u64),
           field("body_receive_timeout_seconds", &Server::body_receive_timeout_seconds, kRequired, to_u64),
           field("external_base", &Server::external_base, kOptional, to_text),
           field("vadodazor_url", &Server::vadodazor_url, kOptional, to_text),
           field("logo_url", &Server::logo_url, kOptional, to_text),
           field("guest_email_domain", &Server::guest_email_domain, kOptional, to_text)}};
}

RecordDef<Cgp> cgp_def() {
  return {"Cgp",
          {field("base_url", &Cgp::base_url, kRequired, to_text),
           field("username", &Cgp::username, kRequired, to_text),
           field("password", &Cgp::password, kRequired, to_text),
           field("xlimss_version", &Cgp::xlimss_version, kOptional, to_text)}};
}

RecordDef<Policy> policy_def() {
  return {"Policy",
          {field("upload_denylist", &Policy::upload_denylist, kRequired, to_text_list),
           field("collision", &Policy::collision, kRequired, to_collision)}};
}

RecordDef<RateLimit> rate_limit_def() {
  return {"RateLimit",
          {field("per_ip_per_minute", &RateLimit::per_ip_per_minute, kRequired, to_u32),
           field("per_ip_per_day", &RateLimit::per_ip_per_day, kRequired, to_u32),
           field("global_per_minute", &RateLimit::global_per_minute, kRequired, to_u32)}};
}

RecordDef<Logging> logging_def() {
  return {
      "Logging",
      {field("dir", &Logging::dir, kRequired, to_text), field("level", &Logging::level, kRequired, to_text)}};
}

RecordDef<Unsub> unsub_def() {
  return {"Unsub",
          {field("hmac_secret", &Unsub::hmac_secret, kOptional, to_text),
           field("allowed_domains", &Unsub::allowed_domains, kOptional, to_text_list)}};
}

RecordDef<Sweeper> sweeper_def() {
  return {"Sweeper",
          {field("enabled", &Sweeper::enabled, kOptional, to_bool),
           field("interval_seconds", &Sweeper::interval_seconds, kOptional, to_u64),
           field("max_age_seconds", &Sweeper::max_age_seconds, kOptional, to_u64),
           field("state_path", &Sweeper::state_path, kOptional, to_text),
           field("start_delay_seconds", &Sweeper::start_delay_seconds, kOptional, to_u64)}};
}

// Both views point into the parsed table and stay valid only while it lives.
struct Entry {
  std::string_view key;
  const toml::node* value;
};

// Orders positions by line, then column.
bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// A key's own position is where the document first defines it, also for a table that a dotted
// header such as `[server.extra]` created before its own header.
std::vector<Entry> entries_in_document_order(const toml::table& table) {
  std::vector<std::pair<toml::source_position, Entry>> positioned;
  positioned.reserve(table.size());
  for (const auto& [key, value] : table) {
    const toml::source_position at = key.source().begin.line != 0 ? key.source().begin : value.source().begin;
    positioned.push_back({at, Entry{key.str(), &value}});
  }
  // stable_sort keeps toml++'s sorted-key order among entries that share a position.
  std::stable_sort(positioned.begin(), positioned.end(),
                   [](const auto& a, const auto& b) { return before(a.first, b.first); });
  std::vector<Entry> out;
  out.reserve(positioned.size());
  for (const auto& item : positioned) {
    out.push_back(item.second);
  }
  return out;
}

// Only an empty path is filled, so a path set closer to the failure is kept.
Failure with_path(Failure failure, std::string path) {
  if (failure.path.empty()) {
    failure.path = std::move(path);
  }
  return failure;
}

template <class R>
std::expected<R, Failure> read_record(const toml::node& node, std::string_view section,
                                      const RecordDef<R>& def) {
  // Fields absent from the table keep the values that R{} gives them.
  R record{};
  const auto& fields = def.fields;
  if (const auto* table = node.as_table()) {
    std::vector<bool> seen(fields.size(), false);
    // Keys are visited in document order, so the first bad field in the file is the one reported.
    // Keys that no field names are skipped without error.
    for (const Entry& entry : entries_in_document_order(*table)) {
      const auto it = std::find_if(fields.begin(), fields.end(),
                                   [&](const FieldDef<R>& field) { return field.key == entry.key; });
      if (it == fields.end()) {
        continue;
      }
      if (auto done = it->assign(record, *entry.value); !done) {
        return std::unexpected(with_path(std::move(done.error()), fmt::format("{}.{}", section, entry.key)));
      }
      seen[static_cast<std::size_t>(it - fields.begin())] = true;
    }
    // A missing required field is reported only after every present field has converted, in
    // field-list order, and it is placed at the table's region with the section as its path.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) {
        return std::unexpected(
            Failure{fmt::format("missing field `{}`", fields[i].key), table->source(), std::string(section)});
      }
    }
    return record;
  }
  // An array fills the fields by position. Extra elements are ignored, and a short array fails at
  // the first required field it lacks: rate_limit = [10, 100] gives 'invalid length 2, expected
  // struct RateLimit with 3 elements'.
  if (const auto* array = node.as_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < array->size()) {
        if (auto done = fields[i].assign(record, *array->get(i)); !done) {
          // The path uses the element index, such as rate_limit.1.
          return std::unexpected(with_path(std::move(done.error()), fmt::format("{}.{}", section, i)));
        }
      } else if (fields[i].required) {
        return std::unexpected(Failure{fmt::format("invalid length {}, expected struct {} with {} elements",
                                                   array->size(), def.struct_name, fields.size()),
                                       array->source(), std::string(section)});
      }
    }
    return record;
  }
  // Any other type fails here, such as server = 5, which gives 'invalid type: integer `5`,
  // expected struct Server'.
  return std::unexpected(
      with_path(type_failure(node, fmt::format("struct {}", def.struct_name)), std::string(section)));
}

struct SectionDef {
  std::string_view name;
  bool required;
  std::function<Outcome(Config&, const toml::node&)> read;
};

// Moves the record definition into the reader, so the returned SectionDef owns everything it uses.
template <class R>
SectionDef section(std::string_view name, R Config::*member, bool required, RecordDef<R> def) {
  return {name, required,
          [name, member, def = std::move(def)](Config& config, const toml::node& node) -> Outcome {
            auto record = read_record(node, name, def);
            if (!record) {
              return std::unexpected(std::move(record.error()));
            }
            config.*member = std::move(*record);
            return {};
          }};
}

std::expected<Config, Failure> map_document(const toml::table& document) {
  // Sections are read in document order. The order of this list decides only which missing
  // required section is reported first.
  const SectionDef sections[] = {
      section("server", &Config::server, kRequired, server_def()),
      section("cgp", &Config::cgp, kRequired, cgp_def()),
      section("policy", &Config::policy, kRequired, policy_def()),
      section("rate_limit", &Config::rate_limit, kRequired, rate_limit_def()),
      section("logging", &Config::logging, kRequired, logging_def()),
      section("unsub", &Config::unsub, kOptional, unsub_def()),
      section("sweeper", &Config::sweeper, kOptional, sweeper_def()),
  };
  constexpr std::size_t kSectionCount = std::size(sections);
  Config config;
  bool seen[kSectionCount] = {};
  // Unknown top-level keys are ignored.
  for (const Entry& entry : entries_in_document_order(document)) {
    for (std::size_t i = 0; i < kSectionCount; ++i) {
      if (sections[i].name != entry.key) {
        continue;
      }
      if (auto done = sections[i].read(config, *entry.value); !done) {
        return std::unexpected(std::move(done.error()));
      }
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    if (!seen[i] && sections[i].required) {
      // A missing section has no region and no path, so render shows the message alone.
      return std::unexpected(Failure{fmt::format("missing field `{}`", sections[i].name), {}, {}});
    }
  }
  return config;
}

// ---- the report ----

std::string_view source_line(std::string_view text, std::size_t number) {
  // Returns the 1-based line `number` without its LF or a trailing CR. A number past the last line
  // gives an empty view.
  std::size_t start = 0;
  for (std::size_t line = 1; line < number; ++line) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      return {};
    }
    start = newline + 1;
  }
  std::string_view line = text.substr(std::min(start, text.size()));
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

// toml++ counts columns in code points, so the gutter and carets do as well.
std::size_t code_points(std::string_view text) {
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx): 'é=1' is 4 bytes but 3 code
  // points.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string render(std::string_view text, const Failure& failure) {
  const toml::source_position begin = failure.where.begin;
  // With no position there is no source line to show: the message alone, or the message followed
  // by an 'in `path`' line.
  if (begin.line == 0) {
    if (failure.path.empty()) {
      return failure.message;
    }
    return fmt::format("{}\nin `{}`", failure.message, failure.path);
  }
  const toml::source_position end = failure.where.end;
  const std::string_view line = source_line(text, begin.line);
  // Column 0 is treated as 1, so the caret indent below never underflows.
  const std::size_t column = std::max<std::size_t>(begin.column, 1);
  const std::size_t line_length = code_points(line);
  // Code points from the column to the end of the line, or 0 when the column lies past it.
  const std::size_t rest = line_length >= column - 1 ? line_length - (column - 1) : 0;
  std::size_t carets = rest;
  // A region that stays on one line underlines its own width, capped at the rest of the line.
  // Otherwise the rest of the line is underlined. There is always at least one caret.
  if (end.line == begin.line && end.column > begin.column) {
    carets = std::min<std::size_t>(end.column - begin.column, rest);
  }
  carets = std::max<std::size_t>(carets, 1);
  const std::string line_number = std::to_string(begin.line);
  const std::string gutter(line_number.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}", begin.line, column,
                     gutter, line_number, line, gutter, std::string(column - 1, ' '),
                     std::string(carets, '^'), failure.message);
}

// ---- reading ----

std::expected<std::string, int> read_whole_file(const std::string& path) {
  // On failure the raw errno is returned, and load_config turns it into the system's text.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A read cut short by a signal is retried rather than reported.
      if (errno == EINTR) {
        continue;
      }
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) {
      break;
    }
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return contents;
}

// Seconds beyond what the steady clock's duration can hold become its maximum, rather than
// overflowing in the conversion.
std::chrono::steady_clock::duration clamped_seconds(std::uint64_t seconds) {
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (seconds > static_cast<std::uint64_t>(kMaxSeconds)) {
    return Duration::max();
  }
  // The value is at most kMaxSeconds here, so it fits the signed count.
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

}  // namespace

// An IPv6 address is bracketed so that the port's colon stays apart from the colons inside the
// address.
std::string SocketAddress::to_string() const {
  if (is_v6) {
    return fmt::format("[{}]:{}", ip, port);
  }
  return fmt::format("{}:{}", ip, port);
}

// Accepts 'a.b.c.d:port' or '[v6]:port' and stores the address in inet_ntop's spelling, so
// "[0:0::1]:80" keeps "::1".
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const auto refuse = [] { return std::unexpected(std::string(kBadSocketAddress)); };
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The bracket form needs ':' right after ']': '[::1]8080' is refused.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
      return refuse();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.is_v6 = true;
  } else {
    // Without brackets the first colon splits host from port, so an unbracketed IPv6 address
    // yields a host that inet_pton refuses.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      return refuse();
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }

  // Only 1 to 5 ASCII digits pass, so from_chars cannot overflow. A value such as 99999 passes
  // here and is refused just below.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return refuse();
  }
  unsigned port_value = 0;
  std::from_chars(port.data(), port.data() + port.size(), port_value);
  if (port_value > 65535) {
    return refuse();
  }
  address.port = static_cast<std::uint16_t>(port_value);

  // inet_pton takes a C string; an embedded NUL must not cut the host short.
  if (host.find('\0') != std::string_view::npos) {
    return refuse();
  }
  const std::string host_text(host);
  char canonical[INET6_ADDRSTRLEN] = {};
  if (address.is_v6) {
    in6_addr raw{};
    if (::inet_pton(AF_INET6, host_text.c_str(), &raw) != 1 ||
        ::inet_ntop(AF_INET6, &raw, canonical, sizeof canonical) == nullptr) {
      return refuse();
    }
  } else {
    in_addr raw{};
    if (::inet_pton(AF_INET, host_text.c_str(), &raw) != 1 ||
        ::inet_ntop(AF_INET, &raw, canonical, sizeof canonical) == nullptr) {
      return refuse();
    }
  }
  address.ip = canonical;
  return address;
}

std::uint64_t Server::max_upload_bytes() const {
  // Above 17592186044415 MB the product would not fit in 64 bits, so the result saturates at the
  // maximum.
  if (max_upload_mb > std::numeric_limits<std::uint64_t>::max() / kBytesPerMb) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return max_upload_mb * kBytesPerMb;
}

std::string_view Server::external_origin() const {
  std::string_view origin = external_base;
  while (origin.ends_with('/')) {
    origin.remove_suffix(1);
  }
  return origin;
}

// Each of the three durations goes through clamped_seconds, so huge configured values saturate
// instead of overflowing.
std::chrono::steady_clock::duration Sweeper::interval() const {
  return clamped_seconds(interval_seconds);
}

std::chrono::steady_clock::duration Sweeper::max_age() const {
  return clamped_seconds(max_age_seconds);
}

std::chrono::steady_clock::duration Sweeper::start_delay() const {
  return clamped_seconds(start_delay_seconds);
}

// A syntax error is rendered at its region. Any other exception passes its own text. Mapping
// failures are rendered against the same text, so line numbers match the file.
std::expected<Config, std::string> parse_config(std::string_view toml_text) {
  toml::table document;
  try {
    document = toml::parse(toml_text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(render(toml_text, Failure{std::string(error.description()), error.source(), {}}));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  auto config = map_document(document);
  if (!config) {
    return std::unexpected(render(toml_text, config.error()));
  }
  return std::move(*config);
}

// The environment variable is used when it is valid UTF-8, whether or not the file exists.
// Otherwise config.toml beside the executable is used when present, and failing that the bare
// name, resolved against the working directory.
std::string find_config_path() {
  if (const char* value = std::getenv(kConfigEnv); value != nullptr && util::is_valid_utf8(value)) {
    return value;
  }
  if (const auto executable = platform::executable_path()) {
    const std::filesystem::path directory = std::filesystem::path(*executable).parent_path();
    if (!directory.empty()) {
      const std::filesystem::path candidate = directory / kConfigFileName;
      // An error from exists counts as 'not there', and the search moves on.
      std::error_code error;
      // A directory counts too: it is chosen, and reading it then fails with the system's own text.
      if (std::filesystem::exists(candidate, error)) {
        return candidate.string();
      }
    }
  }
  return std::string(kConfigFileName);
}

// Read failures name the path in the outer text. Parse and mapping failures carry 'parsing config
// toml' and the rendered report.
std::expected<Config, ConfigError> load_config() {
  const std::string path = find_config_path();
  const std::string outer = "reading config at " + path;
  auto text = read_whole_file(path);
  if (!text) {
    return std::unexpected(ConfigError{outer, platform::os_error_text(text.error())});
  }
  // Invalid UTF-8 is caught before parsing, so it gets a fixed message instead of a TOML report.
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected(ConfigError{outer, "stream did not contain valid UTF-8"});
  }
  auto config = parse_config(*text);
  if (!config) {
    return std::unexpected(ConfigError{"parsing config toml", std::move(config.error())});
  }
  return std::move(*config);
}

}  // namespace ovaro
