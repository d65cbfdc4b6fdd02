#include "http/mask.hpp"

#include <gtest/gtest.h>

#include <span>

namespace ovaro::http {
namespace {

struct Row {
  std::string_view raw;
  std::string_view logged;
};

PathReading read_as(PathKind kind, std::string_view file_name = {}, std::size_t after_file_name = 0) {
  PathReading reading;
  reading.kind = kind;
  reading.file_name = file_name;
  reading.after_file_name = after_file_name;
  return reading;
}

void expect_masked(std::span<const Row> rows, PathKind kind) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(mask_target(row.raw, read_as(kind)), row.logged);
  }
}

// A share link that its readers accept, on a route that reads no file name after the key:
// everything from the first key on is hidden, and every query value of a name that no route reads.
TEST(MaskTarget, HidesLinkKeysAndTokens) {
  const Row rows[] = {
      // No key: the path as received, odd bytes and escapes included.
      {"/health", "/health"},
      {"/view/~u@d/F%20G/x?a=1&&b", "/view/~u@d/F%20G/x?a=***&&***"},
      {"/x/pwdx/KEY/pw/KEY?q=pwd/KEY", "/x/pwdx/KEY/pw/KEY?q=***"},
      // From the segment after the first "pwd" on, however often it occurs.
      {"/poll/~u@d/p1/pwd/KEY", "/poll/~u@d/p1/pwd/***"},
      {"/wopi/~u@d/F/pwd/KEY/files/0?access_token=KEY&x=1", "/wopi/~u@d/F/pwd/***?access_token=***&x=***"},
      {"/view/~u@d/A/pwd/K1/pwd/K2/f", "/view/~u@d/A/pwd/***"},
      {"/view/~u@d/pwd/pwd/KEY", "/view/~u@d/pwd/***"},
      // Empty segments hold no key: the first non-empty one after "pwd" is the key.
      {"/view/~u@d/pwd/", "/view/~u@d/pwd/"},
      {"/pwd//KEY/", "/pwd//***"},
      {"/x/pwd///KEY/rest", "/x/pwd///***"},
      {"/x/pwd%2F%2FKEY/rest", "/x/pwd%2F%2F***"},
      // Matrix parameters on the "pwd" segment; "pwdx;y" is no "pwd" segment.
      {"/x/pwd;x/KEY/rest", "/x/pwd;x/***"},
      {"/x/PWD;a=b/KEY", "/x/PWD;a=b/***"},
      {"/x/%70wd%3Bx/KEY", "/x/%70wd%3Bx/***"},
      {"/x/pwdx;y/KEY", "/x/pwdx;y/KEY"},
      {"/view/~u@d/pwd/KEY?", "/view/~u@d/pwd/***?"},
      // Hostile spellings: "pwd" and "/" escaped once or twice, in either case.
      {"/x/%2570wd/KEY", "/x/%2570wd/***"},
      {"/x/%70%77%64/KEY/rest", "/x/%70%77%64/***"},
      {"/x/pwd%2FKEY", "/x/pwd%2F***"},
      {"/x/pwd%2fKEY/rest", "/x/pwd%2f***"},
      {"/x/pwd%252FKEY", "/x/pwd%252F***"},
      // A key holding an escaped "/" is hidden up to the next raw "/", whole for every reader.
      {"/x/pwd%252fK%2545Y%2Frest", "/x/pwd%252f***"},
      {"/x/pwd/%FF%2FB", "/x/pwd/***"},
      {"/x/pwd/KE%2FY/rest", "/x/pwd/***"},
      {"/x/pwd/KE%252fY/rest", "/x/pwd/***"},
      {"/x/pwd%2FKE%2FY/rest", "/x/pwd%2F***"},
      {"/x/pwd%2FA%2Fpwd%2FB/C", "/x/pwd%2F***"},
      // "pwd" in any letter case: a path the grammar refuses still carries the key.
      {"/poll/~u@d/p1/PWD/KEY/", "/poll/~u@d/p1/PWD/***"},
      {"/x/Pwd/KEY/pWd/KEY", "/x/Pwd/***"},
      {"/x/%50%57%44/KEY", "/x/%50%57%44/***"},
      {"/x/%2550wD%2FKEY", "/x/%2550wD%2F***"},
      // Query values hidden, whatever their names; the names kept.
      {"/unsub?list=l&email=e&sig=S1&sig=S2", "/unsub?list=l&email=e&sig=***&sig=***"},
      {"/x?access%5Ftoken=SECRET", "/x?access%5Ftoken=***"},
      {"/x?access%255ftoken=SECRET&%73ig=S", "/x?access%255ftoken=***&%73ig=***"},
      {"/x?access_token&sig=&token=t&access_tokens=t", "/x?***&sig=***&token=***&access_tokens=***"},
      {"/x?sig=a=b", "/x?sig=***"},
      // Names in any letter case.
      {"/x?Access_Token=KEY&ACCESS_TOKEN=KEY&a=1", "/x?Access_Token=***&ACCESS_TOKEN=***&a=***"},
      {"/x?access%5FTOKEN=KEY&SIG=S&Sig=S", "/x?access%5FTOKEN=***&SIG=***&Sig=***"},
      // Names that readers refuse; a value runs to the next "&", past any ";".
      {"/x?access_token%00=KEY&access_token[]=KEY&a=1;access_token=KEY",
       "/x?access_token%00=***&access_token[]=***&a=***"},
      {"/x?access_token%255B%255D=KEY&Signature=S;PWD=KEY&pwd%5B0%5D=KEY&q=pwd",
       "/x?access_token%255B%255D=***&Signature=***&pwd***&q=***"},
      {"/x?a=1;b=2&c;;d=pwd", "/x?a=***&c;;d=***"},
      // A secret value runs to the next "&": the readers take "ab;cd" as the whole token.
      {"/x?access_token=ab;cd&a=1", "/x?access_token=***&a=***"},
      {"/x?a=1;sig=K;x=2&b=3", "/x?a=***&b=***"},
  };
  expect_masked(rows, PathKind::ShareLink);
}

