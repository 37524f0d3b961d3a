#pragma once
// "--check": reads the settings as a start would, says what the relay would do
// with them, and stops without binding anything or asking anything. The exit
// status is 0 when the relay would start, 1 when it would stop at start-up; a
// warning alone (an origin no browser sends) does not make it 1.
#include <string>

#include "front/options.hpp"

namespace qv::front {

struct CheckReport {
  std::string out;  // what the relay would do, for standard output
  std::string err;  // warnings and errors, one a line, for standard error
  int status = 0;
};

CheckReport check_settings(const CommandLine& command_line, const EnvLookup& env);

// Why a bind text cannot be bound whatever the machine ("invalid port: 99999");
// nothing when it can be tried. Names are not resolved here.
std::optional<std::string> bind_text_problem(std::string_view text);

}  // namespace qv::front
