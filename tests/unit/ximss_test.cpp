#include "ximss.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "handlers/debug.hpp"

namespace ovaro {
namespace {

TEST(XimssText, EscapeAttrTextAndTruncate) {
  EXPECT_EQ(xml_escape("< &\"'&amp;>"), "&lt; &amp;&quot;&apos;&amp;amp;&gt;");

  // Values come from what the XML parser read: decoded, never from inside other markup, and none
  // from a reply that does not read as XML.
  struct AttrCase {
    const char* name;
    std::string_view xml, tag, attr;
    std::optional<std::string> want;
  };
  const AttrCase attrs[] = {
      {"plain", R"(<XIMSS><session urlID="abc" userName="u@d"/></XIMSS>)", "session", "urlID", "abc"},
      {"entities_decoded", R"(<response errorText="a &amp; b &#x41;"/>)", "response", "errorText", "a & b A"},
      {"empty_value_present", R"(<session urlID=""/>)", "session", "urlID", ""},
      {"first_element_only", R"(<XIMSS><response id="1"/><response errorText="x"/></XIMSS>)", "response",
       "errorText", std::nullopt},
      {"prefix_tag_matches", R"(<sessionX urlID="p"/>)", "session", "urlID", "p"},
      {"longer_name_is_another", R"(<session myurlID="q"/>)", "session", "urlID", std::nullopt},
      {"name_inside_a_value", R"(<fileInfo fileName="notes size=" size="1234"/>)", "fileInfo", "size",
       "1234"},
      {"only_inside_a_value", R"(<fileInfo fileName="a size=&quot;9&quot;"/>)", "fileInfo", "size",
       std::nullopt},
      {"error_reply", R"(<response errorText="x errorNum=" errorNum="7"/>)", "response", "errorNum", "7"},
      {"single_quotes", R"(<session urlID='s1' userName="u"/>)", "session", "urlID", "s1"},
      {"blanks_around_equals", "<session urlID = \"s2\"/>", "session", "urlID", "s2"},
      {"gt_inside_a_value", R"(<fileInfo fileName="a>b" size="5"/>)", "fileInfo", "size", "5"},
      {"no_tag", R"(<other a="1"/>)", "session", "a", std::nullopt},
      {"inside_a_comment", R"(<!-- <session urlID="c"/> --><session urlID="s"/>)", "session", "urlID", "s"},
      {"inside_cdata", R"(<XIMSS><![CDATA[<session urlID="c"/>]]><session urlID="s"/></XIMSS>)", "session",
       "urlID", "s"},
      {"inside_an_instruction", R"(<?x <session urlID="c"/> ?><session urlID="s"/>)", "session", "urlID",
       "s"},
      {"inside_a_value", R"(<XIMSS><a b='&lt;session urlID="c"/>'/><session urlID="s"/></XIMSS>)", "session",
       "urlID", "s"},
      {"doctype_with_declarations",
       R"(<!DOCTYPE x [<!ELEMENT x ANY><!-- <!ENTITY e "v"> -->]><session urlID="s"/>)", "session", "urlID",
       "s"},
      // Not XML, or XML whose meaning hangs on declarations this client does not apply: no value.
      {"no_closing_quote", R"(<session urlID="abc/>)", "session", "urlID", std::nullopt},
      {"lt_in_a_value", R"(<XIMSS><a b='<session urlID="c"/>'/><session urlID="s"/></XIMSS>)", "session",
       "urlID", std::nullopt},
      {"two_roots", R"(<session urlID="a"/><session urlID="b"/>)", "session", "urlID", std::nullopt},
      {"entity_declaration", R"(<!DOCTYPE x [<!ENTITY e "<session urlID='c'/>">]><session urlID="s"/>)",
       "session", "urlID", std::nullopt},
      {"undeclared_entity_with_external_dtd", R"(<!DOCTYPE x SYSTEM "x.dtd"><session urlID="&e;"/>)",
       "session", "urlID", std::nullopt},
      {"external_dtd_of_a_standalone_document",
       R"(<?xml version="1.0" standalone="yes"?><!DOCTYPE x SYSTEM "x.dtd"><session urlID="s"/>)", "session",
       "urlID", std::nullopt},
      // After a parameter entity's reference the parser skips declarations and drops undeclared
      // entities from attribute values.
      {"undeclared_entity_after_a_parameter_entity", R"(<!DOCTYPE r [ %pe; ]><r><session urlID="&x;"/></r>)",
       "session", "urlID", std::nullopt},
      {"attribute_list_after_a_parameter_entity",
       R"(<!DOCTYPE r [ %pe; <!ATTLIST session urlID CDATA "d"> ]><r><session/></r>)", "session", "urlID",
       std::nullopt},
  };
  for (const auto& c : attrs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_attr(c.xml, c.tag, c.attr), c.want);
  }

  EXPECT_EQ(xml_text("<a><base64> QUJD </base64></a>", "base64"), " QUJD ");
  EXPECT_EQ(xml_text("<fileAttrData/>", "fileAttrData"), std::nullopt);
  EXPECT_EQ(xml_text("<x>", "y"), std::nullopt);
  EXPECT_EQ(xml_text("<a><!-- <base64>QUJD</base64> --><base64>WFla</base64></a>", "base64"), "WFla");
  EXPECT_EQ(xml_text("<base64>a<!-- </base64> -->b</base64>", "base64"), "a<!-- </base64> -->b");
  EXPECT_EQ(xml_text("<fileAttrData a='>'><key>k</key></fileAttrData>", "fileAttrData"), "<key>k</key>");
  EXPECT_EQ(xml_text("<fileAttrData><key>k</key>", "fileAttrData"), std::nullopt);

  EXPECT_EQ(truncate_for_log(std::string(200, 'a')), std::string(200, 'a'));
  std::string two_byte;
  for (int i = 0; i < 150; ++i) {
    two_byte += "\xc3\xa9";
  }
  EXPECT_EQ(truncate_for_log(two_byte), two_byte.substr(0, 200) + "...");
  const std::string spanning = std::string(199, 'a') + "\xe2\x82\xac" + "tail";  // bytes 199..201
  EXPECT_EQ(truncate_for_log(spanning), std::string(199, 'a') + "...");
}

// XML 1.0 has no way to write C0 controls other than TAB, LF and CR, nor U+FFFE and U+FFFF, not
// even as references: a document holding one is refused whole. Each becomes U+FFFD; DEL and the C1
// controls are XML characters and stay.
TEST(XimssText, CharactersXmlCannotCarryBecomeReplacements) {
  constexpr std::string_view kFffd = "\xEF\xBF\xBD";
  struct Row {
    std::string_view text;
    std::string want;
  };
  const Row rows[] = {
      {std::string_view("a\0b", 3), fmt::format("a{}b", kFffd)},
      {"\x01\x08\x0B\x0C\x1B\x1F", fmt::format("{0}{0}{0}{0}{0}{0}", kFffd)},
      {"\t\n\r", "\t\n\r"},
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", fmt::format("x{0}y{0}z", kFffd)},
      {"\xEF\xBF\xBD\xEF\xBF\xBC\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xEF\xBF\xBC\xF0\x9F\x98\x80"},
      {"\x7F\xC2\x85\xC2\x9F", "\x7F\xC2\x85\xC2\x9F"},
      {"<\x01&", fmt::format("&lt;{}&amp;", kFffd)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(xml_escape(row.text), row.want);
  }
  // Every text of a document passes the one rule: the mail's body and its one-line fields alike.
  EXPECT_EQ(ximss_doc::message_submit("o@x", "o@x", "Hi \xEF\xBF\xBF", "a\x01\x1B\xEF\xBF\xBE"),
            fmt::format(R"(<XIMSS><messageSubmit id="e1"><EMail><From>o@x</From><Subject>Hi {0}</Subject>)"
                        R"(<To>o@x</To><MIME type="text" subtype="plain" charset="utf-8">a{0}{0}{0}</MIME>)"
                        R"(</EMail></messageSubmit></XIMSS>)",
                        kFffd));
}

// A token of many megabytes that the parser's pieces cut (here a comment) costs a few times what Base64
// content of the same size costs, not many times: it is not read again from its start with each
// piece.
TEST(XimssText, LongTokensAreNotReadOverAndOver) {
  const auto best_of_five = [](const std::string& reply) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 5; ++run) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(XmlReply::read(reply).has_value());
      best = std::min(best, std::chrono::steady_clock::now() - started);
    }
    return std::chrono::duration<double>(best).count();
  };
  const std::string filler(16 << 20, 'c');
  const double content = best_of_five(R"(<XIMSS><fileData id="r1"><base64>)" + filler +
                                      R"(</base64></fileData><response id="r1"/></XIMSS>)");
  const double comment = best_of_five("<XIMSS><!--" + filler + R"(--><response id="r1"/></XIMSS>)");
  EXPECT_LT(comment, 6 * content) << content << " s for content, " << comment << " s for a comment";
}

