// The addresses and header texts that the editor pages share: the share-link path of a shared
// item as the public routes take it, the editor's start address, the Content-Security-Policy that
// lets only the editor into the frame, and the extension label of the download button.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovaro::handlers {

// Where the mail server serves this helper's routes to browsers.
inline constexpr std::string_view kPublicPrefix = "/sys/roverod.wcgp/";

// "~{account}/{resource path}/pwd/{key}/": the account as it is, each segment of the resource path
// and the key encoded by the unreserved rule, so the text is safe to append to an address.
[[nodiscard]] std::string share_link_path(std::string_view account, std::string_view resource_path,
                                          std::string_view key);

// `text` without every trailing "/".
[[nodiscard]] std::string_view without_trailing_slashes(std::string_view text);

// "{editor}/browser/dist/cool.html?WOPISrc={source}&permission=edit", the source encoded by the
// unreserved rule; with `post_message_origin`, "&PostMessageOrigin=" and that origin encoded the
// same way follow.
[[nodiscard]] std::string editor_address(std::string_view editor, std::string_view wopi_source,
                                         std::optional<std::string_view> post_message_origin);

// The policy of the pages that frame the editor: nothing but the editor in the frame and as the
// form's target, inline style and script, requests to this origin only.
[[nodiscard]] std::string editor_page_policy(std::string_view editor);

}  // namespace ovaro::handlers
