#include "wire/command.hpp"

namespace qv::wire {

std::optional<Command> read_command(std::string_view) { return std::nullopt; }

}  // namespace qv::wire