TEST(XimssText, FileListParsing) {
  const auto reply = XmlReply::read(
      R"(<XIMSS><fileInfo id="l1" size="3"/><fileInfo fileName=""/><fileInfo fileName="a" size="+12" )"
      R"(timeModified="20261213T101010"/><fileInfo fileName="R&amp;D.docx" size="-1" type="file"/>)"
      R"(<fileInfo fileName="Docs" type="directory"/><fileInfo fileName="big" size="18446744073709551616" )"
      R"(type="Directory"/><fileInfo fileName="x" size="1.5"/><fileInfo fileName="y" size=""/>)"
      // Names that look like attributes, which the file-name rules let through.
      R"(<fileInfo fileName="notes size=" size="1234"/><fileInfo fileName="Photos type=" type="directory"/>)"
      R"(<fileInfo fileName="a timeModified=" size="3" timeModified="20261213T101011"/>)"
      R"(<fileInfo fileName="x>y" size="7"/><!-- <fileInfo fileName="old"/> -->)"
      R"(<![CDATA[<fileInfo fileName="cdata"/>]]></XIMSS>)");
  ASSERT_TRUE(reply) << reply.error();
  const auto entries = parse_file_list(*reply);
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0].file_name, "a");
  EXPECT_EQ(entries[0].size, 12u);
  EXPECT_EQ(entries[0].time_modified, "20261213T101010");
  EXPECT_EQ(entries[1].file_name, "R&D.docx");
  EXPECT_EQ(entries[1].size, std::nullopt);
  EXPECT_FALSE(entries[1].is_folder);
  EXPECT_TRUE(entries[2].is_folder);
  EXPECT_EQ(entries[3].size, std::nullopt);
  EXPECT_FALSE(entries[3].is_folder);
  EXPECT_EQ(entries[4].size, std::nullopt);
  EXPECT_EQ(entries[5].size, std::nullopt);
  EXPECT_EQ(entries[6].file_name, "notes size=");
  EXPECT_EQ(entries[6].size, 1234u);
  EXPECT_EQ(entries[7].file_name, "Photos type=");
  EXPECT_TRUE(entries[7].is_folder);
  EXPECT_EQ(entries[8].file_name, "a timeModified=");
  EXPECT_EQ(entries[8].time_modified, "20261213T101011");
  EXPECT_EQ(entries[8].size, 3u);
  EXPECT_EQ(entries[9].file_name, "x>y");
  EXPECT_EQ(entries[9].size, 7u);

  struct HideCase {
    std::string_view name;
    bool hidden;
  };
  const HideCase hide[] = {
      {"x.meta", true},         {"allow_index", true}, {"$sys", true},          {".ovaro-autosave-1", true},
      {".ovaro-tmp-2-a", true}, {"X.META", false},     {"allow_index2", false}, {".ovaro-other", false},
      {"a.txt", false}};
  for (const auto& c : hide) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(hidden_from_listing(c.name), c.hidden);
  }
}

