#pragma once
// What start-up says on standard error about settings that are accepted but will
// not do what the operator meant: an argument public relay mode ignores, an
// origin no browser sends, an empty origin list, a metrics listener on the
// relay's own address. The relay still starts (but for the last); each note is
// one line, without its line break.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/options.hpp"

namespace qv::front {

// "ignoring ARG", or for a near miss of an option the line that names it:
// "ignoring --LAN; home relay mode is --lan".
std::string ignored_argument_note(std::string_view arg);

// Why no browser sends `origin` as its Origin header (no scheme, a path, a
// trailing slash, capital letters), with the form it would send; nothing when a
// browser can send it.
std::optional<std::string> origin_problem(std::string_view origin);

// One warning per origin no browser sends, and one for an empty list.
std::vector<std::string> origin_warnings(const std::vector<std::string>& origins);

// Whether two bind texts name one listening address: the same port on the same
// host, on a wildcard host, or on the two spellings of loopback.
bool same_listening_address(std::string_view a, std::string_view b);

// "bind metrics listener: …" when QUORVANTIS_METRICS_BIND names the relay's own
// address; nothing otherwise.
std::optional<std::string> metrics_bind_problem(std::string_view relay_bind, std::string_view metrics_bind);

// A value quoted and escaped for a line of standard error.
std::string shown_value(std::string_view value);

}  // namespace qv::front
