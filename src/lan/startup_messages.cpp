#include "lan/startup_messages.hpp"

namespace qv::lan {

std::string listen_error(Ipv4 address, std::uint16_t port, std::string_view port_option,
                         ListenFailure failure, std::string_view system_text) {
  const std::string where = to_string(address) + ":" + std::to_string(port);
  std::string text = "Cannot listen on " + where + ": " + std::string(system_text) + ".";
  switch (failure) {
    case ListenFailure::in_use:
      return text + " The relay may already be running in another window; close it there, or choose another port with " +
             std::string(port_option) + ".";
    case ListenFailure::not_local:
      return text + " " + to_string(address) +
             " is not an address of this computer; start without --lan-ip to choose one of its addresses.";
    case ListenFailure::denied:
      return text + " Ports below 1024 need administrator rights; choose a port from 1024 up with " +
             std::string(port_option) + ".";
    case ListenFailure::other:
      break;
  }
  return text;
}

std::string loopback_warning(Ipv4 address) {
  return "Warning: " + to_string(address) +
         " is a loopback address: phones and other computers cannot reach it. "
         "Start without --lan-ip to choose a home-network address.\n";
}

std::string browser_fallback(std::string_view system_text) {
  return "Open the setup URL manually: " + std::string(system_text) +
         ". Open the \"Host controls\" link shown above in a browser on this computer.\n";
}

}  // namespace qv::lan
