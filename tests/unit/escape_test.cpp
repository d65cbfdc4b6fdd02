/*
 * Table-driven checks of the escaping and encoding helpers: HTML and attribute escaping, the
 * web-address scheme filter, percent-encoding of components, path segments and whole paths,
 * percent-decoding, XML reference decoding, Base64 with its error reporting, and the bare status
 * response. Each test pairs inputs with exact expected outputs, so a change to any encoding table
 * shows up as a single failing row.
 */
#include "escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovaro {
namespace {

TEST(EscapeHtml, EscapesEachCharacterOnce) {
  struct Row {
    std::string_view text;
    std::string_view html;
    std::string_view attr;
  };
  // attr_escape differs from html_escape only in leaving the apostrophe alone. Both escape "&"
  // every time, so already escaped text is escaped again rather than kept.
  const Row rows[] = {
      {"", "", ""},
      {"plain caf\u00E9 \u65E5\u672C", "plain caf\u00E9 \u65E5\u672C", "plain caf\u00E9 \u65E5\u672C"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"<a href=\"x\">it's</a>", "&lt;a href=&quot;x&quot;&gt;it&#39;s&lt;/a&gt;",
       "&lt;a href=&quot;x&quot;&gt;it's&lt;/a&gt;"},
      {"''\"\"", "&#39;&#39;&quot;&quot;", "''&quot;&quot;"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(html_escape(row.text), row.html);
    EXPECT_EQ(attr_escape(row.text), row.attr);
  }
}

// A link is kept only where a browser would load a web page: its scheme read as the browser reads
// it, after blanks and control characters at either end and tabs and line breaks anywhere.
TEST(EscapeWebAddress, OnlyHttpHttpsAndRelativeAddresses) {
  struct Row {
    std::string_view address;
    bool web;
  };
  using namespace std::string_view_literals;
  // A leading colon, a leading digit, a leading "./", or a blank or control byte inside the name
  // keeps the text from parsing as a scheme. Such rows are therefore relative and allowed.
  const Row rows[] = {
      {"https://d.test/x?a=1&b=2#p", true},
      {"http://d.test", true},
      {"HTTPS://D.TEST/", true},
      {"hTtP:relative", true},
      {" \x01https://d.test/ \x1f", true},
      {"ht\ttp\ns://d.test", true},
      // No scheme: resolved against the page's own address.
      {"", true},
      {"/docs/q3.pdf", true},
      {"q3.pdf", true},
      {"?v=2", true},
      {"#part", true},
      {"//d.test/x", true},
      {":javascript:alert(1)", true},
      {"1javascript:alert(1)", true},
      {"./javascript:alert(1)", true},
      {"java script:alert(1)", true},
      {"java\x01script:alert(1)", true},
      // A full-width letter is no scheme letter.
      {"\xef\xbd\x8a"
       "avascript:alert(1)",
       true},
      // Any other scheme, however it is spelled.
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" javascript:alert(1)", false},
      {"\x01\x1fjavascript:alert(1)", false},
      {"\0javascript:alert(1)"sv, false},
      {"\n\t javascript:alert(1) \n", false},
      {"java\tscript:alert(1)", false},
      {"jav\r\nascript:alert(1)", false},
      {"javascript\n:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"DATA:text/html;base64,PHNjcmlwdD4=", false},
      {"vbscript:msgbox(1)", false},
      {"VBScript:msgbox(1)", false},
      {"https+x:alert(1)", false},
      {"http.s:x", false},
      {"mailto:a@d.test", false},
      {"ftp://d.test/x", false},
      {"file:///etc/passwd", false},
      {"blob:https://d.test/1", false},
  };
  for (const Row& row : rows) {
    // PrintToString writes control bytes and the NUL in readable form, so the failing row can be
    // identified from the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(row.address)));
    EXPECT_EQ(is_web_address(row.address), row.web);
  }
}

TEST(EscapeUnreserved, EncodesComponentsAndPathSegments) {
  struct Row {
    std::string_view text;
    std::string_view component;
    std::string_view path;
  };
  // encode_component escapes "/" as well, while encode_path_unreserved keeps it and the empty
  // segments around it. Both escape "%", so "%2F" becomes "%252F" instead of passing through.
  const Row rows[] = {
      {"", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a b+c&d=e", "a%20b%2Bc%26d%3De", "a%20b%2Bc%26d%3De"},
      {"Team/Résumé.odt", "Team%2FR%C3%A9sum%C3%A9.odt", "Team/R%C3%A9sum%C3%A9.odt"},
      {"/a//b/", "%2Fa%2F%2Fb%2F", "/a//b/"},
      {"%2F", "%252F", "%252F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(encode_component(row.text), row.component);
    EXPECT_EQ(encode_path_unreserved(row.text), row.path);
  }
}

TEST(EscapeSegment, EncodesOnlyWhatBreaksAWebAddressPath) {
  struct Row {
    std::string_view text;
    std::string_view encoded;
  };
  // encode_segment keeps the sub-delimiters, ":", "@" and "/" literal. It escapes only blanks,
  // control bytes, DEL, non-ASCII bytes and the listed characters.
  const Row rows[] = {
      {"", ""},
      {"AZaz09-._~!$&'()*+,;=:@/", "AZaz09-._~!$&'()*+,;=:@/"},
      {" \"#%<>?[\\]^`{|}", "%20%22%23%25%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D"},
      {"\x01\x1F\x7F", "%01%1F%7F"},
      {"Q1 plan \u00E4.docx", "Q1%20plan%20%C3%A4.docx"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(encode_segment(row.text), row.encoded);
  }
}

TEST(EscapePercentDecode, DecodesThenReadsLossyUtf8) {
  struct Row {
    std::string_view text;
    std::string_view decoded;
  };
  // Malformed escapes are copied as they stand, and "+" stays a plus. In "%%41" the first "%" is
  // kept and "%41" becomes "A". After decoding, invalid UTF-8 becomes U+FFFD: a truncated sequence
  // gives one replacement, each stray continuation byte gives one, and the encoded surrogate gives
  // three.
  const Row rows[] = {
      {"", ""},
      {"%20", " "},
      {"%4a%4A", "JJ"},
      {"a+b", "a+b"},
      {"%2B", "+"},
      {"a%2Fb", "a/b"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"%C3%A9", "\u00E9"},
      {"%FF", "\uFFFD"},
      {"%C3", "\uFFFD"},
      {"a%E2%82b", "a\uFFFDb"},
      {"%80%80", "\uFFFD\uFFFD"},
      {"%F0%9F%98%80", "\U0001F600"},
      {"%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},
      {"\xC3\xA9%20", "\u00E9 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(percent_decode(row.text), row.decoded);
  }
}

TEST(EscapeXmlDecode, DecodesReferencesInOnePass) {
  struct Row {
    std::string_view text;
    std::string_view decoded;
  };
  // Decoding runs once, left to right, so "&amp;lt;" yields "&lt;" and "&#38;amp;" yields "&amp;".
  // Only the five lower-case named entities, decimal references and lower-case "x" hexadecimal
  // references count. A reference to zero, to a surrogate, or beyond U+10FFFF is left as written.
  const Row rows[] = {
      {"", ""},
      {"plain", "plain"},
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&amp;lt;", "&lt;"},
      {"&#65;&#x42;&#x6a;&#0067;", "ABjC"},
      {"&#233;&#x65E5;&#x1F600;", "\u00E9\u65E5\U0001F600"},
      {"&#x10FFFF;", "\U0010FFFF"},
      // Kept as written: malformed, unknown, or not a Unicode scalar value.
      {"a & b", "a & b"},
      {"&amp", "&amp"},
      {"&AMP;&nbsp;&;&#;&#x;&X41;", "&AMP;&nbsp;&;&#;&#x;&X41;"},
      {"&#X41;&#12a;&#xG;&# 65;", "&#X41;&#12a;&#xG;&# 65;"},
      {"&#0;&#xD800;&#xDFFF;&#x110000;&#99999999999999999999;",
       "&#0;&#xD800;&#xDFFF;&#x110000;&#99999999999999999999;"},
      {"&&amp;", "&&"},
      {"&#38;amp;", "&amp;"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(xml_decode(row.text), row.decoded);
  }
}

TEST(EscapeBase64, RoundTripsAndEncodesCanonically) {
  struct Row {
    std::string_view bytes;
    std::string_view text;
  };
  // One leftover byte gives two symbols and "==", and two leftover bytes give three symbols and
  // "=".
  const Row rows[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\0\xFF\xFE\x3E\x3F", 5), "AP/+Pj8="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(base64_encode(row.bytes), row.text);
    EXPECT_EQ(base64_decode(row.text), std::string(row.bytes));
  }
  // Every byte value from 0 to 255 goes through encode and then decode.
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(EscapeBase64, RefusesAnythingButTheCanonicalForm) {
  using K = Base64Error::Kind;
  struct Row {
    std::string_view text;
    Base64Error error;
    std::string_view description;
  };
  // Length is checked first and must be a multiple of four, so the nine-byte newline row fails on
  // length while the eight-byte one fails on the byte. "=" is allowed only as final padding. The
  // last symbol before the padding must leave no unused bits set, which "Zh==" and "Zm9=" break.
  const Row rows[] = {
      {"Zg", {K::InvalidLength, 2}, "invalid length 2"},
      {"Zm9vY", {K::InvalidLength, 5}, "invalid length 5"},
      {"Zm9v\nYg==", {K::InvalidLength, 9}, "invalid length 9"},
      {"Zm9v\nYg=", {K::InvalidByte, 4, '\n'}, "invalid byte 0x0a at offset 4"},
      {" Zg=", {K::InvalidByte, 0, ' '}, "invalid byte 0x20 at offset 0"},
      {"Zm-_", {K::InvalidByte, 2, '-'}, "invalid byte 0x2d at offset 2"},
      {"Zg==Zg==", {K::InvalidByte, 2, '='}, "invalid byte 0x3d at offset 2"},
      {"Z===", {K::InvalidByte, 1, '='}, "invalid byte 0x3d at offset 1"},
      {"====", {K::InvalidByte, 0, '='}, "invalid byte 0x3d at offset 0"},
      {"Zg=A", {K::InvalidByte, 2, '='}, "invalid byte 0x3d at offset 2"},
      {"Zh==", {K::InvalidLastSymbol, 1, 'h'}, "invalid last symbol 0x68 at offset 1"},
      {"Zm9=", {K::InvalidLastSymbol, 2, '9'}, "invalid last symbol 0x39 at offset 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto decoded = base64_decode(row.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), row.error);
    EXPECT_EQ(base64_error_text(decoded.error()), row.description);
  }
}

TEST(EscapeStatusResponse, CarriesOnlyTheStatus) {
  // The response has a plain, non-streamed body holding the empty string, and no headers.
  const http::Response response = status_response(404);
  EXPECT_EQ(response.status, 404u);
  EXPECT_TRUE(response.headers.empty());
  ASSERT_FALSE(response.streamed());
  EXPECT_EQ(std::get<std::string>(response.body), "");
}

}  // namespace
}  // namespace ovaro
