#pragma once

// Records a program publishes once per run must be stored again before the
// DHT's time-to-live forgets them, here and at the peers that hold them.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "p2p/kad/kademlia.h"

namespace corvane {

// Well within the time-to-live, so that one lost round changes nothing.
inline constexpr std::chrono::hours kRecordRepublishInterval = p2p::kad::kRecordTtl / 3;

// Puts `records` again every `interval` for as long as the DHT part lives. A
// put the local store refuses is reported on standard error.
void keep_republished(asio::any_io_executor executor, std::weak_ptr<p2p::kad::Kademlia> kademlia,
                      std::vector<p2p::kad::Record> records,
                      std::chrono::steady_clock::duration interval = kRecordRepublishInterval);

// The same for records that change while the program runs: `records` is
// asked for the current set at every round.
void keep_republished(asio::any_io_executor executor, std::weak_ptr<p2p::kad::Kademlia> kademlia,
                      std::function<std::vector<p2p::kad::Record>()> records,
                      std::chrono::steady_clock::duration interval = kRecordRepublishInterval);

}  // namespace corvane
