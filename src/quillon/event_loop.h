#pragma once

// The file-seeding server's one event loop: it joins the DHT through the
// first peers it is connected to, registers every shared file in the DHT at
// the first routing-table update (and a file found changed under its new
// info hash), and answers "/torrent/1.0" requests from the file table. Plus
// the one-time listing of the shared files.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm.h"
#include "quillon/behaviour.h"
#include "quillon/shared_table.h"

namespace quillon {

class EventLoop {
 public:
  EventLoop(p2p::Swarm& swarm, Behaviour& behaviour, std::shared_ptr<SharedTable> table)
      : swarm_(swarm), behaviour_(behaviour), table_(std::move(table)) {}

  // Takes one event at a time, for the rest of the process's life.
  asio::awaitable<void> run(p2p::EventChannel<QuillonEvent>& events);

  void handle(QuillonEvent event);

  // Set by the first routing-table update; never cleared.
  bool bootstrapped() const { return bootstrapped_; }

 private:
  void dispatch(QuillonEvent event);
  void on_connection_established(const p2p::ConnectionEstablished& e);
  void on_new_listen_addr(const p2p::NewListenAddr& e);
  void on_routing_updated();
  // Puts the record of every file offered under an info hash not yet
  // registered, and stops republishing those no longer offered.
  void follow_changes();

  // The records kept republished: the registered files as they are offered
  // now. Shared with the republishing task.
  struct Registered {
    std::mutex mutex;
    std::map<std::string, p2p::kad::Record> by_hash;
  };

  p2p::Swarm& swarm_;
  Behaviour& behaviour_;
  std::shared_ptr<SharedTable> table_;
  bool bootstrapped_ = false;
  std::shared_ptr<Registered> registered_ = std::make_shared<Registered>();
  std::uint64_t seen_changes_ = 0;
};

// Answers one inbound request from the table: the request line and the copy
// of the answer are made under the table's lock, the answer is handed over
// after it. A request without an answer is dropped, which resets its stream.
void serve_torrent_request(SharedTable& table, TorrentRequest request);

// Waits `delay`, then prints one "[TORRENT] Sharing:" line per shared file.
asio::awaitable<void> listing_task(std::shared_ptr<SharedTable> table, std::chrono::milliseconds delay);

}  // namespace quillon
