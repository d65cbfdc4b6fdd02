// Whether a share link opens a stored item for what a route asks: reads the share attributes
// that the mail server keeps with the item (never writes them) and compares the link key in
// constant time.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace ovaro {

// What a route asks of a share; each but `View` needs its own switch on the item.
enum class ShareAccess {
  Upload,  // needs `uploadEnabled`
  View,
  Edit,  // needs `wopiEdit`
};

enum class PolicyDecision { NoKey, KeyMismatch, FeatureOff, Expired, Sealed, Allowed };

// The text between the first exact "<tag>" and the first "</tag>" after it, trimmed of Unicode
// white space at both ends; absent when either is missing. A start tag with attributes or blanks
// does not match. No entity decoding, no nesting. The view points into `xml`.
[[nodiscard]] std::optional<std::string_view> tag_text(std::string_view xml, std::string_view tag);

// Decides, first rule first: no stored key (missing, or empty or blank once its character
// references are decoded) gives `NoKey`; a key that differs from `link_key` (used unchanged)
// gives `KeyMismatch`; `sealed` of "1" gives `Sealed`; the switch that `access` needs missing,
// empty or "0" gives `FeatureOff`; an `expiresAt` (RFC 3339 with offset) strictly before `now`
// gives `Expired`, an unreadable one is ignored; otherwise `Allowed`. Every attribute is read
// with its XML character references decoded and then trimmed.
[[nodiscard]] PolicyDecision check_share_policy(std::string_view attr_xml, std::string_view link_key,
                                                ShareAccess access,
                                                std::chrono::system_clock::time_point now);

// As above at the current time of the system clock.
[[nodiscard]] PolicyDecision check_share_policy(std::string_view attr_xml, std::string_view link_key,
                                                ShareAccess access);

}  // namespace ovaro
