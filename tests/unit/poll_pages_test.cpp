/*
 * Tests render the poll feature's HTML pages from JSON poll records and check them by substring:
 * the vote page, the closed-poll page, the read-only results page, and the join, not-open and full
 * pages. They also cover the date-label helpers and the decoder for an email prefilled from the
 * query. The fixtures kPoll and kTallied carry markup characters, repeated days and times, missing
 * fields and non-object entries, so escaping, ordering and tolerance of bad data are checked
 * together. Different places on the pages escape different characters, and the expected texts
 * record which.
 */
#include "handlers/poll_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ovaro::handlers::poll {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Both helpers parse year-month-day numbers, each with an optional plus sign, and print the
// weekday with the day and month name. The day's existence is not checked, and a month above 12
// prints no name. Text that does not parse, including month 0, a trailing dash or a number too
// large, comes back unchanged except that each less-than sign is escaped.
TEST(PollPages, DateLabels) {
  struct Row {
    const char* date;
    const char* label;
    const char* heading;
  };
  const Row rows[] = {
      {"2026-03-02", "Mon 2 Mar 2026", "Mon<br><small>2 Mar</small>"},
      {"2026-01-05", "Mon 5 Jan 2026", "Mon<br><small>5 Jan</small>"},
      {"+2026-+3-02", "Mon 2 Mar 2026", "Mon<br><small>2 Mar</small>"},
      {"1-1-1", "Mon 1 Jan 1", "Mon<br><small>1 Jan</small>"},
      {"2024-02-30", "Fri 30 Feb 2024", "Fri<br><small>30 Feb</small>"},  // no check that the day exists
      {"2026-13-01", "Fri 1  2026", "Fri<br><small>1 </small>"},          // no month name above 12
      {"03/02/2026", "03/02/2026", "03/02/2026"},
      {"2026-03", "2026-03", "2026-03"},
      {"2026-00-10", "2026-00-10", "2026-00-10"},
      {"2026--03", "2026--03", "2026--03"},
      {"2026-03-02-", "2026-03-02-", "2026-03-02-"},
      {"2026-+-02", "2026-+-02", "2026-+-02"},
      {"2026-3-4294967296", "2026-3-4294967296", "2026-3-4294967296"},  // the day overflows
      {"2147483648-1-1", "2147483648-1-1", "2147483648-1-1"},           // the year overflows
      {"<b>&x", "&lt;b>&x", "&lt;b>&x"},                                // only "<" is escaped
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.date);
    EXPECT_EQ(poll_date_label(row.date), row.label);
    EXPECT_EQ(poll_day_heading(row.date), row.heading);
  }
}

// Only the first parameter named exactly e counts, so ee and E are ignored. Percent escapes in its
// value are undone, as the row whose padding is written %3D%3D shows. A space inside, missing
// padding or bytes that are not UTF-8 give nullopt, while an empty value gives an empty address
// rather than nullopt.
TEST(PollPages, PrefillEmail) {
  struct Row {
    std::optional<std::string_view> query;
    std::optional<std::string> email;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {"e=YW5uQGV4YW1wbGUuY29t", "ann@example.com"},
      {"x=1&ee=Zm9v&e=YW5uQGV4YW1wbGUuY29t//&e=Zm9v", "ann@example.com"},  // first "e=", trailing "/" dropped
      {"e=em%2FDq0BleGFtcGxlLmNvbQ%3D%3D", "zoë@example.com"},
      {"e=em/Dq0BleGFtcGxlLmNvbQ", std::nullopt},  // padding is required
      {"e=//4=", std::nullopt},                    // not UTF-8
      {"e=YW5u QGV4", std::nullopt},
      {"e=", ""},
      {"E=YW5u", std::nullopt},
  };
  for (const Row& row : rows) {
    // A missing query is traced as (none), since value_or needs a text.
    SCOPED_TRACE(row.query.value_or("(none)"));
    EXPECT_EQ(decode_prefill_email(row.query), row.email);
  }
}

