// The scheduling poll record as the guest routes read and change it: a generic JSON value whose
// unknown keys survive every rewrite. Here live the rules that more than one poll route shares
// (closed statuses, slot lookups and labels) and the changes a vote, a resolution and a
// self-invitation make, kept free of storage so that they can be checked on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/readers.hpp"

namespace ovaro::handlers::poll {

// Folder of the poll records below the owner's "private/" folder.
inline constexpr std::string_view kPollFolder = "ovaro-polls";

// Defaults of a record without these keys. The pages name an untitled poll "Event Poll"; the
// organizer mails and the join refusal pages name it "Poll".
inline constexpr std::string_view kPageTitleDefault = "Event Poll";
inline constexpr std::string_view kShortTitleDefault = "Poll";
inline constexpr std::uint64_t kDurationDefault = 60;  // minutes
inline constexpr std::uint64_t kSelfInviteMaxDefault = 50;

// "resolved" and "cancelled", byte for byte, close a poll; any other status leaves it open.
[[nodiscard]] bool is_closed_status(std::string_view status);

// The first element of `elements` (an array, or nullptr for none) that is an object whose `id`
// is a string equal to `id`.
[[nodiscard]] const nlohmann::json* find_poll_entry(const nlohmann::json* elements, std::string_view id);

// "{date} {time} – {endTime}" of a slot, each part empty when missing or not a string.
[[nodiscard]] std::string slot_label(const nlohmann::json& slot);

// One line of the organizer's vote mail: "  {label} → {mark}", the label being the slot's
// `slot_label`, or the slot id itself when `slots` names no such slot.
[[nodiscard]] std::string poll_slot_label(std::string_view slot_id, std::string_view mark,
                                          const nlohmann::json* slots);

// What `apply_vote` did to the participants.
enum class VoteOutcome {
  Merged,          // the first participant with that address took the marks
  Appended,        // nobody had the address: a recover-inserted participant was appended
  NoParticipants,  // the record has no `participants` array: nothing changed
};

// Records `votes` for `email` (matched byte for byte): merged entry by entry into the first
// matching participant's `votes` object (set when it has none, left alone when it is not an
// object) with `responded` set true; else a new participant flagged `recoverInserted`.
VoteOutcome apply_vote(nlohmann::json& record, const std::string& email, const http::TextMap& votes);

// The `email` as stored of the first participant whose `email`, lower-cased by the full Unicode
// mapping, equals `address` (already lower-cased by the caller). The vote page finds a
// participant by the address as stored, so a returning guest is answered with that one.
[[nodiscard]] std::optional<std::string> stored_participant_email(const nlohmann::json* participants,
                                                                  std::string_view address);

// The number of elements of `participants`, whatever their type; 0 when it is not an array.
[[nodiscard]] std::size_t participant_count(const nlohmann::json& record);

// Appends `entry` to the record's `participants`, or makes it the one element of a new array
// when the record has no `participants` array.
void add_participant(nlohmann::json& record, nlohmann::json entry);

// The participant a self-invitation adds: the nine keys of a joined guest.
[[nodiscard]] nlohmann::json joined_participant(std::string email, std::string name, std::string joined_at,
                                                bool synthetic);

// "guest-{hex}@{domain}": hex is the lower-case hexadecimal, at least 16 digits, of the full
// 128-bit value millis × 0x9e3779b97f4a7c15 + pid.
[[nodiscard]] std::string guest_address(std::uint64_t unix_millis, std::uint32_t pid,
                                        std::string_view domain);

// Whether a typed resolution code (trimmed and upper-cased here) opens the poll whose stored code
// is `stored`, upper-cased as well: a code is the same in any letter case on either side. An
// empty stored code opens nothing; equal lengths are compared over every byte in constant time,
// so the answer's timing does not tell how much of a guess was right.
[[nodiscard]] bool resolution_code_matches(std::string_view typed, std::string_view stored);

}  // namespace ovaro::handlers::poll
