#pragma once
// What "-h"/"--help" prints: the household's usage text first, as it always was,
// then public relay mode, its environment and the other options.
#include <string>

namespace qv::front {

std::string help_text();

}  // namespace qv::front
