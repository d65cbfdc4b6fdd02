/*
 * Builds the share-link path, the editor's start address and the frame page policy by formatting;
 * the path and key go through the escape helpers, but the account and the editor text are inserted
 * as given.
 */
#include "handlers/editor_links.hpp"

#include <fmt/format.h>

#include "escape.hpp"

namespace ovaro::handlers {

std::string share_link_path(std::string_view account, std::string_view resource_path, std::string_view key) {
  // Example: "alice", "a b/c" and "k" give "~alice/a%20b/c/pwd/k/".
  return fmt::format("~{}/{}/pwd/{}/", account, encode_path_unreserved(resource_path), encode_component(key));
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string editor_address(std::string_view editor, std::string_view wopi_source,
                           std::optional<std::string_view> post_message_origin) {
  std::string out = fmt::format("{}/browser/dist/cool.html?WOPISrc={}&permission=edit", editor,
                                encode_component(wopi_source));
  if (post_message_origin) {
    out += "&PostMessageOrigin=";
    out += encode_component(*post_message_origin);
  }
  return out;
}

std::string editor_page_policy(std::string_view editor) {
  // The editor fills both {0} slots, so it is the only frame source and the only form target.
  return fmt::format(
      "default-src 'none'; frame-src {0}; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
      "form-action {0}; connect-src 'self';",
      editor);
}

}  // namespace ovaro::handlers