TEST(XimssText, RequestDocuments) {
  struct Case {
    const char* name;
    std::optional<std::string> got;
    std::string want;
  };
  const Case cases[] = {
      {"read", ximss_doc::file_read("~a@b/R&D \"x\".txt"),
       R"(<XIMSS><fileRead id="r1" fileName="~a@b/R&amp;D &quot;x&quot;.txt" type="binary"/></XIMSS>)"},
      {"write_empty", ximss_doc::file_write("~a@b/f", "", true),
       R"(<XIMSS><fileWrite id="w1" fileName="~a@b/f" type="binary" position="0"><base64></base64></fileWrite></XIMSS>)"},
      {"write_append", ximss_doc::file_write("~a@b/f", "hi", false),
       R"(<XIMSS><fileWrite id="w1" fileName="~a@b/f" type="binary" position="new"><base64>aGk=</base64></fileWrite></XIMSS>)"},
      {"attr", ximss_doc::file_attr_read("~a@b/f"),
       R"(<XIMSS><fileAttrRead id="r1" fileName="~a@b/f"/></XIMSS>)"},
      {"list", ximss_doc::file_list("~a@b/d"), R"(<XIMSS><fileList id="l1" directory="~a@b/d"/></XIMSS>)"},
      {"copy", ximss_doc::file_copy("~a@b/x", "~a@b/y", false),
       R"(<XIMSS><fileCopy id="c1" fileName="~a@b/x" newName="~a@b/y"/></XIMSS>)"},
      {"copy_overwrite", ximss_doc::file_copy("~a@b/x", "~a@b/y", true),
       R"(<XIMSS><fileCopy id="c1" fileName="~a@b/x" newName="~a@b/y" overwrite="yes"/></XIMSS>)"},
      {"remove", ximss_doc::file_remove("~a@b/x"),
       R"(<XIMSS><fileRemove id="r1" fileName="~a@b/x"/></XIMSS>)"},
      {"store", ximss_doc::file_store("u1", "~a@b/x", false),
       R"(<XIMSS><fileStore id="s1" uploadID="u1" fileName="~a@b/x"/></XIMSS>)"},
      {"store_overwrite", ximss_doc::file_store("u1", "~a@b/x", true),
       R"(<XIMSS><fileStore id="so1" uploadID="u1" fileName="~a@b/x" overwrite="yes"/></XIMSS>)"},
      {"clear", ximss_doc::clear_uploaded("u1"), R"(<XIMSS><clearUploaded id="c1" uploadID="u1"/></XIMSS>)"},
      {"mail_fields_one_line",
       ximss_doc::message_submit("o@x\r\nBcc: evil@y", "o@x", "Hi\nthere", "line1\nline2 <b>"),
       R"(<XIMSS><messageSubmit id="e1"><EMail><From>o@x  Bcc: evil@y</From><Subject>Hi there</Subject><To>o@x</To>)"
       R"(<MIME type="text" subtype="plain" charset="utf-8">line1)"
       "\n"
       R"(line2 &lt;b&gt;</MIME></EMail></messageSubmit></XIMSS>)"},
      {"mail_subject_without_c1_controls",
       ximss_doc::message_submit("o@x", "o@x", "a\u0085b\u009Fc\u00A0\u00E9\tz", ""),
       R"(<XIMSS><messageSubmit id="e1"><EMail><From>o@x</From><Subject>a b c)"
       "\u00A0\u00E9"
       R"( z</Subject><To>o@x</To><MIME type="text" subtype="plain" charset="utf-8"></MIME></EMail></messageSubmit></XIMSS>)"},
      {"cli", *ximss_doc::cli_execute("LIST a@b DELETE \"x\""),
       R"(<XIMSS><cliExecute id="c1">LIST a@b DELETE &quot;x&quot;</cliExecute></XIMSS>)"},
      // C1 controls (here NEL, U+0085) end lines too; other non-ASCII text stays.
      {"mail_fields_c1",
       ximss_doc::message_submit("o@x\xC2\x85"
                                 "Bcc: e@y",
                                 "\xC3\xA9@x",
                                 "Hi\xC2\x9F"
                                 "there",
                                 "b"),
       R"(<XIMSS><messageSubmit id="e1"><EMail><From>o@x Bcc: e@y</From><Subject>Hi there</Subject>)"
       "<To>\xC3\xA9@x</To>"
       R"(<MIME type="text" subtype="plain" charset="utf-8">b</MIME></EMail></messageSubmit></XIMSS>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  for (std::string_view line : {"LIST a\nDELETE b", "LIST a\rb",
                                "LIST a\xC2\x85"
                                "DELETE b",
                                "LIST a\x7F", "LIST a\xEF\xBF\xBE@d", "LIST a\xEF\xBF\xBF"}) {
    EXPECT_FALSE(ximss_doc::cli_execute(line).has_value()) << line;
  }
  EXPECT_TRUE(ximss_doc::cli_execute("LIST \xC3\xA9t\xC3\xA9").has_value());
  // A path or upload id goes in as it is, entities apart: a stand-in for a character XML cannot
  // carry would name another item, so the document is not made.
  constexpr std::string_view kFffe = "~a@b/p\xEF\xBF\xBE.json";
  const std::optional<std::string> refused[] = {
      ximss_doc::file_read(kFffe),
      ximss_doc::file_write("~a@b/p\xEF\xBF\xBF", "x", true),
      ximss_doc::file_attr_read(std::string_view("~a@b/p\0", 7)),
      ximss_doc::file_list("~a@b/d\x1B"),
      ximss_doc::file_copy("~a@b/x", kFffe, false),
      ximss_doc::file_copy(kFffe, "~a@b/y", true),
      ximss_doc::file_remove(kFffe),
      ximss_doc::file_store("u\x01", "~a@b/x", false),
      ximss_doc::file_store("u1", kFffe, true),
      ximss_doc::clear_uploaded("u\xEF\xBF\xBE"),
  };
  for (const auto& doc : refused) {
    EXPECT_EQ(doc, std::nullopt);
  }
  EXPECT_EQ(
      ximss_doc::file_read("~a@b/p\xEF\xBF\xBD \xC3\xA9\xEF\xB7\x90\xC2\x85\x7F.json"),
      "<XIMSS><fileRead id=\"r1\" fileName=\"~a@b/p\xEF\xBF\xBD \xC3\xA9\xEF\xB7\x90\xC2\x85\x7F.json\" "
      "type=\"binary\"/></XIMSS>");
  EXPECT_EQ(ximss_doc::file_remove("~a@b/.ovaro-tmp-1-a\tb\r\n.docx"),
            "<XIMSS><fileRemove id=\"r1\" fileName=\"~a@b/.ovaro-tmp-1-a&#9;b&#13;&#10;.docx\"/></XIMSS>");
  EXPECT_EQ(login_query("u@d", "p &=+", "6.1"),
            "errorAsXML=1&userName=u%40d&password=p%20%26%3D%2B&version=6.1");
  for (std::string_view id : {"a-1_B", "123"}) {
    EXPECT_TRUE(valid_upload_id(id)) << id;
  }
  for (std::string_view id : {"", "a/b", "a?b", "a b", "..", "\xc3\xa9"}) {
    EXPECT_FALSE(valid_upload_id(id)) << id;
  }
}

