#pragma once
// What the relay window tells a person when home relay mode cannot start as
// asked: what went wrong and what to do next, in words, not just a system error.
#include <cstdint>
#include <string>
#include <string_view>

#include "lan/ipv4.hpp"

namespace qv::lan {

// Why a listener could not be bound, as far as the advice differs.
enum class ListenFailure {
  in_use,     // another program (often a second copy of the relay) holds the port
  not_local,  // the address belongs to no interface of this computer
  denied,     // a port below 1024 without the right to use it
  other,
};

// "Cannot listen on ADDRESS:PORT: " + system text + the advice for `failure`.
// `port_option` is the command-line option that changes this port.
std::string listen_error(Ipv4 address, std::uint16_t port, std::string_view port_option,
                         ListenFailure failure, std::string_view system_text);

// The one line written to standard error when the relay serves a loopback address.
std::string loopback_warning(Ipv4 address);

// Written when the desktop's browser cannot be started. The link itself is not
// repeated: it carries the host token, which stays out of standard error.
std::string browser_fallback(std::string_view system_text);

}  // namespace qv::lan
