#pragma once
// The servers whose listening sockets an upgrade hands to the new process: the
// relay's own and, when it is on, the metrics listener. Set and read on the
// event loop's thread only.
#include <memory>

#include "front/http_server.hpp"

namespace qv::front {

struct ListeningServers {
  std::shared_ptr<HttpServer> relay;
  std::shared_ptr<HttpServer> metrics;
};

inline ListeningServers& listening_servers() {
  static ListeningServers servers;
  return servers;
}

}  // namespace qv::front