TEST(XimssText, ErrorTexts) {
  EXPECT_EQ(ximss_error_text(XimssError::server_reported("", "file not found")),
            "CGP error : file not found");
  EXPECT_EQ(ximss_error_text(XimssError::server_reported("512", "x")), "CGP error 512: x");
  EXPECT_EQ(ximss_error_text(XimssError::session_expired()), "session expired");
  EXPECT_EQ(ximss_error_text(XimssError::invalid_xml("HTTP 404 Not Found: x")),
            "invalid XML response: HTTP 404 Not Found: x");
  EXPECT_EQ(ximss_error_text(XimssError::transport("connection refused")), "connection refused");
  EXPECT_EQ(ximss_error_text(XimssError::refused("command line holds a control character")),
            "request not sent: command line holds a control character");
}

TEST(XimssText, RedactionBeforeTruncation) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"every_occurrence", "pw=s3cret, again s3cret", {"s3cret"}, "pw=***, again ***"},
      {"longest_first",
       "q=a&password=p%20w&v=1 then p%20w",
       {"p%20w", "a&password=p%20w&v=1"},
       "q=*** then ***"},
      {"empty_secret_ignored", "text", {""}, "text"},
      {"secret_with_the_mask_in_it", "x*** y", {"***"}, "x*** y"},
      // Occurrences that overlap are hidden together, whichever starts first.
      {"shorter_secret_starts_first", "abXYZ", {"ab", "bXYZ"}, "***"},
      {"longer_secret_starts_first", "xabcdy!", {"abcd", "cdy"}, "x***!"},
      {"one_secret_overlapping_itself", "aaaa", {"aaa"}, "***"},
      {"adjacent_occurrences_stay_apart", "abab", {"ab"}, "******"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.text, c.secrets), c.want);
  }
  // Linear whatever the secret: one with a long border, in a text that almost matches it everywhere.
  const std::string almost(1 << 20, 'a');
  const std::string bordered = std::string(4095, 'a') + "b";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(redact(almost, {bordered}), almost);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  // A text of the mail server's is quoted as a reply is: secrets hidden, cut, and only its
  // beginning read.
  const std::string long_error = "wrong password s3cret " + std::string(8 * 1024 * 1024, 'x');
  const auto quoted_at = std::chrono::steady_clock::now();
  EXPECT_EQ(quote_text(long_error, {"s3cret"}), "wrong password *** " + std::string(181, 'x') + "...");
  EXPECT_LT(std::chrono::steady_clock::now() - quoted_at, std::chrono::milliseconds(200));
  EXPECT_EQ(quote_text("quota exceeded", {"s3cret"}), "quota exceeded");
  // A run of overlapping occurrences may stand for most of the window as one "***": what the
  // window's end cuts of a secret is still not shown.
  {
    const std::string secret = "abcda";
    std::string chain;
    while (chain.size() < 66000) {
      chain += "abcd";
    }
    chain += "a";
    const std::size_t window = (200 + 2) * secret.size() + 64 * 1024;
    std::string text = chain + std::string(120, 'z');
    text += std::string(window - 4 - text.size(), 'y') + "abcda" + std::string(1000, 'q');
    const std::string quoted = quote_text(text, {secret});
    EXPECT_EQ(quoted.find("abcd"), std::string::npos) << quoted;
    EXPECT_TRUE(quoted.starts_with("***zzz")) << quoted;
    EXPECT_TRUE(quoted.ends_with("...")) << quoted;
  }
  // The secret at byte 195 of a long text is cut out before the text is cut to 200 bytes.
  const std::string long_text = std::string(195, 'a') + "s3cret" + std::string(100, 'b');
  EXPECT_EQ(truncate_for_log(redact(long_text, {"s3cret"})), std::string(195, 'a') + "***bb...");
}

