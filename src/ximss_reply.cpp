// Storage client: replies as an XML parser reads them. expat reads every reply whole; the values
// the client takes out of a reply (a response's error, a session, a file's data, a listing) come
// from what it read, never from a second reader of the text.
#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "ximss.hpp"

namespace ovaro {

namespace {

// The elements whose values the client reads; names are matched by their beginning, as the
// readers of replies have always matched them ("sessionX" counts as a session).
constexpr std::array<std::string_view, 6> kReadElements = {"response", "session",      "fileData",
                                                           "base64",   "fileAttrData", "fileInfo"};

// The parser takes its input in pieces of at least this size, so that its own buffer stays small
// whatever the reply's size.
constexpr std::size_t kFeedPiece = 1024 * 1024;

bool is_read_element(std::string_view name) {
  return std::ranges::any_of(kReadElements, [name](std::string_view read) { return name.starts_with(read); });
}

struct Reading {
  XML_Parser parser = nullptr;
  std::vector<XmlReply::Element> elements;
  // For each open element, its index in `elements`, or npos when it is not kept.
  std::vector<std::size_t> open;
  std::string refusal;  // set when a handler stopped the parser
};

std::size_t byte_index(XML_Parser parser) {
  return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser));
}

void refuse(Reading& r, std::string_view why) {
  if (r.refusal.empty()) {
    r.refusal = why;
  }
  XML_StopParser(r.parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& r = *static_cast<Reading*>(data);
  if (!is_read_element(name)) {
    r.open.push_back(std::string_view::npos);
    return;
  }
  XmlReply::Element e;
  e.name = name;
  for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
    e.attributes.emplace_back(a[0], a[1]);
  }
  e.begin = byte_index(r.parser);
  e.content_begin = e.begin + static_cast<std::size_t>(XML_GetCurrentByteCount(r.parser));
  r.open.push_back(r.elements.size());
  r.elements.push_back(std::move(e));
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& r = *static_cast<Reading*>(data);
  const std::size_t index = r.open.back();
  r.open.pop_back();
  if (index == std::string_view::npos) {
    return;
  }
  XmlReply::Element& e = r.elements[index];
  // An empty-element tag has no end tag of its own: its end event has no bytes.
  e.empty_tag = XML_GetCurrentByteCount(r.parser) == 0;
  e.content_end = e.empty_tag ? e.content_begin : byte_index(r.parser);
}

// What a document type declares would change what the reply says (an entity that stands for a
// response element, a default errorText of every response), and this client does not apply it.
void XMLCALL on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
  refuse(*static_cast<Reading*>(data), "it declares an entity");
}

void XMLCALL on_attribute_list(void* data, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*,
                               int) {
  refuse(*static_cast<Reading*>(data), "it declares an attribute list");
}

// A document type with an external subset: what it declares (a default errorText of every
// response, the entities its references stand for) is never read here, so the reply would not
// mean to this client what it says.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char* system_id, const XML_Char* public_id,
                        int) {
  if (system_id != nullptr || public_id != nullptr) {
    refuse(*static_cast<Reading*>(data), "it refers to an external DTD");
  }
}

// A document that is not standalone and refers to a parameter entity (or an external subset): the
// parser skips the declarations after such a reference and takes undeclared entities for ones it
// may not know, dropping them silently from attribute values.
int XMLCALL on_not_standalone(void* data) {
  auto& r = *static_cast<Reading*>(data);
  if (r.refusal.empty()) {
    r.refusal = "it refers to declarations it does not hold: an external DTD or a parameter entity";
  }
  return XML_STATUS_ERROR;
}

// A reference to an entity that no declaration read here defines (one an external DTD might).
void XMLCALL on_skipped_entity(void* data, const XML_Char*, int) {
  refuse(*static_cast<Reading*>(data), "it refers to an undeclared entity");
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

bool inside(const XmlReply::Element& inner, const XmlReply::Element& outer) {
  return inner.begin >= outer.content_begin && inner.begin < outer.content_end;
}

}  // namespace

std::optional<std::string_view> XmlReply::Element::attribute(std::string_view attr) const {
  for (const auto& [name, value] : attributes) {
    if (name == attr) {
      return value;
    }
  }
  return std::nullopt;
}

