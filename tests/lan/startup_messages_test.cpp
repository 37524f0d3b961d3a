// What the relay window says when home relay mode cannot start as asked.
#include "lan/startup_messages.hpp"

#include <gtest/gtest.h>

namespace qv::lan {
namespace {

TEST(StartupMessages, ListenErrorsNameTheProblemAndTheNextStep) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* option;
    ListenFailure failure;
    const char* system_text;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", 8081, "--lan-http-port", ListenFailure::in_use, "Address already in use",
       "Cannot listen on 127.0.0.1:8081: Address already in use. The relay may already be running in another "
       "window; close it there, or choose another port with --lan-http-port."},
      {"192.168.1.20", 8443, "--lan-tls-port", ListenFailure::in_use, "Address already in use",
       "Cannot listen on 192.168.1.20:8443: Address already in use. The relay may already be running in another "
       "window; close it there, or choose another port with --lan-tls-port."},
      {"10.9.9.9", 8081, "--lan-http-port", ListenFailure::not_local, "Cannot assign requested address",
       "Cannot listen on 10.9.9.9:8081: Cannot assign requested address. 10.9.9.9 is not an address of this "
       "computer; start without --lan-ip to choose one of its addresses."},
      {"192.168.1.20", 443, "--lan-tls-port", ListenFailure::denied, "Permission denied",
       "Cannot listen on 192.168.1.20:443: Permission denied. Ports below 1024 need administrator rights; "
       "choose a port from 1024 up with --lan-tls-port."},
      {"192.168.1.20", 8081, "--lan-http-port", ListenFailure::other, "Too many open files",
       "Cannot listen on 192.168.1.20:8081: Too many open files."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listen_error(*parse_ipv4(c.address), c.port, c.option, c.failure, c.system_text), c.expected);
}

}  // namespace
}  // namespace qv::lan