// Any other target may be a mangled copy of a link: everything after its first "pwd", in any
// letter case and decoding, is hidden, the query included.
TEST(MaskTarget, HidesEverythingAfterPwdOfOtherTargets) {
  const Row rows[] = {
      // No "pwd": the path as received, and the values of the plain query names.
      {"/health", "/health"},
      {"/view/~u@d/F%20G/x?a=1&&b", "/view/~u@d/F%20G/x?a=***&&***"},
      {"/x/pwd", "/x/pwd"},
      {"/convert/~u@d/F/x.docx?format=pdf&temp=a%2Fb+c", "/convert/~u@d/F/x.docx?format=pdf&temp=a%2Fb+c"},
      // Spellings the readers refuse, each a plausible copy of a real link.
      {"/p/~u@d/F/pwd%20/KEY/x", "/p/~u@d/F/pwd***"},
      {"/p/~u@d/F/pwd./KEY/x", "/p/~u@d/F/pwd***"},
      {"/p/~u@d/F/pwd%00/KEY", "/p/~u@d/F/pwd***"},
      {"/p/~u@d/F/;pwd/KEY", "/p/~u@d/F/;pwd***"},
      {"/p/~u@d/F/pwd?/KEY", "/p/~u@d/F/pwd***"},
      {"/p/~u@d/F/pwd\\KEY", "/p/~u@d/F/pwd***"},
      {"/p/~u@d/F/pwd%5CKEY", "/p/~u@d/F/pwd***"},
      {"/p/~u@d/F/pwd/./KEY", "/p/~u@d/F/pwd***"},
      {"/p/~u@d/F/pwd/%2E/KEY", "/p/~u@d/F/pwd***"},
      {"/p/~u@d/F/x%23pwd/KEY", "/p/~u@d/F/x%23pwd***"},
      {"/x/pwdx/KEY/pw/KEY?q=pwd/KEY", "/x/pwd***"},
      {"/x/PwD;y/KEY", "/x/PwD***"},
      // "pwd" in any decoding: escaped up to three times, overlong UTF-8 forms, both together.
      {"/x/%252570wd/KEY", "/x/%252570wd***"},
      {"/x/%C1%B0wd/KEY", "/x/%C1%B0wd***"},
      {"/x/%E0%81%B0%C1%B7%F0%80%81%A4KEY", "/x/%E0%81%B0%C1%B7%F0%80%81%A4***"},
      {"/x/%25C1%25B0W%2544%2FKEY", "/x/%25C1%25B0W%2544***"},
      // A decoding that does not settle hides everything from its first escape.
      {"/x/a%252525252525252525252525252525252525252570wd/KEY", "/x/a***"},
      // Only in the query.
      {"/x?q=1&pwd=KEY&format=pdf", "/x?q=***&pwd***"},
      {"/x?sig=K1&q=a%2570wdKEY", "/x?sig=***&q=***"},
  };
  expect_masked(rows, PathKind::Other);
}

