/*
 * Exercises the inbox handler's pure helpers without any I/O: response_summary turns one stored
 * response into a line of HTML according to its module kind, modules() gives the fixed module
 * list, sort_items orders the block listing, and keep_newest trims the recent-responses list. Each
 * expectation pins exact output, so any change to markup, escaping or ordering shows up here.
 */
#include "handlers/inbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovaro::handlers::inbox {
namespace {

// Every value taken from the entry is HTML-escaped, and members of the wrong JSON type fall back
// to an empty or default form, as the "responded":"true" poll and the 2.5-star rating show. Stars
// above five clamp to five, and only an exact lower-case "approved" turns green. Form lists at
// most three data keys in byte order, so "zeta" is left out, and it cuts values longer than 40
// characters (not bytes), adding "…".
TEST(Inbox, ResponseSummaries) {
  struct Row {
    Kind kind;
    const char* entry;
    const char* html;
  };
  const Row rows[] = {
      {Kind::Poll, R"({"email":"a@x","responded":true,"votes":{"b":"preferred","a":1,"<":"x&y"}})",
       "<b>voted</b> · a@x · <em>&lt;=x&amp;y, a=?, b=preferred</em>"},
      {Kind::Poll, R"({"email":"a@x","responded":"true","votes":{}})", "<b>pending</b> · a@x"},
      {Kind::Poll, R"("x")", "<b>pending</b> · "},
      {Kind::Rsvp, R"({"answer":"<yes>","email":"r@x"})", "<b>&lt;yes&gt;</b> · r@x"},
      {Kind::Rating, R"({"stars":7,"email":"t@x","comment":"o'k"})",
       R"(<b style="color:#f59e0b">★★★★★</b> · t@x · <em>"o&#39;k"</em>)"},
      {Kind::Rating, R"({"stars":2,"email":"t@x","comment":""})",
       R"(<b style="color:#f59e0b">★★☆☆☆</b> · t@x)"},
      {Kind::Rating, R"({"stars":2.5})", R"(<b style="color:#f59e0b">☆☆☆☆☆</b> · )"},
      {Kind::Rating, R"({"stars":-1,"comment":5})", R"(<b style="color:#f59e0b">☆☆☆☆☆</b> · )"},
      {Kind::Rating, R"({"stars":0})", R"(<b style="color:#f59e0b">☆☆☆☆☆</b> · )"},
      {Kind::Approval, R"({"decision":"approved","email":"p@x"})",
       R"(<b style="color:#16a34a">approved</b> · p@x)"},
      {Kind::Approval, R"({"decision":"Approved","email":"p@x"})",
       R"(<b style="color:#dc2626">Approved</b> · p@x)"},
      {Kind::Approval, R"({"email":"p@x"})", R"(<b style="color:#dc2626"></b> · p@x)"},
      {Kind::Signature, R"({"name":"Sam <S>","email":"s@x"})", "<b>signed</b> · Sam &lt;S&gt; &lt;s@x&gt;"},
      {Kind::Booking, R"({"slotId":"mon","name":"Bo","email":"b@x"})", "<b>mon</b> · Bo · b@x"},
      {Kind::Booking, R"({"slotId":3})", "<b></b> ·  · "},
      {Kind::Form,
       R"({"data":{"zeta":"z","alpha":"1234567890123456789012345678901234567890","mid":7,"beta":"<b>"}})",
       "alpha: 1234567890123456789012345678901234567890 · beta: &lt;b&gt; · mid: "},
      {Kind::Form, R"({"data":{"a":"ééééééééééééééééééééééééééééééééééééééééé"},"email":"hidden@x"})",
       "a: éééééééééééééééééééééééééééééééééééééééé…"},
      {Kind::Form, R"({"data":"x"})", ""},
  };
  for (const Row& row : rows) {
    // The entry text is appended to a failing expectation so the row can be found.
    EXPECT_EQ(response_summary(row.kind, nlohmann::json::parse(row.entry)), row.html) << row.entry;
  }
}

TEST(Inbox, ModulesInDisplayOrder) {
  std::vector<std::string> labels;
  for (const Module& m : modules()) {
    labels.emplace_back(m.label);
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Poll", "RSVP", "Rating", "Approval", "Signature", "Booking", "Form"}));
}

// Higher counts come first: Zed (5) leads, the four count-3 items follow, and the empty title with
// count 0 ends the list.
TEST(Inbox, ItemsByCountThenTitle) {
  std::vector<Item> items{{"b", 3, "1"}, {"Alpha", 3, "2"}, {"Zed", 5, "3"},
                          {"", 0, "4"},  {"b", 3, "5"},     {"\xC3\xA9", 3, "6"}};
  sort_items(items);
  std::string order;
  for (const Item& item : items) {
    order += item.block;
  }
  // Byte order puts "é" (0xC3) after every ASCII title; equal keys keep the listing order.
  EXPECT_EQ(order, "321564");
}

TEST(Inbox, NewestResponsesFirstWithinTheLimit) {
  std::vector<RecentEntry> recent;
  const char* times[] = {"2025-01-02", "2025-01-05", "2025-01-01", "2025-01-05", "2025-01-03", "2025-01-04"};
  for (int i = 0; i < 6; ++i) {
    // The title holds the index, so the surviving order reads as a digit string.
    recent.push_back(RecentEntry{times[i], nullptr, std::to_string(i), ""});
    keep_newest(recent, 3);  // pruning as entries arrive gives the same answer as once at the end
  }
  std::string order;
  for (const RecentEntry& e : recent) {
    order += e.title;
  }
  // Entries 1 and 3 share the newest time and stay in arrival order, followed by entry 5 (01-04);
  // the three older entries are dropped.
  EXPECT_EQ(order, "135");
}

}  // namespace
}  // namespace ovaro::handlers::inbox
