#include "http/mask.hpp"

#include <gtest/gtest.h>

#include <span>

namespace ovaro::http {
namespace {

struct Row {
  std::string_view raw;
  std::string_view logged;
};

void expect_masked(std::span<const Row> rows, PathKind kind) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(mask_target(row.raw, kind), row.logged);
  }
}

// The rule of a share link that its readers accept: the key is hidden, what follows it stays.
TEST(MaskTarget, HidesLinkKeysAndTokens) {
  const Row rows[] = {
      // Nothing secret: as received, odd bytes and escapes included.
      {"/health", "/health"},
      {"/view/~u@d/F%20G/x?a=1&&b", "/view/~u@d/F%20G/x?a=1&&b"},
      {"/x/pwdx/KEY/pw/KEY?q=pwd/KEY", "/x/pwdx/KEY/pw/KEY?q=pwd/KEY"},
      // The segment after "pwd", wherever and however often it occurs.
      {"/poll/~u@d/p1/pwd/KEY", "/poll/~u@d/p1/pwd/***"},
      {"/wopi/~u@d/F/pwd/KEY/files/0?access_token=KEY&x=1",
       "/wopi/~u@d/F/pwd/***/files/0?access_token=***&x=1"},
      {"/view/~u@d/A/pwd/K1/pwd/K2/f", "/view/~u@d/A/pwd/***/pwd/***/f"},
      {"/view/~u@d/pwd/pwd/KEY", "/view/~u@d/pwd/***/***"},
      // Empty segments hold no key: the first non-empty one after "pwd" is the key.
      {"/view/~u@d/pwd/", "/view/~u@d/pwd/"},
      {"/pwd//KEY/", "/pwd//***/"},
      {"/x/pwd///KEY/rest", "/x/pwd///***/rest"},
      {"/x/pwd%2F%2FKEY/rest", "/x/pwd%2F%2F***/rest"},
      // Matrix parameters on the "pwd" segment; "pwdx;y" is no "pwd" segment.
      {"/x/pwd;x/KEY/rest", "/x/pwd;x/***/rest"},
      {"/x/PWD;a=b/KEY", "/x/PWD;a=b/***"},
      {"/x/%70wd%3Bx/KEY", "/x/%70wd%3Bx/***"},
      {"/x/pwdx;y/KEY", "/x/pwdx;y/KEY"},
      {"/view/~u@d/pwd/KEY?", "/view/~u@d/pwd/***?"},
      // Hostile spellings: "pwd" and "/" escaped once or twice, in either case.
      {"/x/%2570wd/KEY", "/x/%2570wd/***"},
      {"/x/%70%77%64/KEY/rest", "/x/%70%77%64/***/rest"},
      {"/x/pwd%2FKEY", "/x/pwd%2F***"},
      {"/x/pwd%2fKEY/rest", "/x/pwd%2f***/rest"},
      {"/x/pwd%252FKEY", "/x/pwd%252F***"},
      // A key holding an escaped "/" is hidden up to the next raw "/", whole for every reader.
      {"/x/pwd%252fK%2545Y%2Frest", "/x/pwd%252f***"},
      {"/x/pwd/%FF%2FB", "/x/pwd/***"},
      {"/x/pwd/KE%2FY/rest", "/x/pwd/***/rest"},
      {"/x/pwd/KE%252fY/rest", "/x/pwd/***/rest"},
      {"/x/pwd%2FKE%2FY/rest", "/x/pwd%2F***/rest"},
      {"/x/pwd%2FA%2Fpwd%2FB/C", "/x/pwd%2F***/C"},
      // "pwd" in any letter case: a path the grammar refuses still carries the key.
      {"/poll/~u@d/p1/PWD/KEY/", "/poll/~u@d/p1/PWD/***/"},
      {"/x/Pwd/KEY/pWd/KEY", "/x/Pwd/***/pWd/***"},
      {"/x/%50%57%44/KEY", "/x/%50%57%44/***"},
      {"/x/%2550wD%2FKEY", "/x/%2550wD%2F***"},
      // Query values by decoded name; the name itself and other pairs kept.
      {"/unsub?list=l&email=e&sig=S1&sig=S2", "/unsub?list=l&email=e&sig=***&sig=***"},
      {"/x?access%5Ftoken=SECRET", "/x?access%5Ftoken=***"},
      {"/x?access%255ftoken=SECRET&%73ig=S", "/x?access%255ftoken=***&%73ig=***"},
      {"/x?access_token&sig=&token=t&access_tokens=t", "/x?access_token&sig=***&token=t&access_tokens=***"},
      {"/x?sig=a=b", "/x?sig=***"},
      // Names in any letter case.
      {"/x?Access_Token=KEY&ACCESS_TOKEN=KEY&a=1", "/x?Access_Token=***&ACCESS_TOKEN=***&a=1"},
      {"/x?access%5FTOKEN=KEY&SIG=S&Sig=S", "/x?access%5FTOKEN=***&SIG=***&Sig=***"},
      // Names that readers refuse, judged on their decoded text; ";" separates pairs too.
      {"/x?access_token%00=KEY&access_token[]=KEY&a=1;access_token=KEY",
       "/x?access_token%00=***&access_token[]=***&a=1;access_token=***"},
      {"/x?access_token%255B%255D=KEY&Signature=S;PWD=KEY&pwd%5B0%5D=KEY&q=pwd",
       "/x?access_token%255B%255D=***&Signature=***&pwd%5B0%5D=***&q=pwd"},
      {"/x?a=1;b=2&c;;d=pwd", "/x?a=1;b=2&c;;d=pwd"},
      // A secret value runs to the next "&": the readers take "ab;cd" as the whole token.
      {"/x?access_token=ab;cd&a=1", "/x?access_token=***&a=1"},
      {"/x?a=1;sig=K;x=2&b=3", "/x?a=1;sig=***&b=3"},
  };
  expect_masked(rows, PathKind::ShareLink);
}

