#include "ximss.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/http_client.hpp"
#include "escape.hpp"
#include "test_server.hpp"

namespace ovaro {
namespace {

using test_support::act;
using test_support::Action;
using test_support::kUseTuple;
using test_support::reply;
using test_support::Seen;
using test_support::TestServer;
namespace net = boost::asio;
using namespace std::chrono_literals;

std::string session_reply(std::string_view url_id) {
  return fmt::format(R"(<XIMSS><session urlID="{}" userName="gateway@example.test"/></XIMSS>)", url_id);
}

bool is_login(const Seen& s) {
  return s.target.starts_with("/XIMSSLogin/");
}

Cgp cgp_for(const TestServer& server) {
  Cgp cgp;
  cgp.base_url = fmt::format("http://127.0.0.1:{}", server.port());
  cgp.username = "gateway@example.test";
  cgp.password = "secret";
  return cgp;
}

using Outcome = std::optional<std::expected<void, XimssError>>;

// Storage calls run on a loop of their own; the test waits on conditions while it runs.
class XimssClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<XimssClient> client(const TestServer& server, std::chrono::milliseconds login_deadline) {
    return std::make_shared<XimssClient>(cgp_for(server), std::make_shared<client::HttpClient>(nullptr),
                                         login_deadline);
  }

  // Removes `path` in a task of its own; `leave`, when given, cancels that task as a guest who
  // leaves does.
  void start(XimssClient& c, Outcome& out, net::cancellation_signal* leave = nullptr,
             std::string path = "~u@d/a.txt") {
    auto task = [&c, &out, path = std::move(path)]() -> net::awaitable<void> {
      out.emplace(co_await c.file_remove(path));
    };
    if (leave != nullptr) {
      net::co_spawn(io_, task, net::bind_cancellation_slot(leave->slot(), net::detached));
    } else {
      net::co_spawn(io_, task, net::detached);
    }
  }

  // Runs the loop until `done` holds or the budget is spent.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds budget = 5s) {
    const auto until = std::chrono::steady_clock::now() + budget;
    while (!done() && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_for(5ms);
    }
    return done();
  }

  static int count(const TestServer& server, const std::function<bool(const Seen&)>& which) {
    const auto seen = server.seen();
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), which));
  }

  net::io_context io_;
};