std::expected<XmlReply, std::string> XmlReply::read(std::string_view text) {
  // The text is UTF-8 (invalid sequences were replaced when it was read), whatever its XML
  // declaration says.
  const std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) {
    return std::unexpected("the XML parser could not be created");
  }
  Reading r;
  r.parser = parser.get();
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, on_start, on_end);
  XML_SetEntityDeclHandler(r.parser, on_entity_declaration);
  XML_SetAttlistDeclHandler(r.parser, on_attribute_list);
  XML_SetSkippedEntityHandler(r.parser, on_skipped_entity);
  XML_SetStartDoctypeDeclHandler(r.parser, on_doctype);
  XML_SetNotStandaloneHandler(r.parser, on_not_standalone);
  // No external DTD or entity is ever read: parameter entities stay unparsed and no handler loads
  // external entities.
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  std::size_t at = 0;
  do {
    // The parser reads a token that a piece leaves unfinished again from its start with the next
    // piece: once a long token (an attribute value, a comment of many megabytes) is pending, the
    // rest of the reply goes in at once, so that it is not read over and over.
    const XML_Index last_event = XML_GetCurrentByteIndex(r.parser);  // -1 before the first event
    const std::size_t read_to =
        last_event < 0 ? 0 : static_cast<std::size_t>(last_event + XML_GetCurrentByteCount(r.parser));
    const std::size_t pending = at > read_to ? at - read_to : 0;
    const std::size_t n =
        pending >= kFeedPiece / 2 ? text.size() - at : std::min(kFeedPiece, text.size() - at);
    const bool last = at + n == text.size();
    if (XML_Parse(r.parser, text.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (!r.refusal.empty()) {
        return std::unexpected(std::move(r.refusal));
      }
      return std::unexpected(fmt::format(
          "not well-formed XML: {} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(r.parser)),
          XML_GetCurrentLineNumber(r.parser), XML_GetCurrentColumnNumber(r.parser) + 1));
    }
    at += n;
  } while (at < text.size());
  XmlReply reply;
  reply.elements_ = std::move(r.elements);
  return reply;
}

const XmlReply::Element* XmlReply::first(std::string_view prefix) const {
  const auto it =
      std::ranges::find_if(elements_, [prefix](const Element& e) { return e.name.starts_with(prefix); });
  return it == elements_.end() ? nullptr : &*it;
}

std::optional<std::string_view> XmlReply::content(std::string_view text, const Element& e) {
  if (e.empty_tag) {
    return std::nullopt;
  }
  return text.substr(e.content_begin, e.content_end - e.content_begin);
}

std::optional<std::string> xml_attr(std::string_view xml, std::string_view tag, std::string_view attr) {
  const auto reply = XmlReply::read(xml);
  if (!reply) {
    return std::nullopt;
  }
  const XmlReply::Element* e = reply->first(tag);
  if (e == nullptr) {
    return std::nullopt;
  }
  return e->attribute(attr).transform([](std::string_view v) { return std::string(v); });
}

std::optional<std::string_view> xml_text(std::string_view xml, std::string_view tag) {
  const auto reply = XmlReply::read(xml);
  if (!reply) {
    return std::nullopt;
  }
  return text_of(xml, *reply, tag);
}

std::optional<std::string_view> text_of(std::string_view text, const XmlReply& reply, std::string_view tag) {
  const XmlReply::Element* e = reply.first(tag);
  if (e == nullptr) {
    return std::nullopt;
  }
  return XmlReply::content(text, *e);
}

ResponseCheck check_response(const XmlReply& reply) {
  ResponseCheck out;
  for (const XmlReply::Element& e : reply.elements()) {
    if (e.name != "response") {
      continue;
    }
    if (auto err = e.attribute("errorText")) {
      out.reported =
          XimssError::server_reported(std::string(e.attribute("errorNum").value_or("")), std::string(*err));
      return out;
    }
    out.has_response = true;
  }
  return out;
}

std::optional<std::string_view> file_data_base64(std::string_view text, const XmlReply& reply) {
  const auto& elements = reply.elements();
  const auto data =
      std::ranges::find_if(elements, [](const XmlReply::Element& e) { return e.name == "fileData"; });
  if (data == elements.end()) {
    return std::nullopt;
  }
  // The Base64 text inside the fileData element; an element without it is an empty file.
  const auto b64 = std::find_if(data + 1, elements.end(), [&](const XmlReply::Element& e) {
    return e.name.starts_with("base64") && inside(e, *data);
  });
  if (b64 == elements.end()) {
    return std::string_view{};
  }
  return XmlReply::content(text, *b64).value_or(std::string_view{});
}

std::vector<FolderEntry> parse_file_list(const XmlReply& reply) {
  std::vector<FolderEntry> out;
  for (const XmlReply::Element& element : reply.elements()) {
    if (!element.name.starts_with("fileInfo")) {
      continue;
    }
    const auto name = element.attribute("fileName");
    if (!name || name->empty()) {
      continue;
    }
    FolderEntry e;
    e.file_name = std::string(*name);
    if (auto size = element.attribute("size")) {
      e.size = parse_size(*size);
    }
    if (auto t = element.attribute("timeModified")) {
      e.time_modified = std::string(*t);
    }
    e.is_folder = element.attribute("type") == std::optional<std::string_view>("directory");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ovaro