// A reply quoted in an error text stops at the first element that holds stored data (a file's
// Base64, the share attributes with their key): its name and attributes are shown, its content
// never reaches a log line. Comments, CDATA and markup that swallows a "<" are not quoted either.
TEST(XimssText, QuotedRepliesStopAtStoredData) {
  struct Row {
    const char* name;
    std::string reply;
    std::string want;
  };
  const std::string record = R"(<XIMSS><fileData id="r1"><base64>eyJhY2Nlc3NQd2QiOiJrLXNlY3JldCJ9)";
  const std::string markup_300 = "<XIMSS>" + std::string(300, ' ') + "<response id=\"r1\"/>";
  const Row rows[] = {
      {"cut_short_read", record,
       fmt::format(R"(<XIMSS><fileData id="r1"> [{}-byte reply, content not quoted])", record.size())},
      {"share_attributes", R"(<XIMSS><fileAttrData id="r1" fileName="~u@d/Docs"><key>K-7</key><sealed>0)",
       R"(<XIMSS><fileAttrData id="r1" fileName="~u@d/Docs"> [73-byte reply, content not quoted])"},
      // An error page holds no stored data: its words tell the operator what went wrong.
      {"plain_text", "busy", "busy"},
      {"error_page", "<!DOCTYPE html>\n<html> <title>502</title>",
       "<!DOCTYPE html>\n<html> <title>502</title>"},
      {"data_after_words", "<p>late</p><fileData><base64>c2VjcmV0",
       "<p>late</p><fileData> [37-byte reply, content not quoted]"},
      {"cdata", "<?xml version=\"1.0\"?><XIMSS><![CDATA[k]]>",
       "<?xml version=\"1.0\"?><XIMSS> [41-byte reply, content not quoted]"},
      {"comment", "<XIMSS><!-- k --></XIMSS>", "<XIMSS> [25-byte reply, content not quoted]"},
      // A value left open swallows the element content after it.
      {"value_left_open", R"(<XIMSS><fileData id="r1><base64>c2VjcmV0)",
       "<XIMSS> [40-byte reply, content not quoted]"},
      {"markup_only", R"(<XIMSS><response id="1" errorNum="5")", R"(<XIMSS><response id="1" errorNum="5")"},
      {"long_markup", markup_300, markup_300.substr(0, 200) + "..."},
      {"empty", "", ""},
      // Attributes are quoted, and what they echo of the login is redacted.
      {"echoed_login", R"(<XIMSS><response request="/XIMSSLogin/?pw=s3cret"/></XIMSS>)",
       R"(<XIMSS><response request="/XIMSSLogin/?pw=***"/></XIMSS>)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quote_reply(row.reply, {"s3cret"}), row.want);
  }
}

