// Storage client: text helpers, request documents and the command layer. The network side (login,
// the sync address, the upload address) is in ximss_client.cpp.
#include "ximss.hpp"

#include <charconv>

#include <fmt/format.h>

#include "escape.hpp"

namespace ovaro {

namespace {

constexpr std::size_t kLogCut = 200;

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Control characters in a one-line mail field would start new header lines; each one, C1
// controls (UTF-8 C2 80 to C2 9F) included, becomes a blank.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += is_control(c) ? ' ' : s[i];
    }
  }
  return out;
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
  }
  return e.text;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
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
  const auto close = xml.find('>', start);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view head = xml.substr(start, close - start);
  const std::string needle = std::string(attr) + "=\"";
  const auto a = head.find(needle);
  if (a == std::string_view::npos) {
    return std::nullopt;
  }
  const auto value_start = a + needle.size();
  const auto value_end = head.find('"', value_start);
  if (value_end == std::string_view::npos) {
    return std::nullopt;
  }
  return head.substr(value_start, value_end - value_start);
}

std::optional<std::string_view> xml_text(std::string_view xml, std::string_view tag) {
  const auto start = xml.find("<" + std::string(tag));
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const auto gt = xml.find('>', start);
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

std::vector<FolderEntry> parse_file_list(std::string_view reply) {
  std::vector<FolderEntry> out;
  std::size_t pos = 0;
  for (;;) {
    const auto start = reply.find("<fileInfo", pos);
    if (start == std::string_view::npos) {
      break;
    }
    const auto gt = reply.find('>', start);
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
  return n.ends_with(".meta") || n == "allow_index" || n.starts_with("$") ||
         n.starts_with(kAutosavePrefix) || n.starts_with(kTempCopyPrefix);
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
  for (const char c : command_line) {
    if (is_control(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return fmt::format(R"(<XIMSS><cliExecute id="c1">{}</cliExecute></XIMSS>)", xml_escape(command_line));
}

}  // namespace ximss_doc

}  // namespace ovaro
