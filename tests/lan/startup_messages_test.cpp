// What the relay window says when home relay mode cannot start as asked.
#include "lan/startup_messages.hpp"

#include <gtest/gtest.h>

namespace qv::lan {
namespace {

// Each case gives the listen address, port, the option that sets that port, the failure kind and
// the system's text. The kind chooses the advice after the system text: in_use points to another
// window or the port option, not_local to starting without --lan-ip, denied to ports from 1024 up,
// and other adds only a period.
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
  // Every case address is a valid dotted quad, so parse_ipv4 is dereferenced directly.
  for (const auto& c : cases)
    EXPECT_EQ(listen_error(*parse_ipv4(c.address), c.port, c.option, c.failure, c.system_text), c.expected);
}

// The other lines a person reads in the relay window, each with the way out.
TEST(StartupMessages, EachLineSaysWhatToDoNext) {
  // Only quoted into messages; nothing is created at this path.
  const std::filesystem::path dir = "/home/ana/.local/state/quorvantis-relay";
  struct Case {
    std::string got;
    const char* expected;
  };
  // state_dir_error appends advice to the given text. incomplete_ca_error's flag tells which file
  // is present: true means ca.crt exists and ca-key.pem is missing. The advice to start over names
  // deleting the file that is present.
  const Case cases[] = {
      {state_dir_error("Cannot create state directory /srv/x: Permission denied"),
       "Cannot create state directory /srv/x: Permission denied. Choose a folder you can write to with "
       "--lan-state."},
      {incomplete_ca_error(dir, true),
       "Incomplete CA state. Restore both CA files from backup; do not silently replace trusted keys. ca-key.pem "
       "is missing from /home/ana/.local/state/quorvantis-relay; ca.crt is there. To start over instead, delete "
       "ca.crt too: the next start makes a new CA, which every device must then trust again."},
      {incomplete_ca_error(dir, false),
       "Incomplete CA state. Restore both CA files from backup; do not silently replace trusted keys. ca.crt is "
       "missing from /home/ana/.local/state/quorvantis-relay; ca-key.pem is there. To start over instead, delete "
       "ca-key.pem too: the next start makes a new CA, which every device must then trust again."},
      {unconstrained_ca_notice(dir),
       "Note: this relay's CA (ca.crt in /home/ana/.local/state/quorvantis-relay) was made before home relay "
       "CAs were limited to home-network addresses, so a device that trusts it would accept it for any site. To "
       "get a limited one, stop the relay and delete ca.crt and ca-key.pem: the next start makes a new CA, which "
       "every device must then trust again.\n"},
      {browser_fallback(kNoBrowserFound),
       "Open the setup URL manually: xdg-open found no browser to start. Open the \"Host controls\" link shown "
       "above in a browser on this computer.\n"},
      {stopped_line(), "\nRelay stopped.\n"},
  };
  // Exact matches, so line breaks count: the CA notice and browser fallback end with a newline,
  // stopped_line starts and ends with one, and the error texts have none.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace qv::lan
