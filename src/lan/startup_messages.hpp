#pragma once
// What the relay window tells a person when home relay mode cannot start as
// asked: what went wrong and what to do next, in words, not just a system error.
#include <cstdint>
#include <filesystem>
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

// A state directory that cannot be made or restricted: the system's text and the
// option that chooses another.
std::string state_dir_error(std::string_view text);

// Where the CA files are, and what restoring or deleting them means: every device
// trusts this CA, so a new one must be trusted again everywhere.
std::string ca_files_advice(const std::filesystem::path& state_dir);

// kIncompleteCa when only one of the two CA files exists (`have_cert`: the certificate is the one left).
std::string incomplete_ca_error(const std::filesystem::path& state_dir, bool have_cert);

// One line at start for a CA made before CAs carried name constraints. It is kept,
// since devices trust it; replacing it is the person's choice.
std::string unconstrained_ca_notice(const std::filesystem::path& state_dir);

// Written when the desktop's browser cannot be started. The link itself is not
// repeated: it carries the host token, which stays out of standard error.
std::string browser_fallback(std::string_view system_text);
inline constexpr std::string_view kNoBrowserFound = "xdg-open found no browser to start";

// Written when a shutdown signal ended the relay.
std::string stopped_line();

}  // namespace qv::lan