// Query values of names that hold a secret's name, in any spelling, whatever the path.
TEST(MaskTarget, HidesSecretValuesByAnyNameThatHoldsOne) {
  const Row rows[] = {
      // A query appended twice, a blank before the name, a name that lost its "=".
      {"/x??access_token=KEY&format=pdf", "/x??access_token=***&format=pdf"},
      {"/x?a=b?access_token=KEY&c=d", "/x?a=***&c=***"},
      {"/x?+access_token=KEY", "/x?+access_token=***"},
      {"/x?%20access_token=KEY", "/x?%20access_token=***"},
      {"/x?access_tokenKEY&format=pdf", "/x?***&format=pdf"},
      {"/x?access_token%3DKEY", "/x?***"},
      // Names that hold the secret's name anywhere, in any case and decoding.
      {"/x?my_access_token_2=KEY&xSIGx=KEY&a%2553Ig=KEY", "/x?my_access_token_2=***&xSIGx=***&a%2553Ig=***"},
      {"/x?%C1%B3ig=KEY", "/x?%C1%B3ig=***"},
      // A separator that decoding makes: the value still runs to the raw "&".
      {"/x?q=a%26sig%3DKEY%3Bb&c=1", "/x?q=***&c=***"},
      // Plain names and their values as received; anything else hidden.
      {"/x?format=pdf&temp=~tmp-1-x.docx&access_token&q=sig", "/x?format=pdf&temp=~tmp-1-x.docx&***&q=***"},
      // A query whose decoding does not settle is hidden whole.
      {"/x?a=%252525252525252525252525252525252525252541", "/x?***"},
  };
  expect_masked(rows, PathKind::ShareLink);
  expect_masked(rows, PathKind::Other);
}

