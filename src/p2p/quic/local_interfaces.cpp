/*
 * Gathers the IPv4 addresses of interfaces that are up by walking the getifaddrs list, keeping
 * each address once. When getifaddrs fails, loopback alone is returned.
 */
#include "p2p/quic/local_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace p2p::quic {

std::vector<asio::ip::address_v4> local_ipv4_addresses() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {asio::ip::address_v4::loopback()};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    // The linear search keeps an address seen on several interfaces to one entry.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace p2p::quic