// Poll record for the vote-page tests. Its participants array has five entries, three of them
// marked responded, including one with neither name nor address and one whose votes are a number.
// Slot d's id holds a quote and a less-than sign to test attribute escaping, e's date is not
// zero-padded, and the trailing strings are entries that are not objects.
const char* const kPoll = R"({
  "accessPwd":"k","title":"Team <sync> & \"more\" 'x'","description":"a <b> & c","duration":45,
  "location":"Room <1>","organizerName":"Olga & Co",
  "slots":[
    {"id":"a","date":"2026-03-02","time":"09:00","endTime":"10:00"},
    {"id":"b","date":"2026-03-03","time":"09:00","endTime":"11:00"},
    {"id":"c","date":"2026-03-03","time":"09:00","endTime":"12:00"},
    {"id":"d\"<","date":"2026-10-01","time":"14:00"},
    {"id":"e","date":"2026-9-30","time":"08:00"},
    {"id":"f","date":"2026-03-02"},
    "junk"
  ],
  "participants":[
    {"email":"voted@x","name":"V <&>","responded":true,"votes":{"a":"preferred","c":"available","d\"<":"maybe"}},
    {"email":"fresh@x","responded":false},
    {"email":"mail-only@x","responded":true,"votes":5},
    {"responded":true},
    "junk"
  ]})";

// A visitor who has not answered gets the open form. Titles here escape ampersand, less-than and
// double quote but leave single quotes and greater-than signs. The meta line joins organiser,
// duration and location with middle dots.
TEST(PollPages, VotePageForAnOpenForm) {
  const std::string page = render_vote_page(json::parse(kPoll), "fresh@x", "/logo.png");
  EXPECT_THAT(page, HasSubstr("<title>Team &lt;sync> &amp; &quot;more&quot; 'x' — ovaro Poll</title>"));
  EXPECT_THAT(page, HasSubstr("<h2>Team &lt;sync> &amp; &quot;more&quot; 'x'</h2>"));
  EXPECT_THAT(page, HasSubstr(R"(<div class="meta">Olga &amp; Co · 45 min · 📍 Room &lt;1></div>)"));
  EXPECT_THAT(page, HasSubstr(R"(<div class="desc">a &lt;b> &amp; c</div>)"));
  EXPECT_THAT(page, HasSubstr(R"(<img class="logo" src="/logo.png")"));
  // Days and times sort as texts; the first slot of a start time gives its end time; the last
  // slot of one day and time fills the cell.
  EXPECT_THAT(
      page,
      HasSubstr(R"(<th class="corner"></th><th><div class="daycell">Mon<br><small>2 Mar</small></div></th>)"
                R"(<th><div class="daycell">Tue<br><small>3 Mar</small></div></th>)"
                R"(<th><div class="daycell">Thu<br><small>1 Oct</small></div></th>)"
                R"(<th><div class="daycell">Wed<br><small>30 Sep</small></div></th></tr>)"));
  // Rows and columns sort as plain text: 2026-10-01 comes before 2026-9-30 because 1 sorts below
  // 9, so slot e sits in the fourth column of the 08:00 row. Its end cell is empty because e has
  // no endTime.
  EXPECT_THAT(
      page,
      HasSubstr(R"(<tr><th class="timecell"><span class="tstart">08:00</span><span class="tend"></span></th>)"
                R"(<td class="empty">·</td><td class="empty">·</td><td class="empty">·</td>)"
                R"(<td class="filled" data-id="e">)"));
  // The 09:00 row shows 10:00, the end of a, the first 09:00 slot in the file, even though b and c
  // end later.
  EXPECT_THAT(
      page,
      HasSubstr(
          R"(<span class="tstart">09:00</span><span class="tend">10:00</span></th><td class="filled" data-id="a">)"));
  // On 3 March, b and c share 09:00; c, later in the file, takes the cell, and b appears nowhere.
  EXPECT_THAT(page, HasSubstr(R"(<td class="filled" data-id="c">)"));
  EXPECT_THAT(page, Not(HasSubstr(R"(data-id="b")")));
  EXPECT_THAT(page, HasSubstr(R"(data-id="d&quot;&lt;")"));
  EXPECT_THAT(
      page,
      HasSubstr(R"(<button class="cellBtn preferred" data-vote="preferred" title="Preferred">★</button>)"));
  // The email input and submit script appear only for a visitor who has not voted; the
  // results-link call and the already-voted banner belong to the other case.
  EXPECT_THAT(page, HasSubstr(R"(<div id="form"><input type="email")"));
  EXPECT_THAT(page, HasSubstr("function submitVote()"));
  EXPECT_THAT(page, Not(HasSubstr("showResultsLink();\n</script>")));
  EXPECT_THAT(page, Not(HasSubstr(R"(<div class="already-voted">)")));
  // Everybody's answers: slots in file order, names escaped by "<" only, "?" without name or address.
  EXPECT_THAT(page, HasSubstr("<th>2026-03-02<br><small>09:00</small></th>"));
  // The junk slot still gets a column header, with empty date and time.
  EXPECT_THAT(page, HasSubstr("<th><br><small></small></th></tr>"));  // the slot that is not an object
  // V's row has one cell per slot in file order: a preferred, b unvoted, c available, d maybe.
  // Maybe shows as the same dot as no vote.
  EXPECT_THAT(
      page,
      HasSubstr(
          R"(<tr><td>V &lt;&>)"
          R"(</td><td style="text-align:center"><span style="color:#d97706">★</span></td>)"
          R"(<td style="text-align:center">·</td><td style="text-align:center"><span style="color:#059669">✓</span></td>)"
          R"(<td style="text-align:center">·</td>)"));
  EXPECT_THAT(page, HasSubstr("<tr><td>mail-only@x</td>"));
  EXPECT_THAT(page, HasSubstr("<tr><td>?</td>"));
  // Worked count: participants has five entries, the junk string included, and three have
  // responded true, giving 3/5.
  EXPECT_THAT(page, HasSubstr(R"(<div class="response-count">3/5 responded</div>)"));
}

