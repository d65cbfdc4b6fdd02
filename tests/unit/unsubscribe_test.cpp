/*
 * Tests the unsubscribe helpers: the link signature over list and email, its comparison, the
 * quoted LIST command line, and whether a list address has an allowed domain. The signature folds
 * ASCII case in list and email and is compared byte for byte. An empty allow-list admits any
 * domain.
 */
#include "handlers/unsubscribe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovaro::handlers::unsub {
namespace {

// Expected values made with another HMAC implementation (Python's hmac) over the same message.
TEST(Unsubscribe, LinkSignature) {
  struct Row {
    const char* secret;
    const char* list;
    const char* email;
    const char* sig;
  };
  // The first two rows differ only in case and give one signature, so A to Z in list and email are
  // folded before signing.
  const Row rows[] = {
      {"s3cr3t", "News@Lists.Example.TEST", "Ann@Example.test", "f134aeb096836b6b70d440ae2097566c"},
      {"s3cr3t", "news@lists.example.test", "ann@example.test", "f134aeb096836b6b70d440ae2097566c"},
      {"Jefe", "a@b", "c@d", "032d0f371b874f9d0dcefdf45caa1edf"},
      // Only A to Z are folded: "Ä" stays as it is.
      {"kéy", "ÄB@x", "é@x", "42de040c8e3b09d5cc361c637bcae36d"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(link_signature(row.secret, row.list, row.email), row.sig) << row.list;
  }
}

TEST(Unsubscribe, SignatureComparison) {
  const std::string sig = "032d0f371b874f9d0dcefdf45caa1edf";
  struct Row {
    std::string given;
    bool matches;
  };
  // Upper-case hex is refused, as are longer, shorter or altered strings, so the comparison is
  // exact.
  const Row rows[] = {
      {sig, true},
      {"032D0F371B874F9D0DCEFDF45CAA1EDF", false},
      {sig + "0", false},
      {sig.substr(0, 31), false},
      {"132d0f371b874f9d0dcefdf45caa1edf", false},
      {"", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(signature_matches(sig, row.given), row.matches) << row.given;
  }
  // A signature that could not be computed matches nothing, not even an empty one.
  EXPECT_FALSE(signature_matches("", ""));
}

TEST(Unsubscribe, CommandQuoting) {
  struct Row {
    const char* list;
    const char* email;
    const char* line;
  };
  // Inside the quotes, each double quote and backslash gets a backslash put before it; blanks and
  // other characters pass unchanged, and an empty email gives "".
  const Row rows[] = {
      {"news@l.test", "ann@x.test", R"(LIST "news@l.test" UNSUBSCRIBE "ann@x.test")"},
      {"News@L.test", "A B@x.test", R"(LIST "News@L.test" UNSUBSCRIBE "A B@x.test")"},
      {"n@l.test", R"(a"b@x.test)", R"(LIST "n@l.test" UNSUBSCRIBE "a\"b@x.test")"},
      {R"(n\@l.test)", R"(\"@x)", R"(LIST "n\\@l.test" UNSUBSCRIBE "\\\"@x")"},
      {"n@l.test", "", R"(LIST "n@l.test" UNSUBSCRIBE "")"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(unsubscribe_command(row.list, row.email), row.line);
  }
}

TEST(Unsubscribe, ListDomainAllowed) {
  // Entries match the list's domain ignoring ASCII case, but a trailing blank is kept, so
  // "other.test " matches only a domain ending in that blank.
  const std::vector<std::string> allowed{"Lists.Example.TEST", "other.test "};
  struct Row {
    const char* list;
    bool ok;
  };
  // Subdomains do not match their parent, and an address with two @ signs, an empty domain or no @
  // is refused.
  const Row rows[] = {
      {"n@lists.example.test", true},
      {"n@LISTS.EXAMPLE.TEST", true},
      {"n@other.test", false},
      {"n@other.test ", true},
      {"n@x@lists.example.test", false},
      {"n@sub.lists.example.test", false},
      {"n@", false},
      {"nodomain", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(list_domain_allowed(allowed, row.list), row.ok) << row.list;
  }
  EXPECT_TRUE(list_domain_allowed({}, "n@anything"));
}

}  // namespace
}  // namespace ovaro::handlers::unsub