// A quote costs what its window costs, whatever the reply's size: an 8 MB reply made of the
// password is quoted at once, with no piece of the password in it. A secret that the 200-byte cut
// or the window would split is still hidden whole.
TEST(XimssText, QuotesOfLongRepliesReadOnlyTheirBeginning) {
  const std::string password = "pa55word";
  std::string huge;
  for (std::size_t i = 0; i < 8 * 1024 * 1024 / password.size(); ++i) {
    huge += password;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string quoted = quote_reply(huge, {password, "xyz"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(quoted, std::string(200, '*') + "...");

  struct Row {
    const char* name;
    std::string reply;
    std::vector<std::string> secrets;
    std::string want;
  };
  const std::string tail(100, 'b');
  const Row rows[] = {
      {"straddles_the_cut",
       std::string(195, 'a') + password + tail,
       {password},
       std::string(195, 'a') + "***bb..."},
      {"just_past_the_cut",
       std::string(199, 'a') + password + tail,
       {password},
       std::string(199, 'a') + "*..."},
      {"short_secrets_grow_the_text",
       std::string(150, 'a') + std::string(100, 'p'),
       {"p"},
       std::string(150, 'a') + std::string(50, '*') + "..."},
      {"secret_after_data",
       R"(<XIMSS><fileData id="r1"><base64>)" + password,
       {password},
       R"(<XIMSS><fileData id="r1"> [41-byte reply, content not quoted])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quote_reply(row.reply, row.secrets), row.want);
  }
  // A reply longer than the window: the secrets near its start are hidden, the markup read.
  const std::string long_page = "<p>" + password + "</p>" + std::string(200 * 1024, 'x');
  EXPECT_EQ(quote_reply(long_page, {password}), "<p>***</p>" + std::string(190, 'x') + "...");
  // Markup still open where the window ends may swallow data further on; data that starts past
  // the window is still said to follow.
  const std::string swallowing = R"(<XIMSS><fileData id="r1>)" + std::string(200 * 1024, 'Q') + "</base64>";
  EXPECT_EQ(quote_reply(swallowing, {password}),
            fmt::format("<XIMSS> [{}-byte reply, content not quoted]", swallowing.size()));
  const std::string late_data = "<p>" + std::string(200 * 1024, 'x') + "<fileData><base64>QUJD</base64>";
  EXPECT_EQ(quote_reply(late_data, {password}), fmt::format("<p>{}... [{}-byte reply, content not quoted]",
                                                            std::string(197, 'x'), late_data.size()));
}

TEST(XimssText, ReplyBodyLimit) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::uint64_t max_upload_bytes, want;
  };
  const Case cases[] = {
      {0, 16 * kMiB},
      {10 * kMiB, 16 * kMiB},
      {100 * kMiB, (100 * kMiB / 3 + 1) * 4 + kMiB},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max() / 4 * 3, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_body_limit(c.max_upload_bytes), c.want) << c.max_upload_bytes;
    EXPECT_GE(reply_body_limit(c.max_upload_bytes), c.max_upload_bytes);
  }
}

TEST(DebugAttr, KeyElementsAreCut) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"<key>k1</key><sealed>0</sealed>", "<sealed>0</sealed>"},
      {"<a/><key>1</key><b/><key>2</key><c/>", "<a/><b/><c/>"},
      {"<uploadEnabled>1</uploadEnabled><key>open", "<uploadEnabled>1</uploadEnabled>"},
      {"<key x=\"1\">k</key> <wopiEdit>1</wopiEdit>", "<key x=\"1\">k</key> <wopiEdit>1</wopiEdit>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::strip_key_elements(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace ovaro