// For a visitor who has voted, the grid shows their own answers as plain spans with no clickable
// data-id cells, and the form and submit script are left out. Their maybe on d prints a dot with
// no vote class.
TEST(PollPages, VotePageForAVisitorWhoVoted) {
  const std::string page = render_vote_page(json::parse(kPoll), "voted@x", "");
  EXPECT_THAT(page, HasSubstr(R"(<div class="already-voted">✓ You have already submitted your vote</div>)"));
  EXPECT_THAT(page, HasSubstr(R"(<td class="filled"><span class="cellVote preferred">★</span></td>)"));
  EXPECT_THAT(page, HasSubstr(R"(<td class="filled"><span class="cellVote available">✓</span></td>)"));
  EXPECT_THAT(page, HasSubstr(R"(<td class="filled"><span class="cellVote">·</span></td>)"));
  EXPECT_THAT(page, Not(HasSubstr("data-id=")));
  EXPECT_THAT(page, Not(HasSubstr(R"(<div id="form">)")));
  EXPECT_THAT(page, Not(HasSubstr("submitVote")));
  EXPECT_THAT(page, HasSubstr("showResultsLink();\n</script>"));
}

// A duration prints only when it is a non-negative integer, so a fraction, a negative number or a
// string falls back to 60, while 0 is kept. An empty organiser and location leave only the
// duration after the dot. A missing title becomes Event Poll, and no slots or participants give an
// empty grid, no responses table and 0/0.
TEST(PollPages, VotePageDefaults) {
  struct Row {
    const char* record;
    const char* meta;
  };
  const Row rows[] = {
      {R"({"duration":45.5})", R"(<div class="meta"> · 60 min</div>)"},
      {R"({"duration":-5})", R"(<div class="meta"> · 60 min</div>)"},
      {R"({"duration":"45","location":""})", R"(<div class="meta"> · 60 min</div>)"},
      {R"({"duration":0})", R"(<div class="meta"> · 0 min</div>)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record);
    const std::string page = render_vote_page(json::parse(row.record), "", "");
    EXPECT_THAT(page, HasSubstr(row.meta));
    EXPECT_THAT(page, HasSubstr("<title>Event Poll — ovaro Poll</title>"));
    EXPECT_THAT(page, HasSubstr(R"(<thead><tr><th class="corner"></th></tr></thead><tbody></tbody>)"));
    EXPECT_THAT(page, Not(HasSubstr("Current Responses")));
    EXPECT_THAT(page, HasSubstr(R"(<div class="response-count">0/0 responded</div>)"));
  }
}

// render_poll_closed_page takes the title, organiser, status, the picked slot or null, and the
// location. A cancelled poll never shows a picked block or the location. A resolved poll shows
// them only when a slot is picked, and shows the location row only when the location is not empty.
// Quotes in the title stay as they are, while ampersand and less-than are escaped.
TEST(PollPages, ClosedPage) {
  // Start and end carry a less-than sign and an ampersand to test escaping in the picked time.
  const json slot = json::parse(R"({"date":"2026-03-02","time":"9<","endTime":"10&"})");
  struct Row {
    const char* status;
    const json* picked;
    const char* location;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const Row rows[] = {
      {"cancelled",
       &slot,
       "Hall",
       {R"(color: #b91c1c;)", "<h2>Poll cancelled</h2>",
        "<p>O &amp;&lt;> cancelled the poll for &ldquo;A &amp; &lt;B> \"q\"&rdquo;. No event was "
        "created.</p>"},
       {R"(<div class="picked">)", "Hall"}},
      {"resolved",
       &slot,
       "Hall <1>",
       {R"(color: #065f46;)", "<h2>Poll closed &mdash; time confirmed</h2>",
        "<p>O &amp;&lt;> picked a time for &ldquo;A &amp; &lt;B> \"q\"&rdquo;. The calendar event has been "
        "created.</p>",
        R"(<span class="lbl">📅 Date</span><span><b>2026-03-02</b></span>)",
        R"(<span class="lbl">🕒 Time</span><span><b>9&lt; &ndash; 10&amp;</b></span>)",
        R"(<span class="lbl">📍 Location</span><span>Hall &lt;1></span>)",
        R"(<p class="tail">If you gave your email)"},
       {}},
      {"resolved", &slot, "", {R"(<div class="picked">)"}, {"📍 Location"}},
      {"resolved",
       nullptr,
       "Hall",
       {"<h2>Poll closed</h2>",
        "<p>O &amp;&lt;> closed the poll for &ldquo;A &amp; &lt;B> \"q\"&rdquo; without picking a specific "
        "time. "
        "Watch for an update from them.</p>"},
       {R"(<div class="picked">)", "Hall"}},
  };
  for (const Row& row : rows) {
    const std::string page =
        render_poll_closed_page("A & <B> \"q\"", "O &<>", row.status, row.picked, row.location);
    EXPECT_THAT(page, HasSubstr("<title>A &amp; &lt;B> \"q\" &mdash; closed</title>"));
    EXPECT_THAT(page, HasSubstr(R"(<div class="footer">Powered by ovaro</div>)"));
    for (const auto& text : row.has) {
      EXPECT_THAT(page, HasSubstr(text));
    }
    for (const auto& text : row.lacks) {
      EXPECT_THAT(page, Not(HasSubstr(text)));
    }
  }
}

// Three respondents: "a" two preferred and one available, "b" three available, "c" the same
// counts as "a", "d" one unavailable; voters listed by their lower-cased names, file order on ties.
const char* const kTallied = R"({
  "title":"T & <x>","organizerName":"Org \"O\"",
  "slots":[
    {"id":"d","date":"2025-03-10","time":"14:00","endTime":"15:00"},
    {"id":"b","date":"2025-03-09","time":"16:00","endTime":"17:00"},
    {"id":"a","date":"2025-03-10","time":"09:00","endTime":"10:00"},
    {"id":"c","time":"9:00"},
    {"id":"z","date":"2025-03-10","time":"10:00"}
  ],
  "participants":[
    {"name":"bob","email":"bob@x","responded":true,"votes":{"a":"preferred","b":"available","c":"preferred","d":"unavailable","z":7}},
    {"name":" Alice ","email":"al@x","responded":true,"votes":{"a":"available","b":"available","c":"available","d":"preferred"}},
    {"name":"  ","email":"guest-1@x","emailSynthetic":true,"responded":true,"votes":{"a":"preferred","b":"available","c":"preferred"}},
    {"name":"alice","email":"quiet@x","responded":false,"votes":{"a":"unavailable"}},
    3
  ]})";