// Any other target may be a mangled copy of a link: everything after its first "pwd", in any
// letter case and decoding, is hidden, the query included.
TEST(MaskTarget, HidesEverythingAfterPwdOfOtherTargets) {
  const Row rows[] = {
      // Nothing secret: as received.
      {"/health", "/health"},
      {"/view/~u@d/F%20G/x?a=1&&b", "/view/~u@d/F%20G/x?a=1&&b"},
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
      {"/x?q=1&pwd=KEY&format=pdf", "/x?q=1&pwd***"},
      {"/x?sig=K1&q=a%2570wdKEY", "/x?sig=***&q=a%2570wd***"},
  };
  expect_masked(rows, PathKind::Other);
}

// Query values whose names hold a secret's name, in any spelling, whatever the path.
TEST(MaskTarget, HidesSecretValuesByAnyNameThatHoldsOne) {
  const Row rows[] = {
      // A query appended twice, a blank before the name, a name that lost its "=".
      {"/x??access_token=KEY&format=pdf", "/x??access_token=***&format=pdf"},
      {"/x?a=b?access_token=KEY&c=d", "/x?a=b?access_token=***&c=d"},
      {"/x?+access_token=KEY", "/x?+access_token=***"},
      {"/x?%20access_token=KEY", "/x?%20access_token=***"},
      {"/x?access_tokenKEY&format=pdf", "/x?access_token***&format=pdf"},
      {"/x?access_token%3DKEY", "/x?access_token%3D***"},
      // Names that hold the secret's name anywhere, in any case and decoding.
      {"/x?my_access_token_2=KEY&xSIGx=KEY&a%2553Ig=KEY", "/x?my_access_token_2=***&xSIGx=***&a%2553Ig=***"},
      {"/x?%C1%B3ig=KEY", "/x?%C1%B3ig=***"},
      // A separator that decoding makes begins a name too; the value still runs to the raw "&".
      {"/x?q=a%26sig%3DKEY%3Bb&c=1", "/x?q=a%26sig%3D***&c=1"},
      // Nothing secret: names and values as received.
      {"/x?format=pdf&temp=~tmp-1-x.docx&access_token&q=sig",
       "/x?format=pdf&temp=~tmp-1-x.docx&access_token&q=sig"},
      // A query whose decoding does not settle is hidden whole.
      {"/x?a=%252525252525252525252525252525252525252541", "/x?***"},
  };
  expect_masked(rows, PathKind::ShareLink);
  expect_masked(rows, PathKind::Other);
}

}  // namespace
}  // namespace ovaro::http
