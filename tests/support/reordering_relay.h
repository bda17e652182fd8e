#pragma once

// A UDP relay on loopback between one client and one server, on its own
// thread, that loses nothing. It can deliver the client's first two datagrams
// in swapped order (a first flight reordered by the network) and tells
// whether the server sent a QUIC Retry packet. The lossy relay with no loss
// set, under the name and constructor the tests use.

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>

#include "support/lossy_relay.h"

namespace testsupport {

class ReorderingRelay {
 public:
  // Forwards to 127.0.0.1:`server_port`.
  ReorderingRelay(std::uint16_t server_port, bool swap_first_two)
      : relay_(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), server_port), faults(swap_first_two)) {}

  std::uint16_t port() const { return relay_.port(); }
  bool server_sent_retry() const { return relay_.server_sent_retry(); }
  bool swapped() const { return relay_.swapped(); }

 private:
  static LinkFaults faults(bool swap_first_two) {
    LinkFaults f;
    f.swap_first_two = swap_first_two;
    return f;
  }

  LossyUdpRelay relay_;
};

}  // namespace testsupport
