/*
 * Composes the texts the relay window shows when home relay mode cannot start as asked, or when
 * something is worth noting at start or stop. Each function only builds a string and leaves the
 * writing to its caller. Texts meant as whole lines end in a newline; listen_error,
 * state_dir_error, ca_files_advice and incomplete_ca_error do not.
 */
#include "lan/startup_messages.hpp"

#include "lan/certificates.hpp"

namespace qv::lan {

std::string listen_error(Ipv4 address, std::uint16_t port, std::string_view port_option,
                         ListenFailure failure, std::string_view system_text) {
  const std::string where = to_string(address) + ":" + std::to_string(port);
  std::string text = "Cannot listen on " + where + ": " + std::string(system_text) + ".";
  // Only in_use and denied name `port_option`, and not_local repeats the address. The other case
  // returns the system text alone. For example, a bind on port 80 that fails with denied reads
  // "Cannot listen on A:80: <system text>. Ports below 1024 need administrator rights; ...".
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

std::string state_dir_error(std::string_view text) {
  return std::string(text) + ". Choose a folder you can write to with --lan-state.";
}

std::string ca_files_advice(const std::filesystem::path& state_dir) {
  // Both files are named because the CA is kept as a pair; leaving only one of them leads to the
  // incomplete-CA error at the next start.
  return "The relay's CA is ca.crt with ca-key.pem in " + state_dir.string() +
         ": restore both from a backup, or delete both to make a new CA at the next start, which every device "
         "must then trust again.";
}

std::string incomplete_ca_error(const std::filesystem::path& state_dir, bool have_cert) {
  // When `have_cert` is true, ca.crt is present and ca-key.pem is missing. The advice then tells
  // the person to delete the file that is present in order to start over.
  const std::string present = have_cert ? "ca.crt" : "ca-key.pem";
  const std::string missing = have_cert ? "ca-key.pem" : "ca.crt";
  return std::string(kIncompleteCa) + " " + missing + " is missing from " + state_dir.string() + "; " + present +
         " is there. To start over instead, delete " + present +
         " too: the next start makes a new CA, which every device must then trust again.";
}

std::string unconstrained_ca_notice(const std::filesystem::path& state_dir) {
  return "Note: this relay's CA (ca.crt in " + state_dir.string() +
         ") was made before home relay CAs were limited to home-network addresses, so a device that trusts it "
         "would accept it for any site. To get a limited one, stop the relay and delete ca.crt and ca-key.pem: "
         "the next start makes a new CA, which every device must then trust again.\n";
}

std::string browser_fallback(std::string_view system_text) {
  return "Open the setup URL manually: " + std::string(system_text) +
         ". Open the \"Host controls\" link shown above in a browser on this computer.\n";
}

std::string stopped_line() {
  // Ctrl+C leaves "^C" on the console; the line break keeps this off its line.
  return "\nRelay stopped.\n";
}

}  // namespace qv::lan
