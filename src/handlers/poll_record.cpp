/*
 * Applies the poll rules declared in the header to a plain nlohmann::json record. Every reader
 * accepts any shape of value and answers a missing key or a wrong type with nullptr, an empty text
 * or nullopt instead of throwing. The changing functions (apply_vote, add_participant) edit the
 * record in place and leave untouched keys as they are. Nothing here reads or writes storage.
 */
#include "handlers/poll_record.hpp"

#include <fmt/format.h>

#include "handlers/record.hpp"
#include "util/constant_time.hpp"
#include "util/unicode_text.hpp"

namespace ovaro::handlers::poll {

using record::text_or;

bool is_closed_status(std::string_view status) {
  return status == "resolved" || status == "cancelled";
}

// Elements that are not objects, and objects without a string `id`, are skipped. The pointer
// returned points into `elements` and stays valid only while that array is not changed.
const nlohmann::json* find_poll_entry(const nlohmann::json* elements, std::string_view id) {
  if (elements == nullptr || !elements->is_array()) {
    return nullptr;
  }
  for (const auto& element : *elements) {
    if (!element.is_object()) {
      continue;
    }
    const auto it = element.find("id");
    if (it != element.end() && it->is_string() && it->get_ref<const std::string&>() == id) {
      return &element;
    }
  }
  return nullptr;
}

std::string slot_label(const nlohmann::json& slot) {
  return fmt::format("{} {} – {}", text_or(slot, "date"), text_or(slot, "time"), text_or(slot, "endTime"));
}

std::string poll_slot_label(std::string_view slot_id, std::string_view mark, const nlohmann::json* slots) {
  const nlohmann::json* slot = find_poll_entry(slots, slot_id);
  // With no slot "s1" and mark "yes", the line is "  s1 → yes". A found slot gives its date, time
  // and end time instead.
  return fmt::format("  {} → {}", slot != nullptr ? slot_label(*slot) : std::string(slot_id), mark);
}

VoteOutcome apply_vote(nlohmann::json& record, const std::string& email, const http::TextMap& votes) {
  if (!record.is_object()) {
    return VoteOutcome::NoParticipants;
  }
  const auto participants = record.find("participants");
  if (participants == record.end() || !participants->is_array()) {
    return VoteOutcome::NoParticipants;
  }
  // Participants that are not objects, or whose `email` differs byte for byte from `email`, are
  // passed over. Only the first match takes the marks.
  for (auto& participant : *participants) {
    if (!participant.is_object()) {
      continue;
    }
    const auto address = participant.find("email");
    if (address == participant.end() || !address->is_string() ||
        address->get_ref<const std::string&>() != email) {
      continue;
    }
    const auto stored = participant.find("votes");
    if (stored == participant.end()) {
      // A participant without `votes` gets the whole map. An existing object gets each mark
      // written over the same slot id, and its other slots are kept.
      participant["votes"] = votes;
    } else if (stored->is_object()) {
      for (const auto& [slot_id, mark] : votes) {
        (*stored)[slot_id] = mark;
      }
    }
    // Set even when the stored `votes` was not an object and so took no marks.
    participant["responded"] = true;
    return VoteOutcome::Merged;
  }
  // Reached only when no participant matched, so one address never gets a second entry through
  // this path.
  participants->push_back(nlohmann::json{{"email", email},
                                         {"internal", false},
                                         {"name", ""},
                                         {"recoverInserted", true},
                                         {"responded", true},
                                         {"selfInvited", false},
                                         {"type", "optional"},
                                         {"votes", votes}});
  return VoteOutcome::Appended;
}

std::optional<std::string> stored_participant_email(const nlohmann::json* participants,
                                                    std::string_view address) {
  if (participants == nullptr || !participants->is_array()) {
    return std::nullopt;
  }
  for (const auto& participant : *participants) {
    const auto it = participant.is_object() ? participant.find("email") : participant.end();
    if (it != participant.end() && it->is_string() &&
        util::to_lower_full(it->get_ref<const std::string&>()) == address) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

std::size_t participant_count(const nlohmann::json& record) {
  const nlohmann::json* participants = record::array_at(record, "participants");
  return participants == nullptr ? 0 : participants->size();
}

void add_participant(nlohmann::json& record, nlohmann::json entry) {
  // `operator[]` creates a missing key as null, and that null, like any other non-array value, is
  // replaced by the new one-element array.
  auto& participants = record["participants"];
  if (participants.is_array()) {
    participants.push_back(std::move(entry));
  } else {
    participants = nlohmann::json::array({std::move(entry)});
  }
}

nlohmann::json joined_participant(std::string email, std::string name, std::string joined_at,
                                  bool synthetic) {
  return nlohmann::json{{"email", std::move(email)},
                        {"emailSynthetic", synthetic},
                        {"internal", false},
                        {"joinedAt", std::move(joined_at)},
                        {"name", std::move(name)},
                        {"responded", false},
                        {"selfInvited", true},
                        {"type", "optional"},
                        {"votes", nlohmann::json::object()}};
}

std::string guest_address(std::uint64_t unix_millis, std::uint32_t pid, std::string_view domain) {
  constexpr unsigned __int128 kGoldenRatio = 0x9e3779b97f4a7c15ULL;
  // A 64-bit by 64-bit product plus a pid below 2^32 stays below 2^128, so the value never wraps.
  const unsigned __int128 value = static_cast<unsigned __int128>(unix_millis) * kGoldenRatio + pid;
  const auto high = static_cast<std::uint64_t>(value >> 64);
  const auto low = static_cast<std::uint64_t>(value);
  // A zero high half gives exactly 16 padded digits, for example millis 0 and pid 5 give
  // "0000000000000005". Otherwise the high half is written unpadded in front of the 16 padded
  // digits of the low half.
  const std::string hex = high == 0 ? fmt::format("{:016x}", low) : fmt::format("{:x}{:016x}", high, low);
  return fmt::format("guest-{}@{}", hex, domain);
}

bool resolution_code_matches(std::string_view typed, std::string_view stored) {
  const std::string code = util::to_upper_full(util::trim_white_space(typed));
  // The empty check comes first, so an empty stored code matches nothing, not even an empty typed
  // one.
  return !stored.empty() && util::constant_time_equal(code, util::to_upper_full(stored));
}

}  // namespace ovaro::handlers::poll
