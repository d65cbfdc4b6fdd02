/*
 * Tests for two parts of the share policy. tag_text pulls the text of one element out of an item's
 * attribute text. check_share_policy turns attribute text, the key from a link, the kind of access
 * and a time into a PolicyDecision. The rows set the order of the policy's rules: key first, then
 * sealing, then the switch for the access kind, then expiry, so each row meets only the first rule
 * it breaks. Every case reads the time as kNow, except the test of the default clock.
 */
#include "policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovaro {
namespace {

using std::chrono::seconds;
using std::chrono::sys_days;
using D = PolicyDecision;
using A = ShareAccess;

// 2024-05-01T12:00:00Z, the "now" of every case.
const std::chrono::system_clock::time_point kNow =
    sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{12};

// tag_text reads the first element whose opening tag is exactly the name in angle brackets, so an
// attribute, a space before the bracket or a longer name such as keys does not match. Its text
// runs to the first closing tag after it, which is why the nested row yields the inner opening tag
// plus x. The text is trimmed of ASCII and Unicode blanks but is not entity-decoded.
TEST(PolicyTagText, ReadsExactElements) {
  struct Row {
    std::string_view xml;
    std::string_view tag;
    // nullopt means the element is absent or unreadable; an empty string is a present, empty
    // element.
    std::optional<std::string_view> text;
  };
  const Row rows[] = {
      {"<key>abc</key>", "key", "abc"},
      {"<a/><key> \t\n abc \u00A0\u2003</key><key>second</key>", "key", "abc"},
      {"<key></key>", "key", ""},
      {"<key> &amp; </key>", "key", "&amp;"},
      {"<key id=\"1\">abc</key>", "key", std::nullopt},
      {"<key >abc</key>", "key", std::nullopt},
      {"<key>abc", "key", std::nullopt},
      {"</key><key>", "key", std::nullopt},
      {"<keys>x</keys><key>k</key>", "key", "k"},
      {"<key><key>x</key></key>", "key", "<key>x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.xml);
    EXPECT_EQ(tag_text(row.xml, row.tag), row.text);
  }
}

TEST(Policy, DecidesInRuleOrder) {
  struct Row {
    std::string_view name;
    std::string attrs;
    std::string_view link_key;
    A access;
    D decision;
  };
  // Both switches are on in the rows that test the key, so a refusal there can only come from the
  // key rule.
  const std::string on = "<uploadEnabled>1</uploadEnabled><wopiEdit>1</wopiEdit>";
  // The stored key is entity-decoded, named and numeric references alike, with unknown or
  // out-of-range references left as written. It is trimmed, and the emptiness check sees the
  // decoded text, so a key made only of encoded blanks counts as missing. The link key is compared
  // byte for byte, case-sensitively and untrimmed. Sealing and switch values are decoded the same
  // way, so a numeric reference can seal an item or turn upload off.
  const Row rows[] = {
      // Key: missing, unreadable or empty means not shared, whatever else the item says.
      {"no key", "<sealed>1</sealed>" + on, "", A::View, D::NoKey},
      {"no key, upload", on, "k", A::Upload, D::NoKey},
      {"key with attribute", "<key a=\"1\">k</key>" + on, "k", A::View, D::NoKey},
      {"empty key", "<key></key>" + on, "", A::View, D::NoKey},
      {"blank key", "<key> \t </key>" + on, "", A::Edit, D::NoKey},
      {"key of an encoded blank", "<key>&#32;&#x3000;</key>" + on, "", A::View, D::NoKey},
      {"blanks around stored key", "<key>  secret \n</key>", "secret", A::View, D::Allowed},
      {"link key is not trimmed", "<key>secret</key>", "secret ", A::View, D::KeyMismatch},
      {"last byte differs", "<key>secret</key>", "secreT", A::View, D::KeyMismatch},
      {"shorter link key", "<key>secret</key>", "secre", A::View, D::KeyMismatch},
      {"longer link key", "<key>secret</key>", "secret1", A::View, D::KeyMismatch},
      {"key case matters", "<key>Secret</key>", "secret", A::View, D::KeyMismatch},
      {"stored key decoded", "<key>a&amp;b&lt;&#x41;&#66;</key>", "a&b<AB", A::View, D::Allowed},
      {"raw entity text is not the key", "<key>a&amp;b</key>", "a&amp;b", A::View, D::KeyMismatch},
      {"malformed reference kept", "<key>a&bogus;&#xD800;</key>", "a&bogus;&#xD800;", A::View, D::Allowed},
      // Sealing comes before the switches, and only "1" seals.
      {"sealed", "<key>k</key><sealed> 1 </sealed>" + on, "k", A::View, D::Sealed},
      {"sealed, switch off", "<key>k</key><sealed>1</sealed>", "k", A::Upload, D::Sealed},
      {"sealed by reference", "<key>k</key><sealed>&#49;</sealed>", "k", A::View, D::Sealed},
      {"sealed true", "<key>k</key><sealed>true</sealed>", "k", A::View, D::Allowed},
      {"sealed yes", "<key>k</key><sealed>yes</sealed>", "k", A::View, D::Allowed},
      {"sealed 01", "<key>k</key><sealed>01</sealed>", "k", A::View, D::Allowed},
      // Switches: missing, empty, blank or "0" is off; anything else is on.
      {"upload missing", "<key>k</key>", "k", A::Upload, D::FeatureOff},
      {"upload empty", "<key>k</key><uploadEnabled></uploadEnabled>", "k", A::Upload, D::FeatureOff},
      {"upload blank", "<key>k</key><uploadEnabled> </uploadEnabled>", "k", A::Upload, D::FeatureOff},
      {"upload 0", "<key>k</key><uploadEnabled> 0 </uploadEnabled>", "k", A::Upload, D::FeatureOff},
      {"upload encoded 0", "<key>k</key><uploadEnabled>&#32;&#48;</uploadEnabled>", "k", A::Upload,
       D::FeatureOff},
      {"upload 1", "<key>k</key><uploadEnabled>1</uploadEnabled>", "k", A::Upload, D::Allowed},
      {"upload yes", "<key>k</key><uploadEnabled>yes</uploadEnabled>", "k", A::Upload, D::Allowed},
      {"upload false", "<key>k</key><uploadEnabled>false</uploadEnabled>", "k", A::Upload, D::Allowed},
      {"edit ignores upload", "<key>k</key><uploadEnabled>1</uploadEnabled>", "k", A::Edit, D::FeatureOff},
      {"edit on", "<key>k</key><wopiEdit>1</wopiEdit>", "k", A::Edit, D::Allowed},
      {"upload ignores edit", "<key>k</key><wopiEdit>1</wopiEdit>", "k", A::Upload, D::FeatureOff},
      {"view ignores switches", "<key>k</key><uploadEnabled>0</uploadEnabled><wopiEdit>0</wopiEdit>", "k",
       A::View, D::Allowed},
      {"switch off before expiry", "<key>k</key><expiresAt>2000-01-01T00:00:00Z</expiresAt>", "k", A::Upload,
       D::FeatureOff},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_share_policy(row.attrs, row.link_key, row.access, kNow), row.decision);
  }
}

// An item expires only when its end is strictly before now: an end equal to kNow is still allowed,
// and one a nanosecond earlier is not. Lower-case T and Z, a space in place of T, surrounding
// blanks, fractions, offsets and a :60 second are accepted. A text the parser rejects, such as a
// missing zone, a four-digit offset or an impossible date, means the item never expires.
TEST(Policy, ExpiresStrictlyBeforeNow) {
  struct Row {
    std::string_view expires_at;
    D decision;
  };
  // Worked offset: 09:59:59-02:00 is 11:59:59 UTC, one second before kNow, so it has expired.
  const Row rows[] = {
      {"2024-05-01T11:59:59Z", D::Expired},
      {"2024-05-01T12:00:00Z", D::Allowed},
      {"2024-05-01T12:00:01Z", D::Allowed},
      {"2024-05-01T11:59:59.999999999Z", D::Expired},
      {"2024-05-01T12:00:00.000000001Z", D::Allowed},
      {"2024-05-01t11:59:59z", D::Expired},
      {"2024-05-01 11:59:59Z", D::Expired},
      {" 2024-05-01T11:59:59Z ", D::Expired},
      // Offsets name an instant: 13:59:59 two hours east of UTC is 11:59:59 UTC.
      {"2024-05-01T13:59:59+02:00", D::Expired},
      {"2024-05-01T14:00:00+02:00", D::Allowed},
      {"2024-05-01T09:59:59-02:00", D::Expired},
      {"2024-05-01T10:00:00-02:00", D::Allowed},
      {"2024-04-30T23:59:60Z", D::Expired},
      {"0000-01-01T00:00:00Z", D::Expired},
      {"9999-12-31T23:59:59Z", D::Allowed},
      // Unreadable texts mean no end.
      {"2000-01-01", D::Allowed},
      {"2000-01-01T00:00:00", D::Allowed},
      {"2000-01-01T00:00Z", D::Allowed},
      {"2000-01-01T00:00:00.Z", D::Allowed},
      {"2000-01-01T00:00:00+0200", D::Allowed},
      {"2000-01-01T00:00:00+24:00", D::Allowed},
      {"2000-02-30T00:00:00Z", D::Allowed},
      {"2000-13-01T00:00:00Z", D::Allowed},
      {"2000-01-01T24:00:00Z", D::Allowed},
      {"2000-01-01T00:00:61Z", D::Allowed},
      {"2000-01-01T00:00:00Zjunk", D::Allowed},
      {"yesterday", D::Allowed},
      {"", D::Allowed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expires_at);
    // Every row uses key k and asks for View, which ignores the switches, so only the expiry can
    // refuse.
    const std::string attrs = "<key>k</key><expiresAt>" + std::string(row.expires_at) + "</expiresAt>";
    EXPECT_EQ(check_share_policy(attrs, "k", A::View, kNow), row.decision);
  }
}

// Without a time argument the policy reads the system clock; both dates lie far enough on either
// side of any run to give a fixed answer.
TEST(Policy, DefaultClockIsTheSystemClock) {
  EXPECT_EQ(check_share_policy("<key>k</key><expiresAt>2000-01-01T00:00:00Z</expiresAt>", "k", A::View),
            D::Expired);
  EXPECT_EQ(check_share_policy("<key>k</key><expiresAt>9999-01-01T00:00:00Z</expiresAt>", "k", A::View),
            D::Allowed);
}

}  // namespace
}  // namespace ovaro
