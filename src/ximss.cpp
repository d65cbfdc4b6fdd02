// Storage client: text helpers, request documents and the command layer. The network side (login,
// the sync address, the upload address) is in ximss_client.cpp.
#include "ximss.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "escape.hpp"
#include "util/utf8.hpp"

namespace ovaro {

namespace {

constexpr std::size_t kLogCut = 200;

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

// Where the head of the element that starts at `start` ends: the first ">" outside a quoted
// attribute value; npos when there is none.
std::size_t head_end(std::string_view xml, std::size_t start) {
  char quote = 0;
  for (std::size_t i = start; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The value of the attribute named `attr` in `attrs`, the attributes of an element head (after its
// name): names are read whole, and nothing inside a quoted value is taken for a name.
std::optional<std::string_view> attribute(std::string_view attrs, std::string_view attr) {
  std::size_t i = 0;
  for (;;) {
    while (i < attrs.size() && is_blank(attrs[i])) {
      ++i;
    }
    const std::size_t name_start = i;
    while (i < attrs.size() && !is_blank(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') {
      ++i;
    }
    const std::string_view name = attrs.substr(name_start, i - name_start);
    while (i < attrs.size() && is_blank(attrs[i])) {
      ++i;
    }
    if (i >= attrs.size() || attrs[i] != '=') {
      if (i >= attrs.size() || name.empty()) {
        return std::nullopt;  // the end of the head, or a stray "/"
      }
      continue;  // a name without a value: not XML, and not the attribute asked for
    }
    ++i;
    while (i < attrs.size() && is_blank(attrs[i])) {
      ++i;
    }
    if (i >= attrs.size() || (attrs[i] != '"' && attrs[i] != '\'')) {
      return std::nullopt;  // an unquoted value: the head is not XML
    }
    const char quote = attrs[i];
    const std::size_t end = attrs.find(quote, i + 1);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    if (name == attr) {
      return attrs.substr(i + 1, end - i - 1);
    }
    i = end + 1;
  }
}

// The attributes of an element head that starts at "<" + tag (the rest of a longer name skipped).
std::string_view attributes_of(std::string_view head, std::size_t tag_size) {
  std::size_t i = 1 + tag_size;
  while (i < head.size() && !is_blank(head[i]) && head[i] != '/') {
    ++i;
  }
  return head.substr(std::min(i, head.size()));
}

std::optional<std::uint64_t> parse_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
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

std::optional<std::string_view> xml_attr(std::string_view xml, std::string_view tag, std::string_view attr) {
  const std::string open = "<" + std::string(tag);
  const auto start = xml.find(open);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const auto close = head_end(xml, start);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return attribute(attributes_of(xml.substr(start, close - start), tag.size()), attr);
}

bool has_response_element(std::string_view reply) {
  constexpr std::string_view kOpen = "<response";
  for (std::size_t at = reply.find(kOpen); at != std::string_view::npos; at = reply.find(kOpen, at + 1)) {
    const std::size_t after = at + kOpen.size();
    if (after < reply.size() && (is_blank(reply[after]) || reply[after] == '/' || reply[after] == '>')) {
      return head_end(reply, at) != std::string_view::npos;
    }
  }
  return false;
}

std::optional<std::string_view> xml_text(std::string_view xml, std::string_view tag) {
  const auto start = xml.find("<" + std::string(tag));
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const auto gt = head_end(xml, start);
  if (gt == std::string_view::npos) {
    return std::nullopt;
  }
  const auto end = xml.find("</" + std::string(tag) + ">", gt + 1);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  return xml.substr(gt + 1, end - gt - 1);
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
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  // Longest first: a secret inside a longer one (the password inside the login query) must not
  // break the longer one up before it is found.
  std::ranges::sort(secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& secret : secrets) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

std::uint64_t reply_body_limit(std::uint64_t max_upload_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (max_upload_bytes / 3 >= (kMax - kMiB) / 4 - 1) {
    return kMax;
  }
  return std::max((max_upload_bytes / 3 + 1) * 4 + kMiB, 16 * kMiB);
}

std::vector<FolderEntry> parse_file_list(std::string_view reply) {
  std::vector<FolderEntry> out;
  std::size_t pos = 0;
  for (;;) {
    const auto start = reply.find("<fileInfo", pos);
    if (start == std::string_view::npos) {
      break;
    }
    const auto gt = head_end(reply, start);
    if (gt == std::string_view::npos) {
      break;
    }
    const std::string_view element = reply.substr(start, gt - start + 1);
    pos = gt + 1;
    const auto name = xml_attr(element, "fileInfo", "fileName");
    if (!name || name->empty()) {
      continue;
    }
    FolderEntry e;
    // The listing carries names as XML text: "R&amp;D.docx" names the file "R&D.docx".
    e.file_name = xml_decode(*name);
    if (auto size = xml_attr(element, "fileInfo", "size")) {
      e.size = parse_size(*size);
    }
    if (auto t = xml_attr(element, "fileInfo", "timeModified")) {
      e.time_modified = std::string(*t);
    }
    e.is_folder = xml_attr(element, "fileInfo", "type") == std::optional<std::string_view>("directory");
    out.push_back(std::move(e));
  }
  return out;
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

std::string file_read(std::string_view path) {
  return fmt::format(R"(<XIMSS><fileRead id="r1" fileName="{}" type="binary"/></XIMSS>)", xml_escape(path));
}

std::string file_write(std::string_view path, std::string_view bytes, bool at_start) {
  return fmt::format(
      R"(<XIMSS><fileWrite id="w1" fileName="{}" type="binary" position="{}"><base64>{}</base64></fileWrite></XIMSS>)",
      xml_escape(path), at_start ? "0" : "new", base64_encode(bytes));
}

std::string file_attr_read(std::string_view path) {
  return fmt::format(R"(<XIMSS><fileAttrRead id="r1" fileName="{}"/></XIMSS>)", xml_escape(path));
}

std::string file_list(std::string_view folder) {
  return fmt::format(R"(<XIMSS><fileList id="l1" directory="{}"/></XIMSS>)", xml_escape(folder));
}

std::string file_copy(std::string_view from, std::string_view to, bool overwrite) {
  return fmt::format(R"(<XIMSS><fileCopy id="c1" fileName="{}" newName="{}"{}/></XIMSS>)", xml_escape(from),
                     xml_escape(to), overwrite ? R"( overwrite="yes")" : "");
}

std::string file_remove(std::string_view path) {
  return fmt::format(R"(<XIMSS><fileRemove id="r1" fileName="{}"/></XIMSS>)", xml_escape(path));
}

std::string file_store(std::string_view upload_id, std::string_view path, bool overwrite) {
  if (overwrite) {
    return fmt::format(R"(<XIMSS><fileStore id="so1" uploadID="{}" fileName="{}" overwrite="yes"/></XIMSS>)",
                       xml_escape(upload_id), xml_escape(path));
  }
  return fmt::format(R"(<XIMSS><fileStore id="s1" uploadID="{}" fileName="{}"/></XIMSS>)",
                     xml_escape(upload_id), xml_escape(path));
}

std::string clear_uploaded(std::string_view upload_id) {
  return fmt::format(R"(<XIMSS><clearUploaded id="c1" uploadID="{}"/></XIMSS>)", xml_escape(upload_id));
}

std::string message_submit(std::string_view from, std::string_view to, std::string_view subject,
                           std::string_view body) {
  return fmt::format(
      R"(<XIMSS><messageSubmit id="e1"><EMail><From>{}</From><Subject>{}</Subject><To>{}</To><MIME type="text" subtype="plain" charset="utf-8">{}</MIME></EMail></messageSubmit></XIMSS>)",
      xml_escape(one_line(from)), xml_escape(one_line(subject)), xml_escape(one_line(to)), xml_escape(body));
}

std::optional<std::string> cli_execute(std::string_view command_line) {
  if (util::has_control(command_line)) {
    return std::nullopt;
  }
  return fmt::format(R"(<XIMSS><cliExecute id="c1">{}</cliExecute></XIMSS>)", xml_escape(command_line));
}

}  // namespace ximss_doc

}  // namespace ovaro
