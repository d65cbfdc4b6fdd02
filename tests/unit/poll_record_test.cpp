/*
 * Tests for the helpers that read and change a poll record held as JSON. They cover merging a
 * visitor's votes into their participant entry, finding slots and participants, labelling a vote,
 * counting and adding participants, building a guest address and matching a typed resolution code.
 * Records and arrays are built by hand with non-object entries mixed in, and the helpers pass over
 * those entries.
 */
#include "handlers/poll_record.hpp"

#include <gtest/gtest.h>

namespace ovaro::handlers::poll {
namespace {

using nlohmann::json;

// apply_vote finds the first participant whose email equals the given one exactly, marks it
// responded, and writes each given vote over the same slot, keeping the rest; votes that are not
// an object stay untouched. With no match it appends a new optional participant flagged
// recoverInserted. If participants is not an array, it leaves the record as it was and returns
// NoParticipants.
TEST(PollRecord, ApplyVote) {
  struct Row {
    const char* name;
    const char* record;
    const char* email;
    http::TextMap votes;
    VoteOutcome outcome;
    const char* after;
  };
  const Row rows[] = {
      {"merges entry by entry and keeps unnamed slots",
       R"({"participants":[{"email":"a@x","votes":{"s1":"available","s2":"preferred"}}]})",
       "a@x",
       {{"s2", "unavailable"}, {"s3", "available"}},
       VoteOutcome::Merged,
       R"({"participants":[{"email":"a@x","responded":true,"votes":{"s1":"available","s2":"unavailable","s3":"available"}}]})"},
      {"sets votes when there are none",
       R"({"participants":[{"email":"a@x","responded":false}]})",
       "a@x",
       {{"s1", "maybe"}},
       VoteOutcome::Merged,
       R"({"participants":[{"email":"a@x","responded":true,"votes":{"s1":"maybe"}}]})"},
      {"keeps votes that are not an object",
       R"({"participants":[{"email":"a@x","votes":null}]})",
       "a@x",
       {{"s1", "available"}},
       VoteOutcome::Merged,
       R"({"participants":[{"email":"a@x","responded":true,"votes":null}]})"},
      {"only the first of two equal addresses",
       R"({"participants":[7,{"email":"a@x"},{"email":"a@x"}]})",
       "a@x",
       {},
       VoteOutcome::Merged,
       R"({"participants":[7,{"email":"a@x","responded":true,"votes":{}},{"email":"a@x"}]})"},
      {"other case or spaces do not match: recover-inserted",
       R"({"participants":[{"email":"a@x"}]})",
       " A@x",
       {{"s1", "preferred"}},
       VoteOutcome::Appended,
       R"({"participants":[{"email":"a@x"},{"email":" A@x","internal":false,"name":"","recoverInserted":true,"responded":true,"selfInvited":false,"type":"optional","votes":{"s1":"preferred"}}]})"},
      {"no participants array",
       R"({"participants":{"email":"a@x"}})",
       "a@x",
       {{"s1", "x"}},
       VoteOutcome::NoParticipants,
       R"({"participants":{"email":"a@x"}})"},
      {"no participants key", R"({"title":"t"})", "a@x", {}, VoteOutcome::NoParticipants, R"({"title":"t"})"},
      {"not an object", R"([1])", "a@x", {}, VoteOutcome::NoParticipants, R"([1])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json record = json::parse(row.record);
    EXPECT_EQ(apply_vote(record, row.email, row.votes), row.outcome);
    EXPECT_EQ(record, json::parse(row.after));
  }
}

TEST(PollRecord, SlotsAndLabels) {
  const json slots = json::parse(
      R"([1,{"id":"s1","date":"2026-03-02","time":"09:00","endTime":"10:00"},{"id":"s1","date":"x"},{"id":"s2","time":5}])");
  // find_poll_entry returns the first object whose id matches case-sensitively, or null for a null
  // pointer or a container with no such object.
  EXPECT_EQ(find_poll_entry(&slots, "s1"), &slots[1]);
  EXPECT_EQ(find_poll_entry(&slots, "S1"), nullptr);
  EXPECT_EQ(find_poll_entry(nullptr, "s1"), nullptr);
  const json object = json::object();
  EXPECT_EQ(find_poll_entry(&object, ""), nullptr);
  // Labels are indented by two spaces and read date, time, dash, end, arrow, vote. A time that is
  // not text leaves empty fields, and an unknown slot or a null slot list shows the id instead.
  EXPECT_EQ(poll_slot_label("s1", "preferred", &slots), "  2026-03-02 09:00 – 10:00 → preferred");
  EXPECT_EQ(poll_slot_label("s2", "available", &slots), "    –  → available");
  EXPECT_EQ(poll_slot_label("s9", "maybe", &slots), "  s9 → maybe");
  EXPECT_EQ(poll_slot_label("s1", "x", nullptr), "  s1 → x");
  // Only the exact lower-case statuses close a poll.
  EXPECT_TRUE(is_closed_status("resolved"));
  EXPECT_TRUE(is_closed_status("cancelled"));
  EXPECT_FALSE(is_closed_status("Resolved"));
  EXPECT_FALSE(is_closed_status("closed"));
}

TEST(PollRecord, Participants) {
  const json participants =
      json::parse(R"([3,{"email":"ÄNN@Example.com"},{"email":5},{"email":"änn@example.com"}])");
  // The first match, as stored.
  EXPECT_EQ(stored_participant_email(&participants, "änn@example.com"), "ÄNN@Example.com");
  // The stored address is lower-cased, Ä included, and compared with the query as given, so an
  // upper-case query matches neither entry.
  EXPECT_EQ(stored_participant_email(&participants, "ÄNN@Example.com"), std::nullopt);
  EXPECT_EQ(stored_participant_email(nullptr, "x"), std::nullopt);

  json record = json::parse(R"({"participants":"none"})");
  // A participants value that is not an array counts as zero, and add_participant replaces it with
  // an array.
  EXPECT_EQ(participant_count(record), 0u);
  add_participant(record, json{{"email", "a"}});
  add_participant(record, json{{"email", "b"}});
  EXPECT_EQ(record, json::parse(R"({"participants":[{"email":"a"},{"email":"b"}]})"));
  EXPECT_EQ(participant_count(record), 2u);
  EXPECT_EQ(
      json(joined_participant("g@x", "Ann", "T", true)).dump(),
      R"({"email":"g@x","emailSynthetic":true,"internal":false,"joinedAt":"T","name":"Ann","responded":false,"selfInvited":true,"type":"optional","votes":{}})");
}

TEST(PollRecord, GuestAddress) {
  // The value after guest- is lower-case hex padded to sixteen digits, and it runs longer when it
  // needs more than 64 bits; an empty domain leaves nothing after the at sign.
  EXPECT_EQ(guest_address(0, 5, "guests.example"), "guest-0000000000000005@guests.example");
  EXPECT_EQ(guest_address(1, 0, "d"), "guest-9e3779b97f4a7c15@d");
  // The full 128-bit product, not its low 64 bits.
  EXPECT_EQ(guest_address(1700000000123, 4242, "d"), "guest-f4a01574d6d6e4643364fb36a9@d");
  EXPECT_EQ(guest_address(UINT64_MAX, 0, ""), "guest-9e3779b97f4a7c1461c8864680b583eb@");
}

// The typed code is trimmed, and both sides are fully case-folded, so ß matches SS either way
// round. The stored code is not trimmed, and an empty code never matches, even against an empty
// stored one.
TEST(PollRecord, ResolutionCode) {
  struct Row {
    const char* typed;
    const char* stored;
    bool matches;
  };
  const Row rows[] = {
      {"ABCD-1234", "ABCD-1234", true},
      {"  abcd-1234\t", "ABCD-1234", true},
      {"ABCD-123", "ABCD-1234", false},
      {"ABCD-1235", "ABCD-1234", false},
      {"", "", false},
      {"straße", "STRASSE", true},
      {" ", "", false},
      // A stored code in any letter case; only the typed one is trimmed.
      {"abcd", "abcd", true},
      {"ABCD-1234", "abCD-1234", true},
      {"STRASSE", "straße", true},
      {"abcd", " ABCD", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    EXPECT_EQ(resolution_code_matches(row.typed, row.stored), row.matches);
  }
}

}  // namespace
}  // namespace ovaro::handlers::poll