// render_poll_results also escapes greater-than, unlike the vote page. Only the three entries with
// responded true are tallied, so quiet's unavailable on a is not counted. Slot a gets bob and the
// guest as preferred and Alice as available: ★2 ✓1 ✗0. Slots a and c tie on these counts, and both
// are marked best and opened.
TEST(PollPages, ResultsTallyAndBest) {
  const std::string page = render_poll_results(json::parse(kTallied));
  EXPECT_THAT(page, HasSubstr("<title>T &amp; &lt;x&gt; — vote results</title>"));
  EXPECT_THAT(page, HasSubstr(R"(<div class="org">Organised by Org &quot;O&quot; · view-only link</div>)"));
  EXPECT_THAT(page, HasSubstr(R"(<div class="status open">3 of 5 participants have voted.</div>)"));
  // Rows by date, then time, as texts: the slot without a date first.
  const auto c = page.find(R"(data-slot-id="c")");
  const auto b = page.find(R"(data-slot-id="b")");
  const auto a = page.find(R"(data-slot-id="a")");
  const auto z = page.find(R"(data-slot-id="z")");
  const auto d = page.find(R"(data-slot-id="d")");
  EXPECT_TRUE(c < b && b < a && a < z && z < d) << page;
  EXPECT_THAT(
      page,
      HasSubstr(
          R"(<details class="slot winner" open><summary><div class="when"><div class="day">Mon 10 Mar 2025</div>)"
          R"(<div class="time">09:00&thinsp;–&thinsp;10:00</div></div><div class="tally">)"
          R"(<span class="chip chip-pref">★ 2</span><span class="chip chip-avail">✓ 1</span>)"
          R"(<span class="chip chip-unav">✗ 0</span></div><div class="marker"><span class="badge badge-winner">best</span>)"
          R"(<button type="button" class="lock-btn")"));
  EXPECT_THAT(
      page,
      HasSubstr(R"(<details class="slot winner" open><summary><div class="when"><div class="day"></div>)"));
  EXPECT_THAT(
      page,
      HasSubstr(R"(<details class="slot"><summary><div class="when"><div class="day">Sun 9 Mar 2025</div>)"));
  // The data-slot-label uses plain spaces around the dash, while the visible time uses thin
  // spaces.
  EXPECT_THAT(page, HasSubstr(R"(data-slot-label="Mon 10 Mar 2025 09:00 – 10:00")"));
  // The guest with a blank name and emailSynthetic set is listed as (anonymous), with no address,
  // ahead of bob.
  EXPECT_THAT(
      page,
      HasSubstr(
          R"(<div class="col col-pref"><div class="col-head"><span class="col-icon">★</span> Preferred <span class="col-count">2</span></div>)"
          R"(<ul class="col-list"><li><span class="voter-name">(anonymous)</span></li>)"
          R"(<li><span class="voter-name">bob</span><span class="voter-email"><!--email_off-->bob@x<!--/email_off--></span></li></ul></div>)"));
  // Names are trimmed before display.
  EXPECT_THAT(
      page,
      HasSubstr(
          R"(<li><span class="voter-name">Alice</span><span class="voter-email"><!--email_off-->al@x<!--/email_off--></span></li>)"));
  // A column with no voters shows a dash in place of a list.
  EXPECT_THAT(
      page,
      HasSubstr(
          R"(<div class="col col-unav"><div class="col-head"><span class="col-icon">✗</span> Unavailable <span class="col-count">0</span></div><div class="col-empty">—</div></div>)"));
  EXPECT_THAT(page, HasSubstr(R"(<div id="lock-overlay")"));
}

