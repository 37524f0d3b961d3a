#pragma once
// How much of what all clients share (connections, rooms) one client may hold.
// One address gets a share; an IPv6 client's address is its /64, and since a site
// is usually given a whole /48 of those (65536 of them), the /48 gets a second,
// wider share of its own. Neither cap stops someone who holds many networks: they
// make one address, or one site, unable to take everything on its own.
#include <cstddef>
#include <limits>
#include <utility>

#include "base/outbound.hpp"

namespace qv::limits {

struct AddressCaps {
  std::size_t per_address = 0;
  std::size_t per_ipv6_48 = 0;
};

// The /48 cap when the operator sets none: twice the per-address one. On IPv4 a
// site is one address behind its router and gets one share; twice that leaves a
// site whose several networks all play some room, while one /48 still holds at
// most a quarter of the relay's connections and rooms under the default caps.
constexpr std::size_t default_per_ipv6_48(std::size_t per_address) {
  return per_address > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max()
                                                                    : 2 * per_address;
}

// Whether `client` may take one more, holding `by_address` under its address and
// `by_network` under its /48 already. A client no limit counts always may.
bool allows_another(const ClientAddress& client, std::size_t by_address, std::size_t by_network,
                    const AddressCaps& caps);

// What one client's address and /48 hold of something counted by walking it (the
// rooms, by the client of each host seat), one holder at a time.
class HeldShare {
 public:
  explicit HeldShare(ClientAddress client) : client_(std::move(client)) {}
  void count(const ClientAddress& holder);
  bool allows_another(const AddressCaps& caps) const {
    return limits::allows_another(client_, by_address_, by_network_, caps);
  }
  std::size_t by_address() const { return by_address_; }
  std::size_t by_network() const { return by_network_; }

 private:
  ClientAddress client_;
  std::size_t by_address_ = 0;
  std::size_t by_network_ = 0;
};

}  // namespace qv::limits