// A login whose reply never comes fails at its deadline like any other login failure. The tasks
// that waited behind it take that failure rather than each trying for a login's time in turn, and
// a task with a limit of its own waits no longer than that one login; the next call logs in afresh
// instead of waiting behind it for good.
TEST_F(XimssClientTest, LostLoginReplyDoesNotWedgeTheSessionSlot) {
  int logins = 0;
  TestServer server([&](const Seen& s) {
    if (is_login(s)) {
      return ++logins == 1 ? act(Action::Kind::Stall) : reply(200, session_reply("s2"));
    }
    return reply(200, R"(<XIMSS><response id="r1"/></XIMSS>)");
  });
  auto storage = client(server, 300ms);
  Outcome first, second, bounded, later;
  const auto started = std::chrono::steady_clock::now();
  start(*storage, first);
  start(*storage, second);  // waits behind the first login
  net::co_spawn(
      io_,
      [&]() -> net::awaitable<void> {
        bounded.emplace(co_await storage->clear_uploaded("u1", std::chrono::milliseconds(250)));
      },
      net::detached);
  ASSERT_TRUE(run_until([&] { return first && second && bounded; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 550ms);
  for (const Outcome* got : {&first, &second, &bounded}) {
    ASSERT_FALSE((*got)->has_value());
    EXPECT_EQ((*got)->error().kind, XimssError::Kind::Transport);
    EXPECT_EQ(ximss_error_text((*got)->error()), "timed out");
  }
  EXPECT_EQ(count(server, is_login), 1);
  start(*storage, later);
  ASSERT_TRUE(run_until([&] { return later.has_value(); }));
  EXPECT_TRUE(later->has_value()) << ximss_error_text(later->error());
  EXPECT_EQ(count(server, is_login), 2);
}

// One login runs at a time, as a task of its own: whoever started it, each task waiting for it takes
// its failure (one login in all), a task with a limit waits no longer than its limit, and a task
// whose guest leaves stops waiting at once while the login goes on for the others.
TEST_F(XimssClientTest, ALoginIsSharedWhoeverStartedIt) {
  std::atomic<int> logins = 0;
  TestServer server([&](const Seen& s) {
    if (is_login(s)) {
      ++logins;
      return act(Action::Kind::Stall);
    }
    return reply(200, R"(<XIMSS><response id="r1"/></XIMSS>)");
  });
  auto storage = client(server, 400ms);
  Outcome background, first, second, quick;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration quick_took{};
  // Background work (a record's write) starts the login, with a limit as long as a login's.
  net::co_spawn(
      io_,
      [&]() -> net::awaitable<void> {
        background.emplace(co_await storage->file_write("~u@d/r.json", "{}", true, 400ms));
      },
      net::detached);
  start(*storage, first);
  start(*storage, second);
  net::co_spawn(
      io_,
      [&]() -> net::awaitable<void> {
        quick.emplace(co_await storage->clear_uploaded("u1", 100ms));
        quick_took = std::chrono::steady_clock::now() - started;
      },
      net::detached);
  ASSERT_TRUE(run_until([&] { return background && first && second && quick; }));
  EXPECT_LT(quick_took, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 700ms);
  for (const Outcome* got : {&background, &first, &second, &quick}) {
    ASSERT_FALSE((*got)->has_value());
    EXPECT_EQ(ximss_error_text((*got)->error()), "timed out");
    EXPECT_FALSE((*got)->error().cancelled);
  }
  EXPECT_EQ(logins, 1);
}

TEST_F(XimssClientTest, AGuestWhoLeavesStopsWaitingForTheLoginOnly) {
  std::atomic<int> logins = 0;
  TestServer server([&](const Seen& s) {
    if (is_login(s)) {
      if (++logins == 3) {
        return reply(200, session_reply("s3"));
      }
      Action held = act(Action::Kind::Hold);
      held.body = session_reply(fmt::format("s{}", logins.load()));
      return held;
    }
    return reply(200, R"(<XIMSS><response id="r1"/></XIMSS>)");
  });
  auto storage = client(server, 5s);
  Outcome leaver, stayer;
  net::cancellation_signal leave;
  start(*storage, leaver, &leave);
  start(*storage, stayer);
  ASSERT_TRUE(run_until([&] { return logins == 1; }));
  leave.emit(net::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return leaver.has_value(); }, 1s));
  ASSERT_FALSE(leaver->has_value());
  EXPECT_TRUE(leaver->error().cancelled);
  EXPECT_EQ(ximss_error_text(leaver->error()), "cancelled");
  EXPECT_FALSE(stayer.has_value());
  server.release();
  ASSERT_TRUE(run_until([&] { return stayer.has_value(); }));
  EXPECT_TRUE(stayer->has_value()) << ximss_error_text(stayer->error());
  EXPECT_EQ(logins, 1);

  // A login that nobody waits for any more still runs to its end, and its session serves the next
  // call: were it given up whenever its guests left, a mail server slower than every guest's
  // patience would never see a login through.
  auto fresh = client(server, 5s);
  Outcome alone, later;
  net::cancellation_signal leave_alone;
  start(*fresh, alone, &leave_alone);
  ASSERT_TRUE(run_until([&] { return logins == 2; }));
  leave_alone.emit(net::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return alone.has_value(); }, 1s));
  EXPECT_TRUE(alone->error().cancelled);
  server.release();
  const auto released = std::chrono::steady_clock::now();
  run_until([&] { return std::chrono::steady_clock::now() - released > 300ms; });
  start(*fresh, later);
  ASSERT_TRUE(run_until([&] { return later.has_value(); }, 1s));
  EXPECT_TRUE(later->has_value()) << ximss_error_text(later->error());
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(server.seen().back().target, "/Session/s2/sync");
}

