#pragma once
#include <string_view>

namespace qv::lan {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace qv::lan