// Names that are equal when lower-cased keep their file order, so whichever of Alice and alice is
// added first is listed first, and both come ahead of bob.
TEST(PollPages, ResultsVoterOrder) {
  struct Row {
    const char* first;
    const char* second;
    const char* expected;
  };
  const Row rows[] = {
      {"Alice", "alice",
       R"(Alice</span></li><li><span class="voter-name">alice</span></li><li><span class="voter-name">bob)"},
      {"alice", "Alice",
       R"(alice</span></li><li><span class="voter-name">Alice</span></li><li><span class="voter-name">bob)"},
  };
  for (const Row& row : rows) {
    json record = {{"slots", json::array({{{"id", "s"}}})}, {"participants", json::array()}};
    for (const char* name : {"bob", row.first, row.second}) {
      record["participants"].push_back(
          {{"name", name}, {"responded", true}, {"votes", {{"s", "available"}}}});
    }
    EXPECT_THAT(render_poll_results(record), HasSubstr(row.expected));
  }
}

// A resolved poll names the picked slot, the resolver as name and address, and the resolution
// time. It marks its slot PICKED while still marking t as the tally winner, and drops the lock
// button and overlay. An unknown resolvedSlotId leaves the label empty and marks nothing. An
// address alone gives no Fixed by line, but a name alone does. A cancelled poll has no overlay,
// and the capitalised Resolved counts as open, though its resolvedSlotId still marks the slot.
TEST(PollPages, ResultsStatusLines) {
  struct Row {
    const char* record;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const Row rows[] = {
      {R"({"status":"resolved","resolvedSlotId":"s","resolvedBy":{"name":"Ann <A>","email":"a@x"},"resolvedAt":"2026-01-01T10:00:00+00:00",
           "slots":[{"id":"s","date":"2026-03-02","time":"09:00","endTime":"10:00"},{"id":"t"}],
           "participants":[{"responded":true,"votes":{"t":"available"}}]})",
       {R"(<div class="status resolved">✓ Resolved to <strong>2026-03-02 09:00 – 10:00</strong>. Fixed by <strong>Ann &lt;A&gt; &lt;a@x&gt;</strong> · 2026-01-01T10:00:00+00:00. The organiser has been notified and will send calendar invites.</div>)",
        R"(<details class="slot resolved" open>)",
        R"(<span class="badge badge-resolved">PICKED</span></div>)", R"(<details class="slot winner" open>)"},
       {R"(<button type="button" class="lock-btn")", R"(<div id="lock-overlay")"}},
      {R"({"status":"resolved","resolvedSlotId":"gone","resolvedBy":{"email":"a@x"},"slots":[{"id":"s"}]})",
       {R"(<div class="status resolved">✓ Resolved to <strong></strong>. The organiser has been notified)"},
       {"PICKED", "Fixed by"}},
      {R"({"status":"resolved","resolvedBy":{"name":"Ann"}})",
       {"Fixed by <strong>Ann</strong>. The organiser"},
       {}},
      {R"({"status":"cancelled"})",
       {R"(<div class="status cancelled">This poll has been cancelled.</div>)"},
       {R"(<div id="lock-overlay")"}},
      {R"({"status":"Resolved","resolvedSlotId":"s","slots":[{"id":"s"}]})",
       {R"(<div class="status open">0 of 0 participants have voted.</div>)",
        R"(<details class="slot resolved" open>)", R"(<button type="button" class="lock-btn")",
        R"(<div id="lock-overlay")"},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record);
    const std::string page = render_poll_results(json::parse(row.record));
    for (const auto& text : row.has) {
      EXPECT_THAT(page, HasSubstr(text));
    }
    for (const auto& text : row.lacks) {
      EXPECT_THAT(page, Not(HasSubstr(text)));
    }
  }
}

