/*
 * Tests the record helpers on `nlohmann::json` values. Typed getters fall back to a default or
 * nullopt when a member has another JSON type or the record is not an object. `append` adds to an
 * array member and reports a fault without changing the record. `record_path` builds a record's
 * file path, and `key_opens` checks an access key.
 */
#include "handlers/record.hpp"

#include <gtest/gtest.h>

namespace ovaro::handlers::record {
namespace {

// A value of another JSON type takes the default; so does everything of a record that is not an
// object.
TEST(Record, ValuesWithDefaults) {
  // `unsigned_at` accepts only non-negative integer numbers, up to `UINT64_MAX`, and rejects the
  // text "90", the float 10.0 and -1. `is_true` holds only for the boolean `true`, not the text
  // "true".
  const auto rec = nlohmann::json::parse(
      R"({"title":"","duration":"90","max":10.0,"neg":-1,"n":50,"big":18446744073709551615,"open":"true","yes":true,"slots":{},"list":[]})");
  EXPECT_EQ(text_or(rec, "title", "Event Poll"), "");
  EXPECT_EQ(text_or(rec, "missing", "Event Poll"), "Event Poll");
  EXPECT_EQ(text_or(rec, "n", "x"), "x");
  EXPECT_EQ(unsigned_at(rec, "duration"), std::nullopt);
  EXPECT_EQ(unsigned_at(rec, "max"), std::nullopt);
  EXPECT_EQ(unsigned_at(rec, "neg"), std::nullopt);
  EXPECT_EQ(unsigned_at(rec, "n"), 50u);
  EXPECT_EQ(unsigned_at(rec, "big"), UINT64_MAX);
  EXPECT_FALSE(is_true(rec, "open"));
  EXPECT_TRUE(is_true(rec, "yes"));
  EXPECT_EQ(array_at(rec, "slots"), nullptr);
  EXPECT_NE(array_at(rec, "list"), nullptr);
  EXPECT_NE(object_at(rec, "slots"), nullptr);
  const auto not_object = nlohmann::json::parse(R"([{"title":"x"}])");
  EXPECT_EQ(text_or(not_object, "title", "d"), "d");
  // Per this example, the path is "~" plus owner, "/private/", folder, "/", name and ".json".
  EXPECT_EQ(record_path("o@e.t", "ovaro-polls", "team/q1"), "~o@e.t/private/ovaro-polls/team/q1.json");
}

// An entry is kept only where the record can hold it; otherwise the record stays as it was.
TEST(Record, AppendKeepsOrRefusesWhole) {
  struct Row {
    const char* record;
    std::optional<AppendFault> fault;
    const char* after;
  };
  // An absent member becomes a one-element array, and an existing array gets the entry at its end.
  // Any other member type gives NotArray, and a record that is not an object gives NotObject; in
  // both cases the dump is unchanged.
  const Row rows[] = {
      {R"({"a":1})", std::nullopt, R"({"a":1,"list":[{"n":1}]})"},
      {R"({"list":[0]})", std::nullopt, R"({"list":[0,{"n":1}]})"},
      {R"({"list":"x"})", AppendFault::NotArray, R"({"list":"x"})"},
      {R"({"list":null})", AppendFault::NotArray, R"({"list":null})"},
      {R"({"list":{}})", AppendFault::NotArray, R"({"list":{}})"},
      {R"([1])", AppendFault::NotObject, R"([1])"},
      {R"("x")", AppendFault::NotObject, R"("x")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record);
    auto rec = nlohmann::json::parse(row.record);
    const auto appended = append(rec, "list", nlohmann::json{{"n", 1}});
    EXPECT_EQ(appended.has_value(), !row.fault.has_value());
    if (row.fault) {
      EXPECT_EQ(appended.error(), *row.fault);
    }
    EXPECT_EQ(rec.dump(), row.after);
  }
}

// A record (or the inbox configuration) opens only to its own non-empty key, compared exactly.
TEST(Record, KeyOpens) {
  struct Row {
    const char* record;
    const char* key;
    bool opens;
  };
  // `accessPwd` must be a non-empty string that equals the key byte for byte. An empty key never
  // opens, even against an empty `accessPwd`.
  const Row rows[] = {
      {R"({"accessPwd":"k1"})", "k1", true},
      {R"({"accessPwd":"k1"})", "K1", false},
      {R"({"accessPwd":"k1"})", "k1 ", false},
      {R"({"accessPwd":"k1"})", "", false},
      {R"({"accessPwd":""})", "", false},
      {R"({})", "", false},
      {R"({"accessPwd":7})", "", false},
      {R"({"accessPwd":null})", "", false},
      {R"(["k1"])", "", false},
      {R"("k1")", "k1", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(key_opens(nlohmann::json::parse(row.record), row.key), row.opens)
        << row.record << " " << row.key;
  }
}

}  // namespace
}  // namespace ovaro::handlers::record
