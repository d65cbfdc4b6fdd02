/*
 * Tests loading the gateway's TOML configuration. parse_config maps a document onto Config and
 * applies defaults for optional keys and sections. Each failure is reported as a position header,
 * a source excerpt with carets and a one-line message, or as the bare message when there is no
 * position. Further tests cover socket address parsing, saturating size and duration conversions,
 * and UTF-8 checking. Last, they check how find_config_path and load_config choose a file: the
 * OVARO_GATEWAY_CONFIG variable first, then beside the executable, then the working directory.
 * Most documents are variants of kBase made with edited().
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "util/utf8.hpp"

namespace ovaro {
namespace {

// A complete, valid file; the failure cases edit it, so its line numbers matter.
constexpr std::string_view kBase =
    "[server]\n"                                     // 1
    "bind = \"127.0.0.1:8080\"\n"                    // 2
    "max_upload_mb = 100\n"                          // 3
    "max_folder_mb = 2000\n"                         // 4
    "request_timeout_seconds = 30\n"                 // 5
    "body_receive_timeout_seconds = 60\n"            // 6
    "[cgp]\n"                                        // 7
    "base_url = \"http://mail.example.org:8100\"\n"  // 8
    "username = \"gateway\"\n"                       // 9
    "password = \"s3cret\"\n"                        // 10
    "[policy]\n"                                     // 11
    "upload_denylist = [\"exe\", \"bat\"]\n"         // 12
    "collision = \"rename\"\n"                       // 13
    "[rate_limit]\n"                                 // 14
    "per_ip_per_minute = 60\n"                       // 15
    "per_ip_per_day = 5000\n"                        // 16
    "global_per_minute = 600\n"                      // 17
    "[logging]\n"                                    // 18
    "dir = \"logs\"\n"                               // 19
    "level = \"info\"\n";                            // 20

// Matches the last three lines of kBase character for character, so an edit can drop the whole
// logging section.
constexpr std::string_view kLoggingSection = "[logging]\ndir = \"logs\"\nlevel = \"info\"\n";

// kBase with each `from` replaced once by `to`; an empty `from` prepends `to`.
std::string edited(std::vector<std::pair<std::string_view, std::string_view>> edits) {
  // Edits apply in sequence to the text changed so far. A prepended line becomes the document's
  // first line and shifts every reported position below it.
  std::string doc(kBase);
  for (const auto& [from, to] : edits) {
    if (from.empty()) {
      doc.insert(0, to);
      continue;
    }
    // Only the first occurrence is replaced.
    const auto at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    doc.replace(at, from.size(), to);
  }
  return doc;
}

std::string first_line(const std::string& text) {
  // With no newline, find gives npos and substr keeps the whole text.
  return text.substr(0, text.find('\n'));
}
std::string last_line(const std::string& text) {
  // With no newline, rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  return text.substr(text.rfind('\n') + 1);
}

// Unknown keys are skipped at every level: top-level dates, a key differing only in case ("Bind"),
// nested inline tables and arrays of tables. The largest signed 64-bit integer is accepted for a
// u64 field.
TEST(ParseConfig, ReadsEveryKeyAndIgnoresUnknownOnes) {
  const std::string doc =
      "top_unknown = 1979-05-27T07:32:00Z\n"
      "[server]\n"
      "bind = \"[0:0::1]:443\"\n"
      "max_upload_mb = 9223372036854775807\n"
      "max_folder_mb = 0\n"
      "request_timeout_seconds = 30\n"
      "body_receive_timeout_seconds = 60\n"
      "external_base = \"https://gw.example.org/\"\n"
      "vadodazor_url = \"https://edit.example.org\"\n"
      "logo_url = \"https://gw.example.org/logo.png\"\n"
      "guest_email_domain = \"guests.example.org\"\n"
      "Bind = 5\n"
      "extra = { deep = [1, \"two\", { three = 3.0 }] }\n"
      "[cgp]\n"
      "base_url = \"http://mail:8100\"\n"
      "username = \"gw\"\n"
      "password = \"pa\\\"ss\"\n"
      "xlimss_version = \"6.2\"\n"
      "[policy]\n"
      "upload_denylist = [\"exe\", \"bat\", \"exe\"]\n"
      "collision = \"reject\"\n"
      "[rate_limit]\n"
      "per_ip_per_minute = 0\n"
      "per_ip_per_day = 4294967295\n"
      "global_per_minute = 600\n"
      "[logging]\n"
      "dir = \"/var/log/gw\"\n"
      "level = \"info,ovaro=debug\"\n"
      "[unsub]\n"
      "hmac_secret = \"k\"\n"
      "allowed_domains = [\"lists.example.org\"]\n"
      "[sweeper]\n"
      "enabled = false\n"
      "interval_seconds = 10\n"
      "max_age_seconds = 20\n"
      "state_path = \"/srv/state.txt\"\n"
      "start_delay_seconds = 0\n"
      "[[unknown_tables]]\n"
      "x = 1\n";
  const auto config = parse_config(doc);
  // ASSERT stops the test on failure, so the dereferences below never touch an error value.
  ASSERT_TRUE(config.has_value()) << config.error();
  const Server& server = config->server;
  // The address is printed in canonical form: zero groups are compressed and brackets are kept.
  EXPECT_EQ(server.bind.to_string(), "[::1]:443");
  EXPECT_EQ(server.max_upload_mb, 9223372036854775807u);
  EXPECT_EQ(server.max_folder_mb, 0u);
  EXPECT_EQ(server.request_timeout_seconds, 30u);
  EXPECT_EQ(server.body_receive_timeout_seconds, 60u);
  EXPECT_EQ(server.external_base, "https://gw.example.org/");
  EXPECT_EQ(server.vadodazor_url, "https://edit.example.org");
  EXPECT_EQ(server.logo_url, "https://gw.example.org/logo.png");
  EXPECT_EQ(server.guest_email_domain, "guests.example.org");
  EXPECT_EQ(config->cgp.base_url, "http://mail:8100");
  EXPECT_EQ(config->cgp.username, "gw");
  EXPECT_EQ(config->cgp.password, "pa\"ss");
  EXPECT_EQ(config->cgp.xlimss_version, "6.2");
  // Duplicates are kept, in file order.
  EXPECT_EQ(config->policy.upload_denylist, (std::vector<std::string>{"exe", "bat", "exe"}));
  EXPECT_EQ(config->policy.collision, CollisionPolicy::Reject);
  EXPECT_EQ(config->rate_limit.per_ip_per_minute, 0u);
  EXPECT_EQ(config->rate_limit.per_ip_per_day, 4294967295u);
  EXPECT_EQ(config->rate_limit.global_per_minute, 600u);
  EXPECT_EQ(config->logging.dir, "/var/log/gw");
  EXPECT_EQ(config->logging.level, "info,ovaro=debug");
  EXPECT_EQ(config->unsub.hmac_secret, "k");
  EXPECT_EQ(config->unsub.allowed_domains, (std::vector<std::string>{"lists.example.org"}));
  EXPECT_FALSE(config->sweeper.enabled);
  EXPECT_EQ(config->sweeper.interval_seconds, 10u);
  EXPECT_EQ(config->sweeper.max_age_seconds, 20u);
  EXPECT_EQ(config->sweeper.state_path, "/srv/state.txt");
  EXPECT_EQ(config->sweeper.start_delay_seconds, 0u);
}

// The required sections come from kBase, and every optional key must take its default. An optional
// section may be absent, empty, an inline table, or an array filled positionally in field order.
// Thus [false] sets only enabled, and ["key"] sets only hmac_secret, the first field of unsub.
TEST(ParseConfig, OptionalKeysAndSectionsTakeDefaults) {
  struct Case {
    const char* label;
    std::string doc;
    bool enabled;
    std::string hmac_secret;
    std::vector<std::string> allowed_domains;
  };
  const std::vector<Case> cases = {
      {"both sections absent", std::string(kBase), true, "", {}},
      {"both sections empty", std::string(kBase) + "[unsub]\n[sweeper]\n", true, "", {}},
      {"sweeper only disabled", std::string(kBase) + "[sweeper]\nenabled = false\n", false, "", {}},
      {"sweeper as an array holding only false", edited({{"", "sweeper = [false]\n"}}), false, "", {}},
      {"unsub as an empty array", edited({{"", "unsub = []\n"}}), true, "", {}},
      {"unsub as an inline table",
       edited({{"", "unsub = { allowed_domains = [\"a.org\", \"b.org\"] }\n"}}),
       true,
       "",
       {"a.org", "b.org"}},
      {"unsub as a short array", edited({{"", "unsub = [\"key\"]\n"}}), true, "key", {}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags every failure in this iteration with the case label.
    SCOPED_TRACE(c.label);
    const auto config = parse_config(c.doc);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->server.external_base, "");
    EXPECT_EQ(config->server.vadodazor_url, "");
    EXPECT_EQ(config->server.logo_url, "");
    EXPECT_EQ(config->server.guest_email_domain, "");
    EXPECT_EQ(config->cgp.xlimss_version, "6.1");
    EXPECT_EQ(config->sweeper.enabled, c.enabled);
    EXPECT_EQ(config->sweeper.interval_seconds, 900u);
    EXPECT_EQ(config->sweeper.max_age_seconds, 3600u);
    EXPECT_EQ(config->sweeper.state_path, "state/tracked-folders.txt");
    EXPECT_EQ(config->sweeper.start_delay_seconds, 30u);
    EXPECT_EQ(config->unsub.hmac_secret, c.hmac_secret);
    EXPECT_EQ(config->unsub.allowed_domains, c.allowed_domains);
  }
}

TEST(ParseConfig, SectionsWrittenAsArraysFillKeysInRecordOrder) {
  // The array forms fill fields positionally, and elements past the field count are never read.
  // The table sections are removed so the same keys are not defined twice.
  const std::string doc = edited({
      {"", "rate_limit = [1, 2, 3, \"beyond the record, not looked at\"]\nlogging = [\"d\", \"warn\"]\n"},
      {"[rate_limit]\nper_ip_per_minute = 60\nper_ip_per_day = 5000\nglobal_per_minute = 600\n", ""},
      {kLoggingSection, ""},
  });
  const auto config = parse_config(doc);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->rate_limit.per_ip_per_minute, 1u);
  EXPECT_EQ(config->rate_limit.per_ip_per_day, 2u);
  EXPECT_EQ(config->rate_limit.global_per_minute, 3u);
  EXPECT_EQ(config->logging.dir, "d");
  EXPECT_EQ(config->logging.level, "warn");
}

// Each case: the document, where the report points ("line L, column C"; empty when it carries no
// position) and its message.
TEST(ParseConfig, MappingFailuresAreReportedInDocumentOrder) {
  // An empty `at` means the report is expected to be the bare message, with no header or excerpt.
  struct Case {
    const char* label;
    std::string doc;
    std::string at;
    std::string message;
  };
  const std::string bind_line = "bind = \"127.0.0.1:8080\"";
  // Only the first problem is reported. Value conversion failures are ordered by position in the
  // document and come before any missing key or section, even when the missing section is earlier
  // in record order. A missing key points at its section header, or at the inline table's opening
  // brace. Missing sections carry no position. Dates are described as maps.
  const std::vector<Case> cases = {
      // Missing sections and keys.
      {"only a server section", std::string(kBase.substr(0, kBase.find("[cgp]"))), "", "missing field `cgp`"},
      {"capitalised section name", edited({{"[server]", "[Server]"}}), "", "missing field `server`"},
      {"absent sections settled in record order",
       edited({{"[policy]\nupload_denylist = [\"exe\", \"bat\"]\ncollision = \"rename\"\n", ""},
               {kLoggingSection, ""}}),
       "", "missing field `policy`"},
      {"first missing key in record order", edited({{"username = \"gateway\"\npassword = \"s3cret\"\n", ""}}),
       "line 7, column 1", "missing field `username`"},
      {"missing key in an inline table",
       edited({{"[cgp]", "[old_cgp]"}, {"", "cgp = { base_url = \"x\", password = \"p\" }\n"}}),
       "line 1, column 7", "missing field `username`"},
      {"conversion failure before a missing key",
       edited({{"username = \"gateway\"\npassword = \"s3cret\"", "password = 1"}}), "line 9, column 12",
       "invalid type: integer `1`, expected a string"},
      {"failing section before a missing section",
       edited({{"[server]", "[Server]"}, {"username = \"gateway\"", "username = 42"}}), "line 9, column 12",
       "invalid type: integer `42`, expected a string"},
      {"document order across sections",
       edited({{bind_line, "bind = 8080"}, {"username = \"gateway\"", "username = 42"}}), "line 2, column 8",
       "invalid type: integer `8080`, expected socket address"},
      {"document order within a section",
       edited({{bind_line + "\nmax_upload_mb = 100", "max_upload_mb = -1\nbind = 8080"}}),
       "line 2, column 17", "invalid value: integer `-1`, expected u64"},
      // Values of the wrong kind or range.
      {"bind host name", edited({{bind_line, "bind = \"localhost:8080\""}}), "line 2, column 8",
       "invalid socket address syntax"},
      {"bind IPv6 without brackets", edited({{bind_line, "bind = \"::1:8080\""}}), "line 2, column 8",
       "invalid socket address syntax"},
      {"u64 negative", edited({{"max_upload_mb = 100", "max_upload_mb = -1"}}), "line 3, column 17",
       "invalid value: integer `-1`, expected u64"},
      {"u64 floating point", edited({{"max_folder_mb = 2000", "max_folder_mb = 1.0"}}), "line 4, column 17",
       "invalid type: floating point `1.0`, expected u64"},
      {"u32 above range", edited({{"per_ip_per_day = 5000", "per_ip_per_day = 4294967296"}}),
       "line 16, column 18", "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", edited({{"per_ip_per_minute = 60", "per_ip_per_minute = -1"}}), "line 15, column 21",
       "invalid value: integer `-1`, expected u32"},
      {"text given a boolean", edited({{"level = \"info\"", "level = true"}}), "line 20, column 9",
       "invalid type: boolean `true`, expected a string"},
      {"text given an array", edited({{"dir = \"logs\"", "dir = [\"logs\"]"}}), "line 19, column 7",
       "invalid type: sequence, expected a string"},
      {"text given a table", edited({{"password = \"s3cret\"", "password = { a = 1 }"}}),
       "line 10, column 12", "invalid type: map, expected a string"},
      {"text given a date",
       edited({{"password = \"s3cret\"", "password = \"s3cret\"\nxlimss_version = 1979-05-27"}}),
       "line 11, column 18", "invalid type: map, expected a string"},
      {"denylist as one string",
       edited({{"upload_denylist = [\"exe\", \"bat\"]", "upload_denylist = \"exe\""}}), "line 12, column 19",
       "invalid type: string \"exe\", expected a sequence"},
      {"denylist element not a string",
       edited({{"upload_denylist = [\"exe\", \"bat\"]", "upload_denylist = [\"exe\", 3]"}}),
       "line 12, column 27", "invalid type: integer `3`, expected a string"},
      {"collision capitalised", edited({{"collision = \"rename\"", "collision = \"Rename\""}}),
       "line 13, column 13", "unknown variant `Rename`, expected `reject` or `rename`"},
      {"collision integer", edited({{"collision = \"rename\"", "collision = 1"}}), "line 13, column 13",
       "wanted string or table"},
      {"collision array", edited({{"collision = \"rename\"", "collision = [\"rename\"]"}}),
       "line 13, column 13", "wanted string or table"},
      {"collision table", edited({{"collision = \"rename\"", "collision = { rename = {} }"}}),
       "line 13, column 13", "invalid type: map, expected the string `reject` or `rename`"},
      {"boolean given a string", std::string(kBase) + "[sweeper]\nenabled = \"yes\"\n", "line 22, column 11",
       "invalid type: string \"yes\", expected a boolean"},
      // Sections of the wrong kind.
      {"section as a string", edited({{"[server]", "[old_server]"}, {"", "server = \"a\\tb\"\n"}}),
       "line 1, column 10", "invalid type: string \"a\\tb\", expected struct Server"},
      {"optional section as an integer", edited({{"", "sweeper = 5\n"}}), "line 1, column 11",
       "invalid type: integer `5`, expected struct Sweeper"},
      {"required section as a short array", edited({{kLoggingSection, ""}, {"", "logging = [\"logs\"]\n"}}),
       "line 1, column 11", "invalid length 1, expected struct Logging with 2 elements"},
      {"required section as an empty array",
       edited({{"[rate_limit]", "[old_rate_limit]"}, {"", "rate_limit = []\n"}}), "line 1, column 14",
       "invalid length 0, expected struct RateLimit with 3 elements"},
      {"array element of the wrong kind", edited({{kLoggingSection, ""}, {"", "logging = [1, \"info\"]\n"}}),
       "line 1, column 12", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto config = parse_config(c.doc);
    ASSERT_FALSE(config.has_value());
    // Only the header line and the message line are compared here; the excerpt between them is
    // checked in ReportLayout.
    if (c.at.empty()) {
      EXPECT_EQ(config.error(), c.message);
    } else {
      EXPECT_EQ(first_line(config.error()), "TOML parse error at " + c.at);
      EXPECT_EQ(last_line(config.error()), c.message);
    }
  }
}

TEST(ParseConfig, DescribesTheOffendingValue) {
  struct Case {
    const char* toml_value;
    const char* description;
  };
  const Case cases[] = {
      {"1.0", "floating point `1.0`"},
      {"-2.5", "floating point `-2.5`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1.5e-7", "floating point `0.00000015`"},
      {"-0.0", "floating point `-0.0`"},
      {"nan", "floating point `NaN`"},
      {"-inf", "floating point `-inf`"},
      {"false", "boolean `false`"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`"},
      {"1979-05-27T07:32:00Z", "map"},
      {"07:32:00", "map"},
      {"[]", "sequence"},
      {"{}", "map"},
      {R"("plain é")", R"(string "plain é")"},
      {R"("q\"b\\n\nt\tr\r0\u0000e\u001bd\u007fc\u0085'")",
       R"(string "q\"b\\n\nt\tr\r0\0e\u{1b}d\u{7f}c\u{85}'")"},
      {R"('lit\eral')", R"(string "lit\\eral")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml_value);
    const auto config = parse_config(
        edited({{"per_ip_per_minute = 60", std::string("per_ip_per_minute = ") + c.toml_value}}));
    ASSERT_FALSE(config.has_value());
    const std::string message = last_line(config.error());
    // An integer of the right kind but out of range is an "invalid value"; any other kind is an
    // "invalid type". Hence the two expected forms.
    if (std::string_view(c.description).starts_with("invalid value")) {
      EXPECT_EQ(message, std::string(c.description) + ", expected u32");
    } else {
      EXPECT_EQ(message, std::string("invalid type: ") + c.description + ", expected u32");
    }
  }
}

TEST(ParseConfig, ReportLayout) {
  struct Case {
    const char* label;
    std::string doc;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"value on line 3", "[server]\n# listener\nbind = 8080\n",
       "TOML parse error at line 3, column 8\n"
       "  |\n"
       "3 | bind = 8080\n"
       "  |        ^^^^\n"
       "invalid type: integer `8080`, expected socket address"},
      {"two-digit line number, CRLF line ends",
       std::string(kBase.substr(0, kBase.find("[rate_limit]"))) +
           "[rate_limit]\r\nper_ip_per_minute = 60\r\nper_ip_per_day = 4294967296\r\n",
       "TOML parse error at line 16, column 18\n"
       "   |\n"
       "16 | per_ip_per_day = 4294967296\n"
       "   |                  ^^^^^^^^^^\n"
       "invalid value: integer `4294967296`, expected u32"},
      {"missing key points at the section header", edited({{"username = \"gateway\"\n", ""}}),
       "TOML parse error at line 7, column 1\n"
       "  |\n"
       "7 | [cgp]\n"
       "  | ^^^^^\n"
       "missing field `username`"},
      {"columns counted in characters", edited({{"", "sweeper = { \"é\" = \"ü\", enabled = 1 }\n"}}),
       "TOML parse error at line 1, column 34\n"
       "  |\n"
       "1 | sweeper = { \"é\" = \"ü\", enabled = 1 }\n"
       "  |                                  ^\n"
       "invalid type: integer `1`, expected a boolean"},
      {"array spanning lines: carets end with the line",
       edited({{kLoggingSection, ""}, {"", "logging = [\n  \"logs\",\n]\n"}}),
       "TOML parse error at line 1, column 11\n"
       "  |\n"
       "1 | logging = [\n"
       "  |           ^\n"
       "invalid length 1, expected struct Logging with 2 elements"},
      {"missing section carries no position", edited({{"[server]", "[Server]"}}), "missing field `server`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto config = parse_config(c.doc);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.report);
  }
}

// Syntax errors keep the reader's own wording; the position and layout are ours.
TEST(ParseConfig, SyntaxErrorsPointAtTheReadersPosition) {
  // The column counts characters: in a = "ééé" x, the x is the 11th character even though each é
  // takes two bytes.
  struct Case {
    const char* label;
    std::string doc;
    std::string report_head;
  };
  const std::vector<Case> cases = {
      {"text after a value", "a = \"ééé\" x\n",
       "TOML parse error at line 1, column 11\n"
       "  |\n"
       "1 | a = \"ééé\" x\n"
       "  |           ^\n"},
      {"key defined twice", edited({{"max_folder_mb = 2000", "max_folder_mb = 2000\nmax_upload_mb = 1"}}),
       "TOML parse error at line 5, column 17\n"
       "  |\n"
       "5 | max_upload_mb = 1\n"
       "  |                 ^\n"},
      {"end of file inside a value", "a = [1,",
       "TOML parse error at line 1, column 8\n"
       "  |\n"
       "1 | a = [1,\n"
       "  |        ^\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto config = parse_config(c.doc);
    ASSERT_FALSE(config.has_value());
    // After the expected header, the report must hold a non-empty message with no further newline,
    // so the reader's message is exactly one line.
    ASSERT_TRUE(config.error().starts_with(c.report_head)) << config.error();
    EXPECT_FALSE(config.error().substr(c.report_head.size()).empty());
    EXPECT_EQ(config.error().find('\n', c.report_head.size()), std::string::npos);
  }
}

// Only dotted-quad IPv4 with four decimal parts and no leading zeros is accepted, with an unsigned
// decimal port from 0 to 65535 and no surrounding spaces. IPv6 must be bracketed, with no zone and
// no bare IPv4. The canonical form lowercases and compresses zero groups but keeps a mapped IPv4
// tail dotted.
TEST(SocketAddress, ParsesDottedIPv4AndBracketedIPv6Only) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;  // nullopt: refused
    bool is_v6 = false;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:80", "[::1]:80", true},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443", true},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1", true},
      {"localhost:8080", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:123456", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"127.1:80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[fe80::1%1]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parse_socket_address(c.text);
    // Every refused text shares this single message.
    if (!c.canonical) {
      ASSERT_FALSE(address.has_value());
      EXPECT_EQ(address.error(), "invalid socket address syntax");
      continue;
    }
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->to_string(), *c.canonical);
    EXPECT_EQ(address->is_v6, c.is_v6);
  }
}

TEST(Server, MaxUploadBytesSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The result is megabytes times 1048576, saturating at the u64 maximum. kMax / 1048576 is
  // 17592186044415; times 1048576 it gives 18446744073708503040, which still fits. One more
  // megabyte overflows, so the result is clamped to kMax.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},
      {1, 1048576},
      {kMax / 1048576, (kMax / 1048576) * 1048576},
      {kMax / 1048576 + 1, kMax},
      {9223372036854775807u, kMax},
  };
  for (const auto& [mb, bytes] : cases) {
    SCOPED_TRACE(mb);
    Server server;
    server.max_upload_mb = mb;
    EXPECT_EQ(server.max_upload_bytes(), bytes);
  }
}

TEST(Sweeper, DurationsClampToTheSteadyClock) {
  using Duration = std::chrono::steady_clock::duration;
  // Truncating Duration::max() to whole seconds gives the largest count that still fits.
  // max_seconds + 1 must therefore clamp to Duration::max().
  const auto max_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  const std::pair<std::uint64_t, Duration> cases[] = {
      {900, std::chrono::seconds(900)},
      {0, Duration::zero()},
      {max_seconds, std::chrono::seconds(max_seconds)},
      {max_seconds + 1, Duration::max()},
      {std::numeric_limits<std::uint64_t>::max(), Duration::max()},
  };
  for (const auto& [seconds, expected] : cases) {
    SCOPED_TRACE(seconds);
    // All three durations use the same conversion, so each is checked against the same expected
    // value.
    Sweeper sweeper;
    sweeper.interval_seconds = seconds;
    sweeper.max_age_seconds = seconds;
    sweeper.start_delay_seconds = seconds;
    EXPECT_EQ(sweeper.interval(), expected);
    EXPECT_EQ(sweeper.max_age(), expected);
    EXPECT_EQ(sweeper.start_delay(), expected);
  }
}

TEST(Utf8, StrictValidation) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", true},  // é — 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC3", false},                                 // cut short
      {"\xC0\xAF", false},                             // overlong
      {"\xE0\x80\xAF", false},                         // overlong
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\x80", false},                                 // stray continuation
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) {
    // PrintToString shows the raw bytes escaped, so an invalid case is readable in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(util::is_valid_utf8(text), valid);
  }
}

// Sets or removes an environment variable for one scope.
class ScopedEnv {
 public:
  // Records any existing value before changing it; a null value removes the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the recorded value, or removes the variable if it was unset before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so the restore runs exactly once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; string literals do.
  const char* name_;
  // nullopt means the variable did not exist when the scope began.
  std::optional<std::string> old_;
};

class LoadConfigTest : public testing::Test {
 protected:
  // The directory name includes the process id and the test name, and any leftover copy is removed
  // first. A crashed earlier run therefore cannot leak files into this test.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, std::string_view contents) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned. Binary mode writes the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::filesystem::path dir_;
};

// find_config_path returns the variable's value verbatim, even with trailing spaces or when empty.
// Read failures set outer to "reading config at <path>" and inner to the OS error text. Contents
// that are not UTF-8 are refused before parsing, and parse failures set outer to "parsing config
// toml".
TEST_F(LoadConfigTest, ReadsTheNamedFileOrReportsWhy) {
  struct Case {
    const char* label;
    std::string path;
    std::optional<ConfigError> error;  // nullopt: loads
  };
  const std::string good = write("good.toml", kBase);
  // The byte after "caf" is not valid UTF-8 on its own, so the read fails before any TOML is
  // looked at.
  const std::string latin1 = write("latin1.toml", "[server]\nlogo_url = \"caf\xE9\"\n");
  const std::string broken = write("broken.toml", "[server\n");
  const std::string absent = (dir_ / "absent.toml").string();
  const std::string directory = (dir_ / "config.toml").string();
  std::filesystem::create_directory(directory);
  const std::vector<Case> cases = {
      {"valid file", good, std::nullopt},
      {"path with spaces kept as given", good + "  ",
       ConfigError{"reading config at " + good + "  ", platform::os_error_text(ENOENT)}},
      {"absent file", absent,
       ConfigError{"reading config at " + absent, "No such file or directory (os error 2)"}},
      {"empty value", "", ConfigError{"reading config at ", "No such file or directory (os error 2)"}},
      {"a directory", directory,
       ConfigError{"reading config at " + directory, "Is a directory (os error 21)"}},
      {"not UTF-8", latin1, ConfigError{"reading config at " + latin1, "stream did not contain valid UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh ScopedEnv per iteration restores the variable when the loop body ends.
    ScopedEnv env("OVARO_GATEWAY_CONFIG", c.path.c_str());
    EXPECT_EQ(find_config_path(), c.path);
    const auto config = load_config();
    if (!c.error) {
      ASSERT_TRUE(config.has_value()) << config.error().outer << ": " << config.error().inner;
      // The "info" level confirms that kBase itself was loaded.
      EXPECT_EQ(config->logging.level, "info");
      continue;
    }
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().outer, c.error->outer);
    EXPECT_EQ(config.error().inner, c.error->inner);
  }

  ScopedEnv env("OVARO_GATEWAY_CONFIG", broken.c_str());
  const auto config = load_config();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().outer, "parsing config toml");
  EXPECT_TRUE(config.error().inner.starts_with("TOML parse error at line 1, column "))
      << config.error().inner;
}

// The checks that depend on what lies beside the test executable stay in one test, so that no
// other test of this file sees the entry made there.
TEST_F(LoadConfigTest, WithoutTheVariableLooksBesideTheExecutableThenInTheWorkingDirectory) {
  const auto executable = platform::executable_path();
  ASSERT_TRUE(executable.has_value());
  const std::filesystem::path beside = std::filesystem::path(*executable).parent_path() / "config.toml";
  // Anything already beside the executable would be chosen before the working directory and spoil
  // every check below.
  ASSERT_FALSE(std::filesystem::exists(beside)) << "leftover " << beside;
  write("config.toml", kBase);

  const std::filesystem::path old_cwd = std::filesystem::current_path();
  // Moving into dir_ makes the relative "config.toml" resolve to the file just written.
  std::filesystem::current_path(dir_);
  {
    ScopedEnv unset("OVARO_GATEWAY_CONFIG", nullptr);
    // With no variable and nothing beside the executable, the relative working-directory name is
    // returned.
    EXPECT_EQ(find_config_path(), "config.toml");
    const auto config = load_config();
    EXPECT_TRUE(config.has_value());
  }
  {
    // A value that is not valid UTF-8 counts as not set.
    ScopedEnv bad("OVARO_GATEWAY_CONFIG", "/tmp/\xFF.toml");
    EXPECT_EQ(find_config_path(), "config.toml");
  }
  {
    // A directory beside the executable is chosen, and reading it fails.
    ScopedEnv unset("OVARO_GATEWAY_CONFIG", nullptr);
    // A directory beside the executable is chosen over the file in the working directory.
    std::filesystem::create_directory(beside);
    const std::string chosen = find_config_path();
    const auto config = load_config();
    // The directory is removed before the ASSERT below, so an early return cannot leave it behind
    // for later runs.
    std::filesystem::remove(beside);
    EXPECT_EQ(chosen, beside.string());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().outer, "reading config at " + beside.string());
    EXPECT_EQ(config.error().inner, "Is a directory (os error 21)");
  }
  // Restores the directory that was current before the test.
  std::filesystem::current_path(old_cwd);
}

}  // namespace
}  // namespace ovaro