// A guest who leaves while the mail server answers is no failure of the mail server; one who
// leaves after the mail server has kept the call waiting for long is: it fails as Transport and
// says for how long, so that callers log it.
TEST_F(XimssClientTest, ACallLeftUnansweredForLongIsTheMailServers) {
  TestServer server([&](const Seen& s) {
    if (is_login(s)) {
      return reply(200, session_reply("s1"));
    }
    if (s.body.find("answering.txt") != std::string::npos ||
        s.body.find("stopped.txt") != std::string::npos) {
      Action slow = act(Action::Kind::Trickle);
      slow.body = std::string(200, ' ') + R"(<XIMSS><response id="r1"/></XIMSS>)";
      if (s.body.find("stopped.txt") != std::string::npos) {
        slow.trickle_every = 1h;  // the head, then nothing
      }
      return slow;
    }
    return act(Action::Kind::Hold);
  });
  auto storage = client(server, 30s);
  struct Leaver {
    std::string path;
    std::chrono::milliseconds after;
    net::cancellation_signal signal;
    Outcome got;
  };
  Leaver leavers[] = {{"~u@d/a.txt", 200ms, {}, {}},
                      {"~u@d/answering.txt", kUnansweredWarning + 200ms, {}, {}},
                      {"~u@d/a.txt", kUnansweredWarning + 300ms, {}, {}},
                      {"~u@d/stopped.txt", kUnansweredWarning + 400ms, {}, {}}};
  for (Leaver& l : leavers) {
    start(*storage, l.got, &l.signal, l.path);
  }
  const auto started = std::chrono::steady_clock::now();
  for (Leaver& l : leavers) {
    run_until([&] { return std::chrono::steady_clock::now() >= started + l.after; }, 10s);
    l.signal.emit(net::cancellation_type::terminal);
    ASSERT_TRUE(run_until([&] { return l.got.has_value(); }, 1s));
    ASSERT_FALSE(l.got->has_value());
  }
  // Left early, or while the mail server was sending its reply: the guest only left.
  for (const Leaver* l : {&leavers[0], &leavers[1]}) {
    EXPECT_TRUE(l->got->error().cancelled);
    EXPECT_EQ(ximss_error_text(l->got->error()), "cancelled");
  }
  // Left unanswered, or with a reply whose sending stopped long ago: the mail server's failure.
  for (const Leaver* l : {&leavers[2], &leavers[3]}) {
    const XimssError& late = l->got->error();
    EXPECT_FALSE(late.cancelled);
    EXPECT_EQ(late.kind, XimssError::Kind::Transport);
    EXPECT_TRUE(ximss_error_text(late).starts_with("the mail server did not answer for 5."))
        << ximss_error_text(late);
    EXPECT_TRUE(ximss_error_text(late).ends_with(" s; cancelled")) << ximss_error_text(late);
  }
}

// A 550 that comes late for an old session leaves the fresh session another task has stored.
TEST_F(XimssClientTest, StaleSessionGoneLeavesTheFreshSession) {
  int logins = 0;
  int syncs_with_first = 0;
  TestServer server([&](const Seen& s) {
    if (is_login(s)) {
      return reply(200, session_reply(++logins == 1 ? "s1" : "s2"));
    }
    if (s.target == "/Session/s1/sync") {
      // The first task's request is held and then told the session is gone; the second one's is
      // refused at once.
      if (++syncs_with_first == 1) {
        Action held = act(Action::Kind::Hold);
        held.status = 550;
        return held;
      }
      return reply(550);
    }
    return reply(200, R"(<XIMSS><response id="r1"/></XIMSS>)");
  });
  auto storage = client(server, 5s);
  Outcome first, second;
  start(*storage, first);
  ASSERT_TRUE(run_until([&] { return count(server, [](const Seen& s) { return !is_login(s); }) == 1; }));
  start(*storage, second);  // 550 on s1, logs in again, succeeds on s2
  ASSERT_TRUE(run_until([&] { return second.has_value(); }));
  EXPECT_TRUE(second->has_value());
  server.release();
  ASSERT_TRUE(run_until([&] { return first.has_value(); }));
  EXPECT_TRUE(first->has_value()) << ximss_error_text(first->error());
  // The late 550 found s2 in the slot and left it: the first task's repeat used it, no third login.
  EXPECT_EQ(logins, 2);
  const auto seen = server.seen();
  EXPECT_EQ(seen.back().target, "/Session/s2/sync");
}

