/*
 * Returns the build's QV_VERSION, or "unknown" when the build sets none.
 */
#include "front/relay_version.hpp"

#ifndef QV_VERSION
#define QV_VERSION "unknown"
#endif

namespace qv::front {

std::string_view relay_version() { return QV_VERSION; }

}  // namespace qv::front
