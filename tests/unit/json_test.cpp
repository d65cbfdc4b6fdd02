#include "util/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ovaro::util {
namespace {

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += part;
  }
  return out;
}

TEST(Json, ParsesExactlyOneValue) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"object", R"({"a":1})", true},
      {"array with white space", " [1, 2] \n", true},
      {"scalar", "\"x\"", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"trailing value", "{} {}", false},
      {"trailing garbage", "{}x", false},
      {"invalid UTF-8 in a string", "\"\xFF\"", false},
      {"comment", "{} // no", false},
      {"empty", "", false},
      // A raw NUL is no JSON text anywhere; the reader must not take it for the end.
      {"NUL after the value", std::string(R"({"email":"a@b","votes":{}})") + '\0', false},
      {"NUL and bytes after the value", std::string("{}\0\xFF tail", 9), false},
      {"NUL before the value", std::string("\0{}", 3), false},
      {"NUL inside a string", std::string("\"a\0b\"", 5), false},
      {"escaped NUL in a string", R"("a\u0000b")", true},
      {"deep but allowed", std::string(128, '[') + std::string(128, ']'), true},
      {"too deep", std::string(129, '[') + std::string(129, ']'), false},
      {"objects and arrays deep but allowed", repeat(R"({"a":[)", 64) + repeat("]}", 64), true},
      {"objects and arrays too deep", repeat(R"({"a":[)", 64) + "{}" + repeat("]}", 64), false},
      // Each closed container gives its level back.
      {"many siblings at the deepest level",
       std::string(127, '[') + repeat("[],", 300) + "{}" + std::string(127, ']'), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_json(row.text).has_value(), row.ok);
  }
  EXPECT_EQ(parse_json(std::string(100000, '[')).error().kind, JsonError::Kind::TooDeep);
}

TEST(Json, LastDuplicateWinsAndTopKeysAreObserved) {
  std::vector<std::string> keys;
  const auto v = parse_json(R"({"b":1,"a":{"x":0},"b":2})", [&](const std::string& k) { keys.push_back(k); });
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["b"], 2);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
}

// Only the members of the outermost object are reported, whatever the nesting around the others.
TEST(Json, TopKeysAreTheOutermostObjectsOnly) {
  struct Row {
    const char* text;
    std::vector<std::string> keys;
  };
  const Row rows[] = {
      {R"({"a":{"x":{"y":1}},"b":[{"z":2}],"c":3})", {"a", "b", "c"}},
      {R"([{"a":1},{"b":2}])", {}},
      {R"({"":1,"a\"b":[],"a":{}})", {"", "a\"b", "a"}},
      {R"("text")", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<std::string> keys;
    EXPECT_TRUE(parse_json(row.text, [&](const std::string& k) { keys.push_back(k); }).has_value());
    EXPECT_EQ(keys, row.keys);
  }
}

// Rewritten records: compact, keys in byte order, only the escapes JSON needs, numbers kept.
TEST(Json, CompactTextInByteOrder) {
  const auto v = parse_json(
      "{\"title\":\"R\u00E9union \\u2028 </x>\",\"accessPwd\":\"k\",\"Z\":[1.5,-2,18446744073709551615,10.0],"
      "\"c\":\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\/\"}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json_to_string(*v),
            "{\"Z\":[1.5,-2,18446744073709551615,10.0],\"accessPwd\":\"k\",\"c\":"
            "\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\/\","
            "\"title\":\"R\u00E9union \u2028 </x>\"}");
}

// A rewrite gives every number back with its value: what a double carries in its shortest form is
// written that way, anything else as the text it was read from.
TEST(Json, NumbersKeepTheirValueOnARewrite) {
  struct Row {
    const char* text;
    const char* written;
    bool kept_as_text;
  };
  const Row rows[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890", true},
      {"18446744073709551616", "18446744073709551616", true},
      {"-9223372036854775809", "-9223372036854775809", true},
      {"3.141592653589793238462643", "3.141592653589793238462643", true},
      {"1e-400", "1e-400", true},
      {"100000000000000000000000.5", "100000000000000000000000.5", true},
      {"18446744073709551615", "18446744073709551615", false},
      {"-9223372036854775808", "-9223372036854775808", false},
      {"0.1", "0.1", false},
      {"1E2", "100.0", false},
      {"1.50", "1.5", false},
      {"-0.0", "-0.0", false},
      {"0e999999999999999999999", "0.0", false},
      {"2.5e-324", "2.5e-324", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto v = parse_json(std::string("{\"b\":[") + row.text + "],\"a\":" + row.text + "}");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(raw_number((*v)["a"]) != nullptr, row.kept_as_text);
    EXPECT_EQ(json_to_string(*v), std::string("{\"a\":") + row.written + ",\"b\":[" + row.written + "]}");
  }
  // Too large for any double: not a value this process can hold, refused as before.
  EXPECT_FALSE(parse_json("1e400").has_value());
}

// Guests grow a record one member at a time and every request reads it whole, so reading must
// stay linear in the number of members: four times the members, near four times the time.
TEST(Json, ReadingTimeGrowsLinearlyWithTheMembers) {
  struct Row {
    const char* name;
    const char* open;
    const char* member;  // {0} is the member's number
    const char* close;
    int members;  // the smaller record; the larger holds four times as many
  };
  const Row rows[] = {
      {"array of responses", R"({"title":"Party","responses":[)",
       R"({{"email":"guest{0}@example.com","status":"yes","at":"2026-03-02T10:00:00Z"}})", "]}", 25'000},
      {"object of votes", R"({"title":"Poll","votes":{)",
       R"("guest{0}@example.com":{{"slot":[1,2],"at":"x"}})", "}}", 5'000},
  };
  const auto record = [](const Row& row, int members) {
    std::string text = row.open;
    for (int i = 0; i < members; ++i) {
      if (i > 0) {
        text += ',';
      }
      text += fmt::format(fmt::runtime(row.member), i);
    }
    return text + row.close;
  };
  // The least of a few runs: other work on the machine only ever adds time.
  const auto best_seconds = [](const std::string& text, int runs) {
    double best = 1e9;
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      const auto parsed = parse_json(text);
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(parsed.has_value());
      best = std::min(best, spent.count());
    }
    return best;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const double small = best_seconds(record(row, row.members), 7);
    const double large = best_seconds(record(row, 4 * row.members), 5);
    EXPECT_LT(large / small, 8.0) << row.members << " members: " << small
                                  << " s, four times as many: " << large << " s";
  }
}

}  // namespace
}  // namespace ovaro::util
