// Page templates: whole HTML documents kept as readable files in src/pages/ and embedded at build
// time, with named slots written "{{name}}". A handler fills every slot through a typed value
// whose kind picks the escape for the place the slot stands in; nothing else is ever spliced into
// a page. Page scripts read their values from data-* attributes or JSON literals and insert
// guest text with textContent.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovaro::pages {

// One filled slot: its name and the text that replaces it, already escaped for its place.
struct Slot {
  std::string_view name;
  std::string value;
};

// Element text: "&", "<", ">", '"' and "'" escaped.
[[nodiscard]] Slot text(std::string_view name, std::string_view value);
// A double-quoted attribute value: "&", "<", ">" and '"' escaped.
[[nodiscard]] Slot attr(std::string_view name, std::string_view value);
// A JSON literal inside a script element: "<" (so no "</script>" can end it), U+2028 and U+2029
// (line breaks to older script parsers) written as \u escapes.
[[nodiscard]] Slot script(std::string_view name, const nlohmann::json& value);
[[nodiscard]] Slot script(std::string_view name, const nlohmann::ordered_json& value);
// One URL component (a path segment or query value) by the unreserved rule; safe in an
// attribute as it stands.
[[nodiscard]] Slot url(std::string_view name, std::string_view value);
// HTML that the handler built itself from escaped parts (rows, a sub-template's output).
[[nodiscard]] Slot html(std::string_view name, std::string value);

// A template split once into literal text and slot names. "{{" starts a slot only when a name of
// lower-case letters, digits and "_" and then "}}" follow; any other "{{" is literal text, so the
// braces of CSS and scripts need no doubling.
class Template {
 public:
  explicit Template(std::string_view source);

  // The page with every slot filled. A slot without a value, a value without a slot, or a name
  // given twice is a programming error: it throws std::logic_error, which the route table answers
  // with 500.
  [[nodiscard]] std::string render(std::initializer_list<Slot> slots) const;

  // The slot names in order of appearance, repeats included.
  [[nodiscard]] std::vector<std::string_view> slot_names() const;

 private:
  struct Piece {
    std::string_view literal;  // text before the slot
    std::string_view slot;     // empty for the final piece
  };
  std::vector<Piece> pieces_;
  std::size_t literal_size_ = 0;
};

}  // namespace ovaro::pages
