#pragma once
// Text rules shared by lobby chat and mission chat, and the mission key that lets
// browsers playing the same mission find each other whatever letter case or file
// extension their game reports for it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::lobby {

inline constexpr std::size_t kChatMaxBytes = 1200;
inline constexpr std::size_t kChatMaxChars = 300;
inline constexpr std::size_t kMissionChatNameMaxBytes = 24;

// The message as it is relayed: `text` without leading and trailing white space,
// when that is 1-1200 bytes of valid UTF-8, at most 300 characters and free of
// control characters (so a message stays on one line). Nothing otherwise.
std::optional<std::string_view> chat_text(std::string_view text);

// A mission chat name is shown as given (not trimmed), so it must be short, carry
// something besides white space and hold no control character.
bool mission_chat_name_valid(std::string_view name);

// The mission with its trailing ".INI" and then ".MAP" extensions removed (each as
// often as it repeats), compared without regard to ASCII letter case. The result is
// a prefix of `mission`, so comparing two missions allocates nothing.
std::string_view mission_stem(std::string_view mission);

// The normalised mission key that mission chat events carry: the stem in upper case.
std::string mission_key(std::string_view mission);

// True when both missions normalise to the same key.
bool same_mission(std::string_view a, std::string_view b);

}  // namespace qv::lobby