// A 2xx reply confirms a command only when it holds the mail server's answer: a response element
// whose start tag is closed. A reply cut short, an empty one or somebody else's page does not, and
// its text is quoted without the session id it may echo.
TEST_F(XimssClientTest, TwoHundredWithoutAResponseIsNoSuccess) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<XimssError::Kind> error;  // none: success
    std::string text;                       // the error's text
  };
  const Row rows[] = {
      {"self_closed", R"(<XIMSS><response id="r1"/></XIMSS>)", std::nullopt, ""},
      {"open_and_closed", R"(<XIMSS><response id="r1"></response></XIMSS>)", std::nullopt, ""},
      {"after_data", R"(<XIMSS><fileData id="r1"/><response id="r1"/></XIMSS>)", std::nullopt, ""},
      {"reported", R"(<XIMSS><response id="r1" errorText="file not found" errorNum="512"/></XIMSS>)",
       XimssError::Kind::ServerReported, "CGP error 512: file not found"},
      {"cut_short", R"(<XIMSS><response id="1")", XimssError::Kind::InvalidXml,
       R"(invalid XML response: unreadable reply (not well-formed XML: unclosed token at line 1, column 8): <XIMSS><response id="1")"},
      {"empty", "", XimssError::Kind::InvalidXml,
       "invalid XML response: unreadable reply (not well-formed XML: no element found at line 1, column "
       "1): "},
      {"html_page", "<html><body>It works! /Session/s1/sync</body></html>", XimssError::Kind::InvalidXml,
       "invalid XML response: no complete response element: <html><body>It works! "
       "/Session/***/sync</body></html>"},
      {"only_a_longer_name", R"(<XIMSS><responses id="r1"/></XIMSS>)", XimssError::Kind::InvalidXml,
       R"(invalid XML response: no complete response element: <XIMSS><responses id="r1"/></XIMSS>)"},
      // Judged by elements: errorText in any spelling XML allows, on any response element; a
      // response element only where it is one.
      {"blanks_around_equals",
       "<XIMSS><response id=\"r1\" errorText =\n\"quota exceeded\" errorNum= '600'/></XIMSS>",
       XimssError::Kind::ServerReported, "CGP error 600: quota exceeded"},
      {"single_quotes", R"(<XIMSS><response id='r1' errorText='R&amp;D &lt;locked&gt;'/></XIMSS>)",
       XimssError::Kind::ServerReported, "CGP error : R&D <locked>"},
      {"second_response",
       R"(<XIMSS><response id="r0"/><response id="r1" errorText="quota exceeded"/></XIMSS>)",
       XimssError::Kind::ServerReported, "CGP error : quota exceeded"},
      {"error_text_elsewhere", R"(<XIMSS><fileData errorText="x"/><response id="r1"/></XIMSS>)", std::nullopt,
       ""},
      {"in_a_comment", R"(<XIMSS><!-- <response id="r1"/> --></XIMSS>)", XimssError::Kind::InvalidXml,
       "invalid XML response: no complete response element: <XIMSS> [43-byte reply, content not quoted]"},
      {"in_cdata", R"(<XIMSS><![CDATA[<response id="r1"/>]]></XIMSS>)", XimssError::Kind::InvalidXml,
       "invalid XML response: no complete response element: <XIMSS> [46-byte reply, content not quoted]"},
      {"in_an_instruction", R"(<XIMSS><?note <response id="r1"/> ?></XIMSS>)", XimssError::Kind::InvalidXml,
       "invalid XML response: no complete response element: <XIMSS> [44-byte reply, content not quoted]"},
      {"in_a_value", R"(<XIMSS><fileData note='<response id="r1"/>'/></XIMSS>)", XimssError::Kind::InvalidXml,
       "invalid XML response: unreadable reply (not well-formed XML: not well-formed (invalid token) at line "
       "1, column 24): <XIMSS> [53-byte reply, content not quoted]"},
      {"error_in_a_comment", R"(<XIMSS><!-- <response errorText="x"/> --><response id="r1"/></XIMSS>)",
       std::nullopt, ""},
      // A reply that does not read to its end as XML confirms nothing: a response element, or its
      // errorText, may be where this reader does not look.
      {"unquoted_value", R"(<XIMSS><response id=w1 errorText="quota exceeded"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       R"(invalid XML response: unreadable reply (not well-formed XML: not well-formed (invalid token) at line 1, column 21): <XIMSS><response id=w1 errorText="quota exceeded"/></XIMSS>)"},
      {"stray_slash", R"(<XIMSS><response id="w1" / errorText="q"/></XIMSS>)", XimssError::Kind::InvalidXml,
       R"(invalid XML response: unreadable reply (not well-formed XML: not well-formed (invalid token) at line 1, column 27): <XIMSS><response id="w1" / errorText="q"/></XIMSS>)"},
      {"nul_between_attributes", std::string("<XIMSS><response id=\"w1\"\0errorText=\"q\"/></XIMSS>", 47),
       XimssError::Kind::InvalidXml,
       "invalid XML response: unreadable reply (not well-formed XML: not well-formed (invalid token) at line "
       "1, "
       "column 25): " +
           std::string("<XIMSS><response id=\"w1\"\0errorText=\"q\"/></XIMSS>", 47)},
      {"no_blank_between_attributes", R"(<XIMSS><response id="w1"errorText="q"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       R"(invalid XML response: unreadable reply (not well-formed XML: not well-formed (invalid token) at line 1, column 25): <XIMSS><response id="w1"errorText="q"/></XIMSS>)"},
      {"never_closed", R"(<XIMSS><response id="w1"></XIMSS>)", XimssError::Kind::InvalidXml,
       R"(invalid XML response: unreadable reply (not well-formed XML: mismatched tag at line 1, column 28): <XIMSS><response id="w1"></XIMSS>)"},
      {"closed_response_after_an_open_one", R"(<XIMSS><response id="w1"><response id="w1"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       R"(invalid XML response: unreadable reply (not well-formed XML: mismatched tag at line 1, column 47): <XIMSS><response id="w1"><response id="w1"/></XIMSS>)"},
      {"lt_opening_nothing", R"(<XIMSS>< response id="w1" errorText="q"/><response id="w1"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       R"(invalid XML response: unreadable reply (not well-formed XML: not well-formed (invalid token) at line 1, column 9): <XIMSS>< response id="w1" errorText="q"/><response id="w1"/></XIMSS>)"},
      {"lt_in_a_value", R"(<XIMSS><x a="<response errorText='q'/>"/><response id="w1"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       "invalid XML response: unreadable reply (not well-formed XML: not well-formed (invalid token) at line "
       "1, column 14): <XIMSS> [68-byte reply, content not quoted]"},
      // A quote inside an instruction of the internal subset delimits nothing.
      {"quote_in_a_subset_instruction",
       R"(<!DOCTYPE XIMSS [ <?pi ' ?> ]><XIMSS><response id="w1" errorText="quota exceeded"/>it's]><response id="w1"/></XIMSS>)",
       XimssError::Kind::ServerReported, "CGP error : quota exceeded"},
      {"quote_in_a_subset_comment",
       R"(<!DOCTYPE XIMSS [ <!-- ' --> ]><XIMSS><response id="w1" errorText="q"/>'><response id="w1"/></XIMSS>)",
       XimssError::Kind::ServerReported, "CGP error : q"},
      {"bare_quote_in_a_subset", R"(<!DOCTYPE XIMSS [ ' ]><XIMSS><response id="w1"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       "invalid XML response: unreadable reply (not well-formed XML: unclosed token at line 1, column 19): "
       "[56-byte reply, content not quoted]"},
      // What XML allows still confirms.
      {"subset_literals",
       R"(<!DOCTYPE XIMSS [<!ELEMENT XIMSS ANY><!NOTATION n SYSTEM "]>'"><!-- ]> --><?pi ' ?>]>)"
       R"(<XIMSS><response id="w1"/></XIMSS>)",
       std::nullopt, ""},
      {"declaration_blanks_and_single_quotes",
       "<?xml version='1.0'  encoding='UTF-8' standalone='yes' ?>\n<!-- hi --><?note x?>"
       "<XIMSS><a></a><response id=\"w1\"/></XIMSS>\n",
       std::nullopt, ""},
      {"doctype_without_a_subset", R"(<!DOCTYPE XIMSS><XIMSS><response id="w1"/></XIMSS>)", std::nullopt, ""},
      // Markup that XML does not have hides nothing from this client: a reply with it confirms nothing.
      {"unknown_declaration_with_a_quote",
       R"(<XIMSS><!X '><response id="w1" errorText="quota exceeded"/>'><response id="w1"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       "invalid XML response: unreadable reply (not well-formed XML: not well-formed (invalid token) at line "
       "1, "
       "column 10): <XIMSS> [88-byte reply, content not quoted]"},
      {"doctype_inside_the_root",
       R"(<XIMSS><!DOCTYPE x '><response id="w1" errorText="quota exceeded"/>'><response id="w1"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       "invalid XML response: unreadable reply (not well-formed XML: not well-formed (invalid token) at line "
       "1, "
       "column 10): <XIMSS> [96-byte reply, content not quoted]"},
      // What an external DTD declares is never read here: it could give every response an errorText.
      {"external_dtd", R"(<!DOCTYPE XIMSS SYSTEM "ximss.dtd"><XIMSS><response id="w1"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       "invalid XML response: unreadable reply (it refers to declarations it does not hold: an external DTD "
       "or a parameter entity): <!DOCTYPE XIMSS SYSTEM "
       "\"ximss.dtd\"><XIMSS><response id=\"w1\"/></XIMSS>"},
      // The mail server's own words are quoted as a reply is: without the password, and cut.
      {"error_text_echoing_the_password",
       R"(<XIMSS><response id="w1" errorText="wrong password secret"/></XIMSS>)",
       XimssError::Kind::ServerReported, "CGP error : wrong password ***"},
      {"long_error_text",
       fmt::format(R"(<XIMSS><response id="w1" errorNum="5" errorText="{}"/></XIMSS>)",
                   std::string(100000, 'e')),
       XimssError::Kind::ServerReported, fmt::format("CGP error 5: {}...", std::string(200, 'e'))},
      // What a document type declares takes effect in an XML reader, not in this one.
      {"default_error_text",
       R"(<!DOCTYPE XIMSS [<!ATTLIST response errorText CDATA "quota exceeded">]><XIMSS><response id="w1"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       "invalid XML response: unreadable reply (it declares an attribute list): [105-byte reply, content not "
       "quoted]"},
      {"entity_holding_a_response",
       R"(<!DOCTYPE XIMSS [<!ENTITY e "<response id='w1' errorText='q'/>">]><XIMSS>&e;<response id="w1"/></XIMSS>)",
       XimssError::Kind::InvalidXml,
       "invalid XML response: unreadable reply (it declares an entity): [103-byte reply, content not "
       "quoted]"},
      {"blanks_and_gt_in_values", "<XIMSS ><response\tid='w1'\r\n note=\"a>b\" ></response ></XIMSS>",
       std::nullopt, ""},
      {"lt_as_an_entity", R"(<XIMSS><response id="w1" note="&lt;x"/></XIMSS>)", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server(
        [&](const Seen& s) { return is_login(s) ? reply(200, session_reply("s1")) : reply(200, row.body); });
    auto storage = client(server, 5s);
    Outcome got;
    start(*storage, got);
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    if (!row.error) {
      EXPECT_TRUE(got->has_value()) << ximss_error_text(got->error());
      continue;
    }
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind, *row.error);
    EXPECT_EQ(ximss_error_text(got->error()), row.text);
  }
}

// The mail server's own words are shown quoted, and compared as it sent them: a password that is a
// word of "file already exists" hides that word in the shown text only.
TEST_F(XimssClientTest, ReportedErrorsAreComparedAsSentAndShownQuoted) {
  TestServer server([](const Seen& s) {
    return is_login(s)
               ? reply(200, session_reply("s1"))
               : reply(200,
                       R"(<XIMSS><response id="s1" errorText="file already exists" errorNum="6"/></XIMSS>)");
  });
  Cgp cgp = cgp_for(server);
  cgp.password = "already";
  auto storage = std::make_shared<XimssClient>(cgp, std::make_shared<client::HttpClient>(nullptr), 5s);
  Outcome got;
  start(*storage, got);
  ASSERT_TRUE(run_until([&] { return got.has_value(); }));
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(ximss_error_text(got->error()), "CGP error 6: file *** exists");
  EXPECT_EQ(got->error().reported, "file already exists");
}

// A read confirms a file only with its data: a reply without a fileData element is no empty file,
// and a reply cut short inside the data is reported without quoting any of it.
TEST_F(XimssClientTest, ReadsNeedTheirData) {
  const std::string record = base64_encode(R"({"accessPwd":"k-secret-1","title":"Party"})");
  const std::string cut_short = R"(<XIMSS><fileData id="r1"><base64>)" + record.substr(0, 40);
  constexpr std::string_view kDone = R"(<response id="r1"/></XIMSS>)";
  struct Row {
    const char* name;
    std::string body;
    std::expected<std::string, std::string> want;  // the bytes, or the error's text
  };
  const Row rows[] = {
      {"bare_response", R"(<XIMSS><response id="r1"/></XIMSS>)",
       std::unexpected("invalid XML response: no complete fileData element in the fileRead reply")},
      {"data_in_a_comment",
       fmt::format(R"(<XIMSS><!-- <fileData id="r1"><base64>QUJD</base64></fileData> -->{})", kDone),
       std::unexpected("invalid XML response: no complete fileData element in the fileRead reply")},
      {"empty_base64", fmt::format(R"(<XIMSS><fileData id="r1"><base64></base64></fileData>{})", kDone), ""},
      {"no_base64", fmt::format(R"(<XIMSS><fileData id="r1"></fileData>{})", kDone), ""},
      {"closed_file_data", fmt::format(R"(<XIMSS><fileData id="r1"/>{})", kDone), ""},
      {"bytes", fmt::format(R"(<XIMSS><fileData id="r1"><base64>QUJD</base64></fileData>{})", kDone), "ABC"},
      {"base64_in_a_comment",
       fmt::format(
           R"(<XIMSS><fileData id="r1"><!-- <base64>QUJD</base64> --><base64>WFla</base64></fileData>{})",
           kDone),
       "XYZ"},
      // Cut short inside the data, though a response element follows: no whole file.
      {"base64_left_open", fmt::format(R"(<XIMSS><fileData id="r1"><base64>QUJD</fileData>{})", kDone),
       std::unexpected(
           "invalid XML response: unreadable reply (not well-formed XML: mismatched tag at line 1, "
           "column 40): <XIMSS><fileData id=\"r1\"> [75-byte reply, content not quoted]")},
      {"file_data_left_open", fmt::format(R"(<XIMSS><fileData id="r1"><base64>QUJD</base64>{})", kDone),
       std::unexpected(
           "invalid XML response: unreadable reply (not well-formed XML: mismatched tag at line 1, "
           "column 68): <XIMSS><fileData id=\"r1\"> [73-byte reply, content not quoted]")},
      {"cut_short", cut_short,
       std::unexpected(
           fmt::format(R"(invalid XML response: unreadable reply (not well-formed XML: no element )"
                       R"(found at line 1, column {}): )"
                       R"(<XIMSS><fileData id="r1"> [{}-byte reply, content not quoted])",
                       cut_short.size() + 1, cut_short.size()))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server(
        [&](const Seen& s) { return is_login(s) ? reply(200, session_reply("s1")) : reply(200, row.body); });
    auto storage = client(server, 5s);
    std::optional<std::expected<std::string, XimssError>> got;
    net::co_spawn(
        io_, [&]() -> net::awaitable<void> { got.emplace(co_await storage->read_file("~u@d/a.json")); },
        net::detached);
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    if (row.want) {
      ASSERT_TRUE(got->has_value()) << ximss_error_text(got->error());
      EXPECT_EQ(**got, *row.want);
      continue;
    }
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind, XimssError::Kind::InvalidXml);
    EXPECT_EQ(ximss_error_text(got->error()), row.want.error());
  }
}

// A call refused before anything is sent says so; it is no reply of the mail server. A path that
// holds a character XML cannot carry is refused so: a stand-in for it would name another item.
TEST_F(XimssClientTest, RefusalBeforeSendingSaysSo) {
  TestServer server([](const Seen&) { return reply(200, session_reply("s1")); });
  auto storage = client(server, 5s);
  using Call = std::function<net::awaitable<std::expected<void, XimssError>>()>;
  auto drop_value = [](auto result) -> std::expected<void, XimssError> {
    if (!result) {
      return std::unexpected(result.error());
    }
    return {};
  };
  constexpr std::string_view kNamed = "request not sent: a path or name holds a character XML cannot carry";
  const std::pair<Call, std::string_view> calls[] = {
      {[&] { return storage->cli_execute("LIST a\nDELETE b"); },
       "request not sent: command line holds a control character or a noncharacter"},
      {[&] { return storage->cli_execute("LIST \"l@d\" UNSUBSCRIBE \"a\xEF\xBF\xBE@d\""); },
       "request not sent: command line holds a control character or a noncharacter"},
      {[&]() -> net::awaitable<std::expected<void, XimssError>> {
         co_return drop_value(co_await storage->read_file("~u@d/p\xEF\xBF\xBE.json"));
       },
       kNamed},
      {[&]() -> net::awaitable<std::expected<void, XimssError>> {
         co_return drop_value(co_await storage->file_list("~u@d/d\x01"));
       },
       kNamed},
      {[&] { return storage->file_write("~u@d/p\xEF\xBF\xBF.json", "{}"); }, kNamed},
      {[&] { return storage->file_copy("~u@d/a", "~u@d/b\xEF\xBF\xBE", true); }, kNamed},
      {[&] { return storage->file_store("u1", "~u@d/b\x1B"); }, kNamed},
  };
  for (const auto& [call, text] : calls) {
    SCOPED_TRACE(text);
    std::optional<std::expected<void, XimssError>> got;
    net::co_spawn(
        io_, [&]() -> net::awaitable<void> { got.emplace(co_await call()); }, net::detached);
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind, XimssError::Kind::Refused);
    EXPECT_EQ(ximss_error_text(got->error()), text);
  }
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace ovaro
