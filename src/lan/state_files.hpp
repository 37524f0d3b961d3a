#pragma once
// Files of the state directory: written whole, then readable by the owner only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::lan {

// Replaces `path` with `content` through a temporary file in the same directory
// (created 0600, so a key is never readable by others, not even for a moment),
// then sets the permission bits to 0600. Returns an error text or nothing.
std::optional<std::string> write_private_file(const std::filesystem::path& path,
                                              std::string_view content);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string* error = nullptr);

// True when the entry's metadata can be read (a dangling link does not count).
bool entry_exists(const std::filesystem::path& path);

// Creates the directory with its missing parents and restricts it to its owner.
std::optional<std::string> prepare_state_dir(const std::filesystem::path& dir);

}  // namespace qv::lan
