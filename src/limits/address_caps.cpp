#include "limits/address_caps.hpp"

namespace qv::limits {

bool allows_another(const ClientAddress& client, std::size_t by_address, std::size_t by_network,
                    const AddressCaps& caps) {
  if (!client.counted) return true;
  if (by_address >= caps.per_address) return false;
  return client.network.empty() || by_network < caps.per_ipv6_48;
}

void HeldShare::count(const ClientAddress& holder) {
  // A holder no limit counts (a loopback page without a listed proxy) takes
  // nobody's share.
  if (!client_.counted || !holder.counted) return;
  if (holder.key == client_.key) ++by_address_;
  if (!client_.network.empty() && holder.network == client_.network) ++by_network_;
}

}  // namespace qv::limits
