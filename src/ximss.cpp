// Storage client: text helpers, request documents and the command layer. The network side (login,
// the sync address, the upload address) is in ximss_client.cpp.
#include "ximss.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "escape.hpp"
#include "util/utf8.hpp"

namespace ovaro {

namespace {

constexpr std::size_t kLogCut = 200;
// How far past the quoted bytes a quote reads a reply's markup.
constexpr std::size_t kQuoteLookahead = 64 * 1024;

// Control characters in a one-line mail field would start new header lines: each becomes a blank.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = util::control_length_at(s, i); n > 0) {
      out += ' ';
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the quoted literal that opens at `at` ends: its closing quote; npos when there is none.
std::size_t literal_end(std::string_view xml, std::size_t at) {
  return xml.find(xml[at], at + 1);
}

// Where markup that starts at `start` ends: the first ">" outside a quoted value; npos when there
// is none.
std::size_t markup_end(std::string_view xml, std::size_t start) {
  for (std::size_t i = start; i < xml.size(); ++i) {
    const char c = xml[i];
    if (c == '"' || c == '\'') {
      i = literal_end(xml, i);
      if (i == std::string_view::npos) {
        return i;
      }
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Where the internal subset of a document type declaration that starts at `start` (just after its
// "[") ends: its "]". Read as XML reads it: comments and processing instructions run to their own
// ends, whatever quotes they hold, and quotes delimit literals only inside a markup declaration
// ("<!ENTITY e 'x'>"). A quote anywhere else is not XML: npos, as when the subset never ends.
std::size_t subset_end(std::string_view xml, std::size_t start) {
  for (std::size_t i = start; i < xml.size(); ++i) {
    const std::string_view rest = xml.substr(i);
    std::size_t last = 0;  // the last byte of the markup that starts at i
    if (rest.starts_with("]")) {
      return i;
    }
    if (rest.starts_with("<!--")) {
      last = xml.find("-->", i + 4);
      last = last == std::string_view::npos ? last : last + 2;
    } else if (rest.starts_with("<?")) {
      last = xml.find("?>", i + 2);
      last = last == std::string_view::npos ? last : last + 1;
    } else if (rest.starts_with("<!")) {
      last = markup_end(xml, i + 2);
    } else if (rest[0] == '"' || rest[0] == '\'' || rest[0] == '<') {
      return std::string_view::npos;
    } else {
      continue;  // blanks and parameter-entity references
    }
    if (last == std::string_view::npos) {
      return last;
    }
    i = last;
  }
  return std::string_view::npos;
}

// Where a declaration that starts at `start` ("<!DOCTYPE ...>") ends: the first ">" outside its
// quoted literals and its internal subset; npos when there is none.
std::size_t declaration_end(std::string_view xml, std::size_t start) {
  for (std::size_t i = start; i < xml.size(); ++i) {
    const char c = xml[i];
    if (c == '"' || c == '\'') {
      i = literal_end(xml, i);
    } else if (c == '[') {
      i = subset_end(xml, i + 1);
    } else if (c == '>') {
      return i;
    }
    if (i == std::string_view::npos) {
      return i;
    }
  }
  return std::string_view::npos;
}

// One piece of a reply as XML reads it. A piece whose closing delimiter never comes runs to the
// end of the reply and is not complete.
struct Piece {
  enum class Kind { Text, StartTag, EndTag, Comment, CData, Instruction, Declaration };
  Kind kind = Kind::Text;
  std::size_t begin = 0;
  std::size_t end = 0;  // just after the piece
  bool complete = true;
  std::string_view name;  // start tags: the element's whole name
};

// Reads a reply piece by piece for a quote, so that markup inside comments, CDATA sections,
// processing instructions and attribute values is never taken for an element. Not a parser: an
// error reply need not be XML, and still reads as far as its pieces go. Values of a reply are read
// only from what the XML parser read (`XmlReply`).
class PieceReader {
 public:
  explicit PieceReader(std::string_view xml) : xml_(xml) {}

  std::optional<Piece> next() {
    if (pos_ >= xml_.size()) {
      return std::nullopt;
    }
    Piece p;
    p.begin = pos_;
    const std::string_view rest = xml_.substr(pos_);
    if (rest.starts_with("<!--")) {
      delimited(p, Piece::Kind::Comment, 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      delimited(p, Piece::Kind::CData, 9, "]]>");
    } else if (rest.starts_with("<?")) {
      delimited(p, Piece::Kind::Instruction, 2, "?>");
    } else if (rest.starts_with("<!")) {
      p.kind = Piece::Kind::Declaration;
      finish(p, declaration_end(xml_, pos_ + 2));
    } else if (rest.starts_with("</")) {
      p.kind = Piece::Kind::EndTag;
      finish(p, xml_.find('>', pos_ + 2));
    } else if (rest.size() > 1 && rest[0] == '<' && starts_name(rest[1])) {
      p.kind = Piece::Kind::StartTag;
      p.name = name_at(pos_ + 1);
      finish(p, markup_end(xml_, pos_ + 1 + p.name.size()));
    } else {
      // Character data; a "<" that opens no markup is part of it.
      p.kind = Piece::Kind::Text;
      const std::size_t lt = xml_.find('<', pos_ + 1);
      p.end = lt == std::string_view::npos ? xml_.size() : lt;
      pos_ = p.end;
    }
    return p;
  }

 private:
  static bool starts_name(char c) {
    return !is_blank(c) && c != '>' && c != '<' && c != '/' && c != '=' && c != '"' && c != '\'';
  }

  std::string_view name_at(std::size_t at) const {
    std::size_t i = at;
    while (i < xml_.size() && !is_blank(xml_[i]) && xml_[i] != '/' && xml_[i] != '>' && xml_[i] != '<') {
      ++i;
    }
    return xml_.substr(at, i - at);
  }

  // `last` is the position of the piece's last byte, npos when the reply ends first.
  void finish(Piece& p, std::size_t last) {
    p.complete = last != std::string_view::npos;
    p.end = p.complete ? last + 1 : xml_.size();
    pos_ = p.end;
  }

  void delimited(Piece& p, Piece::Kind kind, std::size_t open_size, std::string_view close) {
    p.kind = kind;
    const std::size_t at = xml_.find(close, pos_ + open_size);
    finish(p, at == std::string_view::npos ? at : at + close.size() - 1);
  }

  std::string_view xml_;
  std::size_t pos_ = 0;
};

// The elements in which the mail server sends stored data: a file's contents, an item's share
// attributes (its link key among them).
bool is_data_element(std::string_view name) {
  return name == "fileData" || name == "base64" || name == "fileAttrData";
}

// How much of a text a quote reads: a quote shows at most kLogCut bytes of the redacted text, and
// each of them stands for at most one secret's length of the text (a "***" for a whole secret), so
// only that many bytes, a secret cut by the quote's end, and the markup around them need the
// secrets removed and their pieces read.
std::size_t quote_window(const std::vector<std::string>& secrets) {
  std::size_t longest = 1;
  for (const std::string& secret : secrets) {
    longest = std::max(longest, secret.size());
  }
  return (kLogCut + 2) * longest + kQuoteLookahead;
}

// The beginning of a text with its secrets redacted, as far as a quote may show it: all of it when
// the window holds it whole; else what the window holds up to where a secret that the window's end
// cuts could begin. Occurrences that overlap are one "***", which may stand for much of the window.
struct RedactedWindow {
  std::string text;
  bool whole = true;
};

RedactedWindow redacted_window(std::string_view text, const std::vector<std::string>& secrets) {
  const std::size_t window = quote_window(secrets);
  if (text.size() <= window) {
    return {redact(text, secrets), true};
  }
  std::size_t longest = 1;
  for (const std::string& secret : secrets) {
    longest = std::max(longest, secret.size());
  }
  return {redact_until(text.substr(0, window), secrets, window - longest), false};
}

// At most kLogCut bytes of `shown`, with "..." where it was cut or where more of the text follows.
std::string cut_for_log(std::string_view shown, bool whole) {
  std::string out = truncate_for_log(shown);
  if (!whole && out.size() == shown.size()) {
    out += "...";
  }
  return out;
}

// `quotable_length` of a whole reply, or of its beginning (`whole` false), where markup left open
// at the end is not quoted.
std::size_t quotable_part(std::string_view reply, bool whole) {
  PieceReader reader(reply);
  while (auto p = reader.next()) {
    const std::string_view text = reply.substr(p->begin, p->end - p->begin);
    // Markup that runs past the end of a reply's beginning may hold anything further on.
    if (!whole && !p->complete && p->kind != Piece::Kind::Text) {
      return p->begin;
    }
    switch (p->kind) {
      case Piece::Kind::Text:
        break;
      case Piece::Kind::StartTag:
        // A "<" inside the markup means it is not what it seems: an attribute value left open
        // swallows what follows it, element content included.
        if (text.find('<', 1) != std::string_view::npos) {
          return p->begin;
        }
        if (is_data_element(p->name)) {
          return p->end;  // its name and attributes, not what it holds
        }
        break;
      case Piece::Kind::EndTag:
      case Piece::Kind::Instruction:
      case Piece::Kind::Declaration:
        if (text.find('<', 1) != std::string_view::npos) {
          return p->begin;
        }
        break;
      case Piece::Kind::Comment:
      case Piece::Kind::CData:
        return p->begin;
    }
  }
  return reply.size();
}

}  // namespace

std::string ximss_error_text(const XimssError& e) {
  switch (e.kind) {
    case XimssError::Kind::ServerReported:
      return fmt::format("CGP error {}: {}", e.code, e.text);
    case XimssError::Kind::SessionExpired:
      return "session expired";
    case XimssError::Kind::InvalidXml:
      return fmt::format("invalid XML response: {}", e.text);
    case XimssError::Kind::Transport:
      return e.text;
    case XimssError::Kind::Refused:
      return fmt::format("request not sent: {}", e.text);
  }
  return e.text;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A guest's text may hold anything; one character XML cannot carry would make the mail server
    // refuse the whole document.
    if (const std::size_t n = util::xml_forbidden_length_at(text, i); n > 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += n;
      continue;
    }
    const char c = text[i++];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> xml_escape_name(std::string_view name) {
  if (util::has_xml_forbidden(name)) {
    return std::nullopt;
  }
  // An XML reader turns a TAB, LF or CR written as such in an attribute value into a blank, which
  // would name another item; as character references they stay what they are.
  std::string out;
  out.reserve(name.size());
  for (const char c : xml_escape(name)) {
    switch (c) {
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::size_t quotable_length(std::string_view reply) {
  return quotable_part(reply, true);
}

std::string quote_reply(std::string_view reply, std::vector<std::string> secrets) {
  // A reply of any size costs no more than its window; a secret cut by the window's end lies past
  // anything quoted.
  const auto [redacted, whole] = redacted_window(reply, secrets);
  const std::size_t markup = quotable_part(redacted, whole);
  std::string out =
      cut_for_log(std::string_view(redacted).substr(0, markup), whole || markup < redacted.size());
  // Whether stored data follows is read from the whole reply's pieces: linear, with no secret to
  // look for.
  if (markup < redacted.size() || (!whole && quotable_length(reply) < reply.size())) {
    out += fmt::format("{}[{}-byte reply, content not quoted]", out.empty() ? "" : " ", reply.size());
  }
  return out;
}

std::string truncate_for_log(std::string_view text) {
  if (text.size() <= kLogCut) {
    return std::string(text);
  }
  std::size_t cut = kLogCut;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + "...";
}

std::string redact(std::string_view text, std::vector<std::string> secrets) {
  return redact_until(text, secrets, text.size());
}

std::string redact_until(std::string_view text, const std::vector<std::string>& secrets, std::size_t limit) {
  // reach[i]: where the longest occurrence of a secret that starts at byte i ends (i: none). Each
  // secret's occurrences, overlapping ones included, are found by one linear scan of its own.
  std::vector<std::size_t> reach(text.size());
  for (std::size_t i = 0; i < reach.size(); ++i) {
    reach[i] = i;
  }
  for (const std::string& secret : secrets) {
    if (secret.empty() || secret.size() > text.size()) {
      continue;
    }
    // Knuth-Morris-Pratt: fail[k] is the length of the longest proper border of secret[0..k].
    std::vector<std::size_t> fail(secret.size(), 0);
    for (std::size_t k = 1, border = 0; k < secret.size(); ++k) {
      while (border > 0 && secret[k] != secret[border]) {
        border = fail[border - 1];
      }
      if (secret[k] == secret[border]) {
        ++border;
      }
      fail[k] = border;
    }
    for (std::size_t i = 0, matched = 0; i < text.size(); ++i) {
      while (matched > 0 && text[i] != secret[matched]) {
        matched = fail[matched - 1];
      }
      if (text[i] == secret[matched]) {
        ++matched;
      }
      if (matched == secret.size()) {
        const std::size_t start = i + 1 - secret.size();
        reach[start] = std::max(reach[start], i + 1);
        matched = fail[matched - 1];
      }
    }
  }
  // Occurrences that overlap are hidden as one: a shorter secret that starts earlier does not
  // leave the rest of a longer one showing.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < std::min(limit, text.size());) {
    if (reach[i] == i) {
      out += text[i++];
      continue;
    }
    std::size_t end = reach[i];
    for (std::size_t j = i + 1; j < end; ++j) {
      end = std::max(end, reach[j]);
    }
    out += "***";
    i = end;
  }
  return out;
}

std::string quote_text(std::string_view text, std::vector<std::string> secrets) {
  const RedactedWindow shown = redacted_window(text, secrets);
  return cut_for_log(shown.text, shown.whole);
}

std::uint64_t reply_body_limit(std::uint64_t max_upload_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (max_upload_bytes / 3 >= (kMax - kMiB) / 4 - 1) {
    return kMax;
  }
  return std::max((max_upload_bytes / 3 + 1) * 4 + kMiB, 16 * kMiB);
}

bool hidden_from_listing(std::string_view n) {
  return n.ends_with(".meta") || n == "allow_index" || n.starts_with("$") || n.starts_with(kAutosavePrefix) ||
         n.starts_with(kTempCopyPrefix);
}

bool valid_upload_id(std::string_view id) {
  if (id.empty()) {
    return false;
  }
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::string login_query(std::string_view user, std::string_view password, std::string_view version) {
  return fmt::format("errorAsXML=1&userName={}&password={}&version={}", encode_component(user),
                     encode_component(password), encode_component(version));
}

namespace ximss_doc {

namespace {

// The document `form` with its one name (or upload id) in place of "{}"; nullopt when the name
// cannot go into a document (`xml_escape_name`).
std::optional<std::string> with_name(std::string_view form, std::string_view name) {
  return xml_escape_name(name).transform(
      [form](const std::string& escaped) { return fmt::format(fmt::runtime(form), escaped); });
}

}  // namespace

std::optional<std::string> file_read(std::string_view path) {
  return with_name(R"(<XIMSS><fileRead id="r1" fileName="{}" type="binary"/></XIMSS>)", path);
}

std::optional<std::string> file_write(std::string_view path, std::string_view bytes, bool at_start) {
  return xml_escape_name(path).transform([&](const std::string& name) {
    return fmt::format(
        R"(<XIMSS><fileWrite id="w1" fileName="{}" type="binary" position="{}"><base64>{}</base64></fileWrite></XIMSS>)",
        name, at_start ? "0" : "new", base64_encode(bytes));
  });
}

std::optional<std::string> file_attr_read(std::string_view path) {
  return with_name(R"(<XIMSS><fileAttrRead id="r1" fileName="{}"/></XIMSS>)", path);
}

std::optional<std::string> file_list(std::string_view folder) {
  return with_name(R"(<XIMSS><fileList id="l1" directory="{}"/></XIMSS>)", folder);
}

std::optional<std::string> file_copy(std::string_view from, std::string_view to, bool overwrite) {
  const auto source = xml_escape_name(from);
  const auto target = xml_escape_name(to);
  if (!source || !target) {
    return std::nullopt;
  }
  return fmt::format(R"(<XIMSS><fileCopy id="c1" fileName="{}" newName="{}"{}/></XIMSS>)", *source, *target,
                     overwrite ? R"( overwrite="yes")" : "");
}

std::optional<std::string> file_remove(std::string_view path) {
  return with_name(R"(<XIMSS><fileRemove id="r1" fileName="{}"/></XIMSS>)", path);
}

std::optional<std::string> file_store(std::string_view upload_id, std::string_view path, bool overwrite) {
  const auto id = xml_escape_name(upload_id);
  const auto name = xml_escape_name(path);
  if (!id || !name) {
    return std::nullopt;
  }
  if (overwrite) {
    return fmt::format(R"(<XIMSS><fileStore id="so1" uploadID="{}" fileName="{}" overwrite="yes"/></XIMSS>)",
                       *id, *name);
  }
  return fmt::format(R"(<XIMSS><fileStore id="s1" uploadID="{}" fileName="{}"/></XIMSS>)", *id, *name);
}

std::optional<std::string> clear_uploaded(std::string_view upload_id) {
  return with_name(R"(<XIMSS><clearUploaded id="c1" uploadID="{}"/></XIMSS>)", upload_id);
}

std::string message_submit(std::string_view from, std::string_view to, std::string_view subject,
                           std::string_view body) {
  return fmt::format(
      R"(<XIMSS><messageSubmit id="e1"><EMail><From>{}</From><Subject>{}</Subject><To>{}</To><MIME type="text" subtype="plain" charset="utf-8">{}</MIME></EMail></messageSubmit></XIMSS>)",
      xml_escape(one_line(from)), xml_escape(one_line(subject)), xml_escape(one_line(to)), xml_escape(body));
}

std::optional<std::string> cli_execute(std::string_view command_line) {
  if (util::has_control(command_line) || util::has_xml_forbidden(command_line)) {
    return std::nullopt;
  }
  return fmt::format(R"(<XIMSS><cliExecute id="c1">{}</cliExecute></XIMSS>)", xml_escape(command_line));
}

}  // namespace ximss_doc

}  // namespace ovaro
