/*
 * Runs handle_line over a table of helper-protocol lines and checks the outcome kind, the reply
 * and the quit flag, then checks the seq, verb and line kept for logging. A request line is split
 * at single blanks into a token and a verb. The verb is upper-cased for ASCII letters only and the
 * reply echoes the token as given. Lines starting with "* " are out-of-band and get no reply, and
 * lines that are empty once their line ends are gone are skipped.
 */
#include "stdin_loop.hpp"

#include <gtest/gtest.h>

namespace ovaro::helper_protocol {
namespace {

using Kind = LineOutcome::Kind;

struct Case {
  const char* name;
  std::string_view line;
  Kind kind;
  std::string reply;
  // Defaults to false, so only the QUIT rows need to set it.
  bool quit = false;
};

TEST(HelperProtocol, LinesAndReplies) {
  const Case cases[] = {
      {"intf", "1 INTF\n", Kind::Request, "1 INTF 1"},
      {"lower_case_verb_and_rest_ignored", "1 intf extra words\n", Kind::Request, "1 INTF 1"},
      {"token_not_checked", "abc INTF", Kind::Request, "abc INTF 1"},
      {"quit", "5 QUIT\n", Kind::Request, "5 OK", true},
      {"quit_mixed_case", "6 qUiT now\n", Kind::Request, "6 OK", true},
      {"req", "2 REQ x\n", Kind::Request, "2 ERROR stdin_req_not_implemented"},
      {"user", "3 user\n", Kind::Request, "3 ERROR stdin_req_not_implemented"},
      {"unknown_verb", "4 HELLO\n", Kind::Request, "4 ERROR bad_verb"},
      {"token_only", "4\n", Kind::Request, "4 ERROR bad_verb"},
      {"two_blanks_make_empty_verb", "4  INTF\n", Kind::Request, "4 ERROR bad_verb"},
      // A leading blank gives an empty token and INTF as the verb, by the splitting rule.
      {"leading_blank", " INTF\n", Kind::Request, " INTF 1"},
      {"oob", "* keepalive\n", Kind::OutOfBand, ""},
      {"oob_anything", "* anything at all\n", Kind::OutOfBand, ""},
      {"star_without_blank_is_a_request", "*keepalive\n", Kind::Request, "*keepalive ERROR bad_verb"},
      {"crlf", "1 INTF\r\n", Kind::Request, "1 INTF 1"},
      {"many_line_ends", "1 INTF\n\r\r\n", Kind::Request, "1 INTF 1"},
      {"trailing_blank_kept_but_harmless", "1 INTF \n", Kind::Request, "1 INTF 1"},
      {"tab_is_not_a_separator", "1\tINTF\n", Kind::Request, "1\tINTF ERROR bad_verb"},
      {"empty", "\n", Kind::Skip, ""},
      {"only_cr", "\r\n", Kind::Skip, ""},
      {"non_ascii_letters_not_upper_cased", "9 \xc3\xa9tat\n", Kind::Request, "9 ERROR bad_verb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies are compared as whole strings, so a CR or LF left in a reply would fail every
    // request row.
    const auto out = handle_line(c.line);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.reply, c.reply);
    EXPECT_EQ(out.quit, c.quit);
  }
}

TEST(HelperProtocol, VerbIsUpperCasedForTheLog) {
  const auto out = handle_line("7 intf\n");
  EXPECT_EQ(out.seq, "7");
  EXPECT_EQ(out.verb, "INTF");
  // Trailing CR and LF are removed from the stored line as well.
  EXPECT_EQ(handle_line("* keepalive\r\n").line, "* keepalive");
}

}  // namespace
}  // namespace ovaro::helper_protocol