// A share link on a route that reads a file name after its key: that name alone is shown, and
// only where the target holds it, as the route decodes it, at the place the route took it from.
TEST(MaskTarget, ShowsOnlyTheFileNameThatTheRouteReads) {
  struct NamedRow {
    std::string_view raw;
    std::string_view file_name;  // as the route reads it
    std::size_t after_file_name;
    std::string_view logged;
  };
  const NamedRow rows[] = {
      {"/edit-in/~u@d/Docs/pwd/KEY/report.docx", "report.docx", 0, "/edit-in/~u@d/Docs/pwd/***/report.docx"},
      {"/edit-in/~u@d/Docs/pwd/KEY/Meeting%20notes.docx", "Meeting notes.docx", 0,
       "/edit-in/~u@d/Docs/pwd/***/Meeting%20notes.docx"},
      {"/view-in/~u@d/Docs/pwd/KEY/Q1%2520report.docx", "Q1 report.docx", 0,
       "/view-in/~u@d/Docs/pwd/***/Q1%2520report.docx"},
      {"/edit-in/~u@d/Docs/pwd/KEY//a:b.docx", "a:b.docx", 0, "/edit-in/~u@d/Docs/pwd/***/a:b.docx"},
      {"/edit-in/~u@d/Docs/pwd/KEY/%E2%80%AEfdp.exe", "\u202Efdp.exe", 0,
       "/edit-in/~u@d/Docs/pwd/***/%E2%80%AEfdp.exe"},
      // The folder WOPI routes: the name before "/files/...", never what follows it.
      {"/wopi-in/~u@d/Shared/pwd/KEY/file.docx/files/ID/contents?access_token=KEY", "file.docx", 18,
       "/wopi-in/~u@d/Shared/pwd/***/file.docx/***?access_token=***"},
      {"/album-img/~u@d/A/pwd/KEY/img.png/", "img.png", 1, "/album-img/~u@d/A/pwd/***/img.png/"},
      // The query values of the plain names stay.
      {"/convert-in/~u@d/F/pwd/KEY/x.docx?format=pdf", "x.docx", 0,
       "/convert-in/~u@d/F/pwd/***/x.docx?format=pdf"},
      {"/save-in/~u@d/F/pwd/KEY/x.docx?temp=.ovaro-tmp-1-x.docx", "x.docx", 0,
       "/save-in/~u@d/F/pwd/***/x.docx?temp=.ovaro-tmp-1-x.docx"},
      // A reading that the target does not bear out shows nothing after the key: another name, a
      // name that is no whole segment, a path that the route reads with ill-formed bytes replaced,
      // a count past the path's start.
      {"/edit-in/~u@d/Docs/pwd/KEY/report.docx", "other.docx", 0, "/edit-in/~u@d/Docs/pwd/***"},
      {"/edit-in/~u@d/Docs/pwd/KEY/xreport.docx", "report.docx", 0, "/edit-in/~u@d/Docs/pwd/***"},
      {"/edit-in/~u@d/Docs/pwd/KEY/report.docx/", "report.docx", 0, "/edit-in/~u@d/Docs/pwd/***"},
      {"/edit-in/~u@d/Docs/pwd/KEY/a%25FF/b.docx", "b.docx", 0, "/edit-in/~u@d/Docs/pwd/***"},
      {"/edit-in/~u@d/Docs/pwd/KEY/report.docx", "report.docx", 99, "/edit-in/~u@d/Docs/pwd/***"},
      // A name that a reader skipping empty segments takes for the key.
      {"/edit-in/~u@d/Docs/pwd//KEY", "KEY", 0, "/edit-in/~u@d/Docs/pwd//***"},
      // A stray segment before the key: the route reads no name, and nothing after "pwd/" shows.
      {"/edit-in/~u@d/Docs/pwd/x/KEY/report.docx", "", 0, "/edit-in/~u@d/Docs/pwd/***"},
      {"/edit-in/~u@d/Docs/pwd/%20/KEY/report.docx", "", 0, "/edit-in/~u@d/Docs/pwd/***"},
      {"/view/~u@d/f.txt/pwd/.../KEY/", "", 0, "/view/~u@d/f.txt/pwd/***"},
      {"/view/~u@d/f.txt/pwd/-/KEY/", "", 0, "/view/~u@d/f.txt/pwd/***"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(mask_target(row.raw, read_as(PathKind::ShareLink, row.file_name, row.after_file_name)),
              row.logged);
  }
}

// Query values are shown only under the names that the routes read and that carry no secret,
// spelled as the readers take them, and only when they hold no copy of a secret themselves.
TEST(MaskTarget, ShowsOnlyTheValuesOfPlainQueryNames) {
  const Row rows[] = {
      // Tokens under names that no reader takes.
      {"/wopi/~u@d/f.docx/pwd/KEY/files/0?access-token=T1&accesstoken=T2&AccessToken=T3&token=T4",
       "/wopi/~u@d/f.docx/pwd/***?access-token=***&accesstoken=***&AccessToken=***&token=***"},
      {"/view/~u@d/F/pwd/KEY/?ref=/view/~u@d/F/pwd/KEY/", "/view/~u@d/F/pwd/***?ref=***"},
      {"/x?KEY&=KEY&%3DKEY", "/x?***&=***&***"},
      // Plain names, also as the readers decode them ("+" a blank is no part of these names).
      {"/edit/~u@d/f.docx/pwd/KEY?vadodazor=https%3A%2F%2Fedit.test",
       "/edit/~u@d/f.docx/pwd/***?vadodazor=https%3A%2F%2Fedit.test"},
      {"/unsub?list=l&email=a%40b.test&sig=S", "/unsub?list=l&email=a%40b.test&sig=***"},
      {"/x?%66ormat=pdf&format&temp=", "/x?%66ormat=pdf&format&temp="},
      // Names matched exactly: other letter cases, blanks and decodings are other names.
      {"/x?Format=pdf&format+=pdf&%2566ormat=pdf&format%00=pdf",
       "/x?Format=***&format+=***&%2566ormat=***&format%00=***"},
      // A plain name's value that holds "pwd" or a pair of its own.
      {"/x?format=pwd&temp=a%2570wd/KEY&format=pdf;access_token=KEY&temp=x%26sig%3DKEY",
       "/x?format=***&temp=***&format=***&temp=***"},
      // A name that holds "pwd" is hidden after it.
      {"/x?/view/~u@d/F/pwd/KEY=1&a%2570wdKEY=2", "/x?/view/~u@d/F/pwd***&a%2570wd***"},
  };
  expect_masked(rows, PathKind::ShareLink);
}

}  // namespace
}  // namespace ovaro::http
