/*
 * Turns template text and typed values into pages. Each slot maker escapes its value for the place
 * it stands. The Template constructor splits the source once into literal pieces, each followed by
 * a slot name. render checks the given slots against those names, then joins literals and values
 * into a string reserved to its full size. Pieces are views into the source, so that text must
 * outlive the Template.
 */
#include "pages/render.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "escape.hpp"
#include "util/json.hpp"

namespace ovaro::pages {

namespace {

// Only lower-case ASCII letters, digits and "_" count, so "{{Title}}" or "{{ name }}" stays
// literal text.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Escapes the characters that could end or confuse a script element around a JSON text.
std::string script_safe(std::string json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // The three-byte UTF-8 form of U+2028 or U+2029 is replaced whole; its last byte tells
      // which.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Slot text(std::string_view name, std::string_view value) {
  return {name, html_escape(value)};
}

Slot attr(std::string_view name, std::string_view value) {
  return {name, attr_escape(value)};
}

Slot script(std::string_view name, const nlohmann::json& value) {
  return {name, script_safe(util::json_to_string(value))};
}

Slot script(std::string_view name, const nlohmann::ordered_json& value) {
  return {name, script_safe(util::json_to_string(value))};
}

Slot url(std::string_view name, std::string_view value) {
  return {name, encode_component(value)};
}

Slot html(std::string_view name, std::string value) {
  return {name, std::move(value)};
}

Template::Template(std::string_view source) {
  std::size_t literal_start = 0;
  std::size_t pos = 0;
  // Trace of "a{{x}}b": the slot at 1 ends its name at 4, literal "a" and name "x" are stored, and
  // the scan resumes at 6, leaving the tail "b" and a literal_size_ of 2.
  while ((pos = source.find("{{", pos)) != std::string_view::npos) {
    std::size_t end = pos + 2;
    while (end < source.size() && is_name_char(source[end])) {
      ++end;
    }
    if (end == pos + 2 || source.substr(end, 2) != "}}") {
      pos += 1;  // not a slot; "{{{name}}}" still finds the slot one brace later
      continue;
    }
    const std::string_view literal = source.substr(literal_start, pos - literal_start);
    pieces_.push_back({literal, source.substr(pos + 2, end - pos - 2)});
    literal_size_ += literal.size();
    literal_start = end + 2;
    pos = literal_start;
  }
  const std::string_view tail = source.substr(literal_start);
  pieces_.push_back({tail, {}});
  literal_size_ += tail.size();
}

std::vector<std::string_view> Template::slot_names() const {
  std::vector<std::string_view> names;
  for (const Piece& p : pieces_) {
    if (!p.slot.empty()) {
      names.push_back(p.slot);
    }
  }
  return names;
}

std::string Template::render(std::initializer_list<Slot> slots) const {
  // Every given name is checked before anything is built: first against earlier names for
  // duplicates, then against the template's slots.
  for (auto a = slots.begin(); a != slots.end(); ++a) {
    if (std::any_of(slots.begin(), a, [&](const Slot& b) { return b.name == a->name; })) {
      throw std::logic_error(fmt::format("page slot `{}` given twice", a->name));
    }
    if (std::none_of(pieces_.begin(), pieces_.end(), [&](const Piece& p) { return p.slot == a->name; })) {
      throw std::logic_error(fmt::format("page has no slot `{}`", a->name));
    }
  }
  // Counts one value per slot occurrence, so a repeated slot adds its value each time; this pass
  // also throws for a slot nobody filled.
  std::size_t size = literal_size_;
  for (const Piece& p : pieces_) {
    if (p.slot.empty()) {
      continue;
    }
    const auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.name == p.slot; });
    if (it == slots.end()) {
      throw std::logic_error(fmt::format("page slot `{}` has no value", p.slot));
    }
    size += it->value.size();
  }
  std::string out;
  out.reserve(size);
  for (const Piece& p : pieces_) {
    out += p.literal;
    if (!p.slot.empty()) {
      // This lookup cannot miss, because the sizing pass already threw for any slot without a
      // value.
      out += std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.name == p.slot; })->value;
    }
  }
  return out;
}

}  // namespace ovaro::pages