// The join page escapes double quotes in the title and drops the description paragraph when the
// description is empty. The not-open page leaves quotes in the title as they are, and the full
// page has no footer.
TEST(PollPages, JoinPages) {
  const std::string join = render_join_page("A & <B> \"q\"", "line <1> & 2", "O & <P>", 45);
  EXPECT_THAT(join, HasSubstr("<title>Join &mdash; A &amp; &lt;B> &quot;q&quot;</title>"));
  EXPECT_THAT(join, HasSubstr("<h2>A &amp; &lt;B> &quot;q&quot;</h2>"));
  EXPECT_THAT(join, HasSubstr(R"(<div class="meta">O &amp; &lt;P> &middot; 45 min</div>)"));
  EXPECT_THAT(join, HasSubstr(R"(<p class="desc">line &lt;1> &amp; 2</p>)"));
  EXPECT_THAT(render_join_page("T", "", "", 60), Not(HasSubstr(R"(class="desc")")));

  const std::string closed = render_poll_not_open_page("A & <B> \"q\"", "O & <P>");
  EXPECT_THAT(closed, HasSubstr("<title>Poll not open — A &amp; &lt;B> \"q\"</title>"));
  EXPECT_THAT(closed, HasSubstr("<h2>Not accepting self-signups</h2>"));
  EXPECT_THAT(closed,
              HasSubstr("<p>O &amp; &lt;P> hasn't opened this poll for self-signup. Ask them to send you a "
                        "personal invite for &ldquo;A &amp; &lt;B> \"q\"&rdquo;.</p>"));
  const std::string full = render_poll_full_page("A & <B>", 7);
  EXPECT_THAT(full, HasSubstr("<title>Poll full — A &amp; &lt;B></title>"));
  EXPECT_THAT(full, HasSubstr("<h2>Poll is full</h2>"));
  EXPECT_THAT(full,
              HasSubstr("<p>&ldquo;A &amp; &lt;B>&rdquo; has reached its participant limit of 7. No new "
                        "self-signups can be accepted.</p>"));
  EXPECT_THAT(full, Not(HasSubstr("footer")));
}

}  // namespace
}  // namespace ovaro::handlers::poll
