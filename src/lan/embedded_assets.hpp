#pragma once
// Files of the assets/ folder, compiled into the binary by cmake/embed_assets.cmake.
#include <optional>
#include <string_view>

namespace qv::assets {

// The bytes of assets/<name>, or nothing when no such file was embedded.
std::optional<std::string_view> find(std::string_view name);

}  // namespace qv::assets
