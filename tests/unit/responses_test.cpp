#include "http/responses.hpp"

#include <gtest/gtest.h>

namespace ovaro::http {
namespace {

TEST(Responses, AttachmentDispositionEscapesAndAddsTheUtf8Form) {
  struct Row {
    std::string_view name;
    std::string_view value;
  };
  const Row rows[] = {
      {"report.docx", R"(attachment; filename="report.docx")"},
      {"", R"(attachment; filename="")"},
      {"a b;c,d.txt", R"(attachment; filename="a b;c,d.txt")"},
      // Quote and backslash are escaped; nothing can close the quoted string early.
      {R"(say "hi"\x.html)", R"(attachment; filename="say \"hi\"\\x.html")"},
      // Control characters (C0, DEL) become "_", so no header line can be broken.
      {"a\r\nSet-Cookie: x\t\x7f.txt", R"(attachment; filename="a__Set-Cookie: x__.txt")"},
      // Non-ASCII: an ASCII stand-in and the exact name in RFC 5987 form.
      {"R\xC3\xA9sum\xC3\xA9 1.odt",
       R"(attachment; filename="R_sum_ 1.odt"; filename*=UTF-8''R%C3%A9sum%C3%A9%201.odt)"},
      {"\xE2\x82\xAC \"q\".pdf",
       R"(attachment; filename="_ \"q\".pdf"; filename*=UTF-8''%E2%82%AC%20%22q%22.pdf)"},
      // A C1 control is replaced in both forms; attr-chars stay as they are.
      {"x\xC2\x85y\xC3\xA4!#$&+-.^_`|~z",
       "attachment; filename=\"x_y_!#$&+-.^_`|~z\"; "
       "filename*=UTF-8''x_y%C3%A4!#$&+-.^_`|~z"},
      // Bytes that are not UTF-8 are replaced, and alone do not call for the UTF-8 form.
      {"bad\xFF.txt", R"(attachment; filename="bad_.txt")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(attachment_disposition(row.name), row.value);
  }
}

TEST(Responses, AttachmentResponseKeepsGuestBytesFromRunning) {
  const Response r = attachment_response(200, "text/html", "<script>alert(1)</script>", "x.html");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type"), "text/html");
  EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.headers.get("content-security-policy"), "sandbox");
  EXPECT_EQ(r.headers.get("content-disposition"), R"(attachment; filename="x.html")");
  EXPECT_EQ(std::get<std::string>(r.body), "<script>alert(1)</script>");
}

TEST(Responses, HeaderValueSafe) {
  const std::pair<std::string_view, bool> rows[] = {
      {"https://edit.example.test", true},
      {"", true},
      {"a\tb", true},
      {"caf\xC3\xA9", true},
      {"a\r\nSet-Cookie: x", false},
      {"a\nb", false},
      {"a\x7f", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& [value, safe] : rows) {
    SCOPED_TRACE(value);
    EXPECT_EQ(header_value_safe(value), safe);
  }
}

}  // namespace
}  // namespace ovaro::http
