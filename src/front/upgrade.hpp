#pragma once
// Upgrading a running relay in place. SIGHUP starts a new process from the file
// at the path this one was started from (where a package upgrade leaves the new
// version); the new process says hello once it is up, this one parks its
// connections, and hands over the listening sockets, every open WebSocket
// connection and the whole relay state over a Unix socket. Only when the new
// process confirms that it holds everything does this one let go, answer the
// HTTP exchanges it still has and exit. Whatever fails before that (the binary
// missing, the new process dying, refusing the state or hanging) leaves this
// process serving exactly as before, and one log line says why.
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"

namespace qv::front {

// The environment variable that tells a new process which descriptor is its
// channel to the relay it takes over from.
inline constexpr const char* kUpgradeChannelVariable = "QUORVANTIS_UPGRADE_FD";

struct UpgradeSetup {
  std::string binary;                  // the path this process was started from
  std::vector<std::string> arguments;  // its command line, after the program name
  std::uint32_t format = 0;            // the state format this binary writes
};

// The path this process's binary was started from (`started_as`, its argv[0]),
// read at start: an upgrade starts whatever file is at that path then.
std::string own_binary_path(const char* started_as);

// Public relay mode: SIGHUP upgrades. Installed once the relay serves.
void install_upgrade_signal(boost::asio::io_context& loop, std::shared_ptr<app::AppState> app, UpgradeSetup setup);

}  // namespace qv::front
