#include "handlers/share_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "handlers/request_info.hpp"

namespace ovaro::handlers {
namespace {

// Captures as the route table hands them over (decoded once already: the client sent "%2541"
// for "%41"), decoded once more here.
TEST(ShareLink, ParsesBehindThePrefixAfterASecondDecode) {
  const auto got = read_share_link("/poll/", "~o@example.test/p%41/pwd/K%2F1/x");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->op, "poll");
  EXPECT_EQ(got->user_domain, "o@example.test");
  EXPECT_EQ(got->resource_path, "pA");
  EXPECT_EQ(got->key, "K");
  EXPECT_EQ(got->remainder, "1/x");
}

TEST(ShareLink, RefusesUnparsableAndHostilePaths) {
  struct Row {
    const char* name;
    const char* capture;
    bool parse_error;
  };
  const Row rows[] = {
      {"no account", "poll-1/pwd/k", true},
      {"no pwd", "~o@e.t/F", true},
      {"dot-dot climbs to another account", "~a@b%2F..%2F~root@x/F/pwd/k/r", false},
      {"dot-dot written %2E%2E", "~a@b/F/%2E%2E/G/pwd/k", false},
      {"dot-dot at the end", "~a@b/F/../pwd/k", false},
      {"single dot segment", "~a@b/./F/pwd/k", false},
      {"backslash", "~a@b/F%5C..%5CG/pwd/k", false},
      {"line feed", "~a@b/F%0A/pwd/k", false},
      {"nul", "~a@b/F%00/pwd/k", false},
      {"delete", "~a@b/F%7F/pwd/k", false},
      {"C1 control", "~a@b/F%C2%85/pwd/k", false},
      {"control in the account", "~a%0D@b/F/pwd/k", false},
      // No XML document carries U+FFFE or U+FFFF: a stand-in for one would name another item.
      {"U+FFFE", "~a@b/p%EF%BF%BE/pwd/k", false},
      {"U+FFFF in the account", "~a%EF%BF%BF@b/F/pwd/k", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = read_share_link("/upload/", row.capture);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().parse_error.has_value(), row.parse_error);
  }
}

TEST(ShareLink, KeepsWhatIsOnlyUnusual) {
  const char* const ok[] = {
      "~a@b/pwd/k/file.txt",          // the account root
      "~a@b/F..G/...x/pwd/k/r",       // dots inside names
      "~a@b/F//G/pwd/k/r",            // an empty segment
      "~a@b/R%C3%A9sum%C3%A9/pwd/k",  // non-ASCII
      "~a@b/p%EF%BF%BD/pwd/k",        // U+FFFD itself, and the noncharacter U+FDD0
      "~a@b/p%EF%B7%90/pwd/k",
      "~a@b/R%26D%20%22x%22'y/pwd/k",  // "&", quotes
      "~a@b/F/pwd/k/..",               // the remainder is the route's own business
      "~a@b/F/pwd/%0A/r",              // so is the key
  };
  for (const char* capture : ok) {
    SCOPED_TRACE(capture);
    EXPECT_TRUE(read_share_link("/view/", capture).has_value());
  }
}

TEST(ShareLink, PlainNames) {
  for (const char* name : {"report.docx", ".profile", "a..b", "r\xC3\xA9sum\xC3\xA9.odt", "a\xEF\xBF\xBD.txt",
                           "R&D \"x\".docx"}) {
    EXPECT_TRUE(is_plain_name(name)) << name;
  }
  for (const char* name :
       {"", ".", "..", "a/b", "a\\b", "a\tb", "a\x7F", "a\xC2\x9F", "a\xEF\xBF\xBE.txt", "a\xEF\xBF\xBF"}) {
    EXPECT_FALSE(is_plain_name(name)) << name;
  }
}

// Captures as the route table hands them over, for a log line: a share link that the readers
// accept shows after its key only the name that the upload stores under; anything else hides
// everything after its first "pwd", as a mangled copy of a link may hold its key there.
TEST(ShareLink, MaskedKeys) {
  struct Row {
    const char* capture;
    bool share_link;
    const char* logged;
  };
  const Row rows[] = {
      {"~a@b/F/pwd/SECRET/x.txt", true, "~a@b/F/pwd/***/x.txt"},
      {"~a@b/pwd/x/pwd/SECRET", true, "~a@b/pwd/***"},
      {"~a@b/F/pwd/", true, "~a@b/F/pwd/"},  // an empty key hides nothing
      {"~a@b/F/pwd//SECRET/x", true, "~a@b/F/pwd//***"},
      // A capture decoded once still holds what `read_share_link` decodes again.
      {"~a@b/F/pwd%2FSECRET/x.docx", true, "~a@b/F/pwd%2F***/x.docx"},
      {"~a@b/F/pw%64/SECRET/x.docx", true, "~a@b/F/pw%64/***/x.docx"},
      // Refused by the grammar, which wants "pwd" in lower case, or by the safety rules.
      {"~a@b/F/PWD/SECRET/x.txt", false, "~a@b/F/PWD***"},
      {"~a@b/F/Pwd/SECRET", false, "~a@b/F/Pwd***"},
      {"~a@b/pwdx/F", false, "~a@b/pwd***"},
      {"~a@b/F", false, "~a@b/F"},
      {"~a@b/../F/pwd/SECRET/x", false, "~a@b/../F/pwd***"},
      // A dot segment, a "\" or a control character where the key stands: no key of a link.
      {"~a@b/F/pwd/./SECRET/x.docx", false, "~a@b/F/pwd***"},
      {"~a@b/F/pwd/%2E%2E/SECRET", false, "~a@b/F/pwd***"},
      {"~a@b/F/pwd/K\\SECRET/x", false, "~a@b/F/pwd***"},
      {"~a@b/F/pwd/K%0ASECRET/x", false, "~a@b/F/pwd***"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capture);
    EXPECT_EQ(is_share_link("/upload/", row.capture), row.share_link);
    EXPECT_EQ(mask_link_key("PUT", "/upload/", row.capture), row.logged);
  }
  const auto refused = read_share_link("/upload/", "~a@b/F/pwd%2520/SECRET/x.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(mask_link_key(refused.error()), "/upload/~a@b/F/pwd***");
}

// What each route shows after the key, in the span and in its own lines alike: the one file name
// that it reads there as a plain name, on the routes that read one; nothing on every other route,
// and nothing where a stray segment in front of the key leaves more than one name behind it.
TEST(ShareLink, LogsOnlyTheFileNameThatTheRouteReads) {
  struct Row {
    const char* method;
    const char* prefix;
    const char* capture;  // decoded once
    const char* logged;
  };
  const Row rows[] = {
      // The folder routes, with names that are unusual but plain.
      {"GET", "/edit-in/", "~a@b/Docs/pwd/KEY/report.docx", "~a@b/Docs/pwd/***/report.docx"},
      {"HEAD", "/edit-in/", "~a@b/Docs/pwd/KEY/a:b.docx", "~a@b/Docs/pwd/***/a:b.docx"},
      {"GET", "/view-in/", "~a@b/Docs/pwd/KEY/CON.docx", "~a@b/Docs/pwd/***/CON.docx"},
      {"GET", "/convert-in/", "~a@b/Docs/pwd/KEY/\u202Efdp.exe", "~a@b/Docs/pwd/***/\u202Efdp.exe"},
      {"GET", "/edit-in/", "~a@b/Docs/pwd/KEY/Q1%20report.docx", "~a@b/Docs/pwd/***/Q1%20report.docx"},
      {"POST", "/cleanup-in/", "~a@b/Docs/pwd/KEY/.ovaro-tmp-1-x.docx",
       "~a@b/Docs/pwd/***/.ovaro-tmp-1-x.docx"},
      {"POST", "/save-in/", "~a@b/Docs/pwd/KEY/x.docx", "~a@b/Docs/pwd/***/x.docx"},
      {"POST", "/save-as-in/", "~a@b/Docs/pwd/KEY//x.docx", "~a@b/Docs/pwd/***/x.docx"},
      {"GET", "/wopi-in/", "~a@b/Shared/pwd/KEY/file.docx/files/ID/contents",
       "~a@b/Shared/pwd/***/file.docx/***"},
      {"POST", "/wopi-in/", "~a@b/Shared/pwd/KEY/file.docx/files/0", "~a@b/Shared/pwd/***/file.docx/***"},
      {"GET", "/wopi-in-ro/", "~a@b/Shared/pwd/KEY/file.docx/files/0", "~a@b/Shared/pwd/***/file.docx/***"},
      {"PUT", "/upload/", "~a@b/Drop/pwd/KEY/x.txt", "~a@b/Drop/pwd/***/x.txt"},
      {"GET", "/album-img/", "~a@b/A/pwd/KEY/img.png", "~a@b/A/pwd/***/img.png"},
      // Stray segments before the key: the route reads no plain name after the key it takes.
      {"GET", "/edit-in/", "~a@b/Docs/pwd/x/KEY/report.docx", "~a@b/Docs/pwd/***"},
      {"GET", "/edit-in/", "~a@b/Docs/pwd/ /KEY/report.docx", "~a@b/Docs/pwd/***"},
      {"GET", "/edit-in/", "~a@b/Docs/pwd/-/KEY/report.docx", "~a@b/Docs/pwd/***"},
      {"GET", "/edit-in/", "~a@b/Docs/pwd/.../KEY/report.docx", "~a@b/Docs/pwd/***"},
      {"GET", "/wopi-in/", "~a@b/Shared/pwd/x/KEY/file.docx/files/0", "~a@b/Shared/pwd/***"},
      {"PUT", "/upload/", "~a@b/Drop/pwd/x/KEY/x.txt", "~a@b/Drop/pwd/***"},
      {"GET", "/album-img/", "~a@b/A/pwd/x/KEY/img.png", "~a@b/A/pwd/***"},
      // Routes that read no file name after the key, or not by this method.
      {"GET", "/view/", "~a@b/f.txt/pwd/x/KEY/", "~a@b/f.txt/pwd/***"},
      {"GET", "/view/", "~a@b/Docs/pwd/KEY/report.docx", "~a@b/Docs/pwd/***"},
      {"GET", "/convert/", "~a@b/f.docx/pwd/KEY/x", "~a@b/f.docx/pwd/***"},
      {"GET", "/wopi/", "~a@b/f.docx/pwd/KEY/files/0", "~a@b/f.docx/pwd/***"},
      {"GET", "/poll/", "~a@b/p1/pwd/KEY/x", "~a@b/p1/pwd/***"},
      {"GET", "/album/", "~a@b/A/pwd/KEY/img.png", "~a@b/A/pwd/***"},
      {"GET", "/upload/", "~a@b/Drop/pwd/KEY/x.txt", "~a@b/Drop/pwd/***"},
      {"POST", "/edit-in/", "~a@b/Docs/pwd/KEY/report.docx", "~a@b/Docs/pwd/***"},
      // What the route refuses as a name: no folder, no "/files/", a dot segment, a name it reads
      // as more than one segment.
      {"GET", "/edit-in/", "~a@b/pwd/KEY/report.docx", "~a@b/pwd/***"},
      {"GET", "/wopi-in/", "~a@b/Shared/pwd/KEY/file.docx", "~a@b/Shared/pwd/***"},
      {"GET", "/edit-in/", "~a@b/Docs/pwd/KEY/..", "~a@b/Docs/pwd/***"},
      {"GET", "/album-img/", "~a@b/A/pwd/KEY/a..png", "~a@b/A/pwd/***"},
      {"GET", "/edit-in/", "~a@b/Docs/pwd/KEY/a%2Fb.docx", "~a@b/Docs/pwd/***"},
      // A name that holds the key (a link whose key was pasted twice) or a "pwd" in any decoding (a
      // copy of another link behind this one) is not shown.
      {"GET", "/view-in/", "~a@b/F/pwd/KEY/KEY", "~a@b/F/pwd/***"},
      {"GET", "/view-in/", "~a@b/F/pwd/KEY/KEY.docx", "~a@b/F/pwd/***"},
      {"GET", "/view-in/", "~a@b/F/pwd/KEY/x%25252Fpwd%25252FOTHER", "~a@b/F/pwd/***"},
      {"GET", "/view-in/", "~a@b/F/pwd/KEY/%2550WD.docx", "~a@b/F/pwd/***"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.prefix + row.capture);
    EXPECT_EQ(mask_link_key(row.method, row.prefix, row.capture), row.logged);
  }
}

TEST(ShareLink, ControlCharacters) {
  using namespace std::string_literals;
  for (const std::string& text : {"a\nb"s, "\r"s, "a\0b"s, "\x7F"s, "\xC2\x80"s, "x\xC2\x9F"s, "\x1F"s}) {
    EXPECT_TRUE(has_control_character(text)) << text;
  }
  // A backslash, U+00A0 (C2 A0) and a lone C2 byte at the end are no control characters.
  for (const std::string& text : {"a\\b"s, "\xC2\xA0"s, "x\xC2"s, "r\xC3\xA9sum\xC3\xA9"s, ""s}) {
    EXPECT_FALSE(has_control_character(text)) << text;
  }
}

TEST(RequestInfo, ClientAddress) {
  namespace ip = boost::asio::ip;
  struct Row {
    const char* peer;
    const char* header;  // nullptr: no header
    const char* expected;
  };
  const Row rows[] = {
      {"127.0.0.1", "203.0.113.9", "203.0.113.9"},
      {"127.8.9.10", "2001:db8::1", "2001:db8::1"},
      {"::1", "203.0.113.9", "203.0.113.9"},
      {"127.0.0.1", "203.0.113.9, 198.51.100.1", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.009", "127.0.0.1"},
      {"127.0.0.1", "[2001:db8::1]", "127.0.0.1"},
      {"127.0.0.1", "fe80::1%eth0", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.9:80", "127.0.0.1"},
      {"127.0.0.1", " 203.0.113.9", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.9\xC2\xA0", "127.0.0.1"},
      {"127.0.0.1", nullptr, "127.0.0.1"},
      {"198.51.100.7", "203.0.113.9", "198.51.100.7"},
      {"::ffff:127.0.0.1", "203.0.113.9", "::ffff:127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.peer) + " / " + (row.header ? row.header : "-"));
    http::Headers headers;
    if (row.header != nullptr) {
      headers.add("cf-connecting-ip", row.header);
    }
    const ip::tcp::endpoint peer(ip::make_address(row.peer), 40000);
    EXPECT_EQ(client_ip(peer, headers).to_string(), row.expected);
  }
}

TEST(RequestInfo, DeclaredLength) {
  struct Row {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  const Row rows[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"+12", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"12\t", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    http::Headers headers;
    headers.add("content-length", row.value);
    EXPECT_EQ(declared_length(headers), row.expected);
  }
  EXPECT_EQ(declared_length(http::Headers{}), std::nullopt);
}

}  // namespace
}  // namespace ovaro::handlers
