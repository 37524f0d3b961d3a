#pragma once
// The relay's version, the one the Debian package carries: set in one place
// (cmake/debian_package.cmake) and compiled into relay_version.cpp alone, so a new
// version rebuilds one file.
#include <string_view>

namespace qv::front {

std::string_view relay_version();

}  // namespace qv::front
