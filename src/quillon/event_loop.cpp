/*
 * One coroutine pulls the events of the connection manager and the parts and dispatches each one
 * in turn. New connections feed peers to Kademlia until the first routing update, which registers
 * a DHT record for every shared file and starts republishing them. After that, each handled event
 * checks the file table's change counter so that new info hashes get registered and stale ones are
 * dropped. Torrent requests are answered from the shared table, either at once or later through
 * callbacks on reading and hashing threads. The table's mutex guards the file table, and
 * Registered's mutex guards the records shared with the republisher.
 */
#include "quillon/event_loop.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "console/console_line.h"
#include "json/json.h"
#include "console/log_text.h"
#include "node/record_republish.h"
#include "quillon/torrent_answer.h"
#include "torrent/log_text.h"
#include "torrent/message_json.h"

namespace quillon {
namespace {

// Every file looked at on disk first: what is offered now.
std::vector<torrent::TorrentFileInfo> listing(SharedTable& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.table.list_files();
}

std::uint64_t changes(SharedTable& shared) {
  std::lock_guard lock(shared.mutex);
  // A counter the table advances when it finds a file changed; comparing two readings shows
  // whether anything moved in between.
  return shared.table.files()->changes();
}

// The key is the info hash's bytes and the value is the file info written as JSON; the third field
// is left empty.
p2p::kad::Record record_of(const torrent::TorrentFileInfo& file) {
  const std::string value = corvane::json::write(file);
  return {{file.info_hash.begin(), file.info_hash.end()}, {value.begin(), value.end()}, std::nullopt};
}

// File names come from the disk, not from peers, but may still hold
// control characters that would garble the console.
std::string shown_name(const std::string& filename) { return corvane::log_text(filename); }

}  // namespace

asio::awaitable<void> EventLoop::run(p2p::EventChannel<QuillonEvent>& events) {
  // The loop never ends by itself and handles one event at a time, so none of the handlers run
  // concurrently.
  for (;;) handle(co_await events.next());
}

void EventLoop::handle(QuillonEvent event) {
  dispatch(std::move(event));
  // A file found changed while the event was handled (or on a reading or
  // hashing thread since) is registered under its new info hash.
  if (bootstrapped_) follow_changes();
}

void EventLoop::dispatch(QuillonEvent event) {
  if (auto* swarm_event = std::get_if<p2p::SwarmEvent>(&event)) {
    // Swarm events other than these two are ignored.
    if (auto* e = std::get_if<p2p::ConnectionEstablished>(swarm_event)) on_connection_established(*e);
    if (auto* e = std::get_if<p2p::NewListenAddr>(swarm_event)) on_new_listen_addr(*e);
    return;
  }
  auto& behaviour_event = std::get<BehaviourEvent>(event);
  if (auto* kad = std::get_if<p2p::kad::KadEvent>(&behaviour_event)) {
    // Only routing updates matter here; every other Kademlia event, and all identify and relay
    // events, are dropped.
    if (std::holds_alternative<p2p::kad::RoutingUpdated>(*kad)) on_routing_updated();
    return;
  }
  if (auto* torrent = std::get_if<TorrentEvent>(&behaviour_event)) {
    if (auto* request = std::get_if<TorrentRequest>(torrent)) serve_torrent_request(*table_, std::move(*request));
  }
}

void EventLoop::on_connection_established(const p2p::ConnectionEstablished& e) {
  // Before the first routing update, every new connection adds its peer and starts another
  // bootstrap, so several bootstraps can be running at once.
  if (bootstrapped_) return;
  (void)behaviour_.kademlia->add_address(e.peer, e.endpoint.address);
  auto started = behaviour_.kademlia->bootstrap();
  if (started) {
    corvane::print_line("✓ Started Kademlia bootstrap!");
  } else {
    corvane::print_error_line(fmt::format("[WARN] Bootstrap failed: {}", started.error()));
  }
}

void EventLoop::on_new_listen_addr(const p2p::NewListenAddr& e) {
  corvane::print_line(fmt::format("[TORRENT] Listening on: {}", e.address));
  // Each listen address is announced as external as soon as it appears.
  swarm_.add_external_address(e.address);
}

void EventLoop::on_routing_updated() {
  // The flag makes registration run only once, on the first routing update.
  if (bootstrapped_) return;
  bootstrapped_ = true;
  corvane::print_line("✓ DHT bootstrapped!");
  // The counter is read before the listing, so a change that lands between the two leaves the
  // counters different and follow_changes rescans.
  seen_changes_ = changes(*table_);
  const auto files = listing(*table_);
  // A full local store refuses every file after the first thousand or so:
  // one line per kind of refusal, not one per file.
  struct Refused {
    std::size_t count = 0;
    std::string first;
  };
  std::map<std::string, Refused> refused;
  std::size_t stored = 0;
  for (const auto& file : files) {
    auto record = record_of(file);
    if (auto put = behaviour_.kademlia->put_record(record); !put) {
      // Refusals are grouped by their error text. For 1500 files with 500 refused for one reason,
      // this prints a single line: "Failed to register 500 files … (the first: …)".
      Refused& r = refused[fmt::format("{}", put.error())];
      // The post-increment check is true only for the first refusal of each kind, which records
      // that file's name.
      if (r.count++ == 0) r.first = file.filename;
      continue;
    }
    ++stored;
    // Taken once per file because the republishing task may be copying the map at the same time.
    std::lock_guard lock(registered_->mutex);
    registered_->by_hash.insert_or_assign(file.info_hash, std::move(record));
  }
  for (const auto& [error, r] : refused) {
    if (r.count == 1) {
      corvane::print_error_line(fmt::format("[WARN] Failed to register file {}: {}", shown_name(r.first), error));
    } else {
      corvane::print_error_line(fmt::format("[WARN] Failed to register {} files in DHT: {} (the first: {})", r.count,
                                            error, shown_name(r.first)));
    }
  }
  // An empty share directory gives 0 of 0, which counts as complete.
  if (stored == files.size()) {
    corvane::print_line(fmt::format("✓ Registered {} file(s) in DHT", stored));
  } else {
    corvane::print_line(fmt::format("⚠️  Registered {} of {} file(s) in DHT", stored, files.size()));
  }
  // The callback holds its own shared_ptr to the map and copies the records under the lock on
  // every call, so it stays valid apart from the loop.
  corvane::keep_republished(swarm_.executor(), behaviour_.kademlia, [registered = registered_] {
    std::lock_guard lock(registered->mutex);
    std::vector<p2p::kad::Record> records;
    records.reserve(registered->by_hash.size());
    for (const auto& [hash, record] : registered->by_hash) records.push_back(record);
    return records;
  });
}

void EventLoop::follow_changes() {
  const std::uint64_t now = changes(*table_);
  // Nothing has changed since the last check, so the common path costs only one locked read.
  if (now == seen_changes_) return;
  seen_changes_ = now;
  std::vector<torrent::TorrentFileInfo> files;
  {
    std::lock_guard lock(table_->mutex);
    files = table_->table.files()->list_files();
  }
  std::set<std::string> offered;
  for (const auto& file : files) {
    // A hash is marked offered before its put is tried, so a failed put does not remove an earlier
    // record, and the failed file is retried only when the counter moves again.
    offered.insert(file.info_hash);
    {
      std::lock_guard lock(registered_->mutex);
      // Only this lookup is done under the lock; the put that follows runs without it.
      if (registered_->by_hash.contains(file.info_hash)) continue;
    }
    auto record = record_of(file);
    if (auto put = behaviour_.kademlia->put_record(record); !put) {
      corvane::print_error_line(
          fmt::format("[WARN] Failed to register file {}: {}", shown_name(file.filename), put.error()));
      continue;
    }
    std::lock_guard lock(registered_->mutex);
    registered_->by_hash.insert_or_assign(file.info_hash, std::move(record));
  }
  // The record of an old info hash is dropped here and no longer
  // republished; the peers that store it forget it when its time-to-live
  // runs out.
  std::lock_guard lock(registered_->mutex);
  // Hashes no longer offered are removed from the republished map, and their records from the
  // local store, in the same pass.
  std::erase_if(registered_->by_hash, [&](const auto& item) {
    if (offered.contains(item.first)) return false;
    behaviour_.kademlia->remove_record(item.second.key);
    return true;
  });
}

namespace {

void send_answer(p2p::ResponseChannel<torrent::TorrentMessage>& channel, torrent::TorrentMessage answer) {
  if (auto sent = channel.send(std::move(answer)); sent) {
    corvane::print_line("[TORRENT] ✓ Response sent");
  } else {
    corvane::print_error_line(fmt::format("[ERROR] Failed to send response: {}", debug_text(sent.error())));
  }
}

}  // namespace

// The answer is worked out under the table's lock, with PieceReading::Deferred so no piece is read
// while the lock is held.
void serve_torrent_request(SharedTable& table, TorrentRequest request) {
  TorrentAnswer answer;
  std::shared_ptr<torrent::SeedCatalog> files;
  {
    std::lock_guard lock(table.mutex);
    answer = answer_torrent_request(table.table, request.request, PieceReading::Deferred);
    if (answer.request_line) corvane::print_line(*answer.request_line);
    for (const auto& line : answer.lines) corvane::print_line(line);
    // The catalog's shared_ptr is copied so the catalog stays alive for the callbacks below after
    // the lock is released.
    files = table.table.files();
  }
  if (answer.metadata_pending) {
    // Hashed again on the hashing threads, which answer; the loop goes on.
    const auto& asked = *request.request.get_if<torrent::TorrentMessage::RequestMetadata>();
    // The channel moves into the callback; when no metadata comes back nothing is sent, and the
    // channel is dropped along with the callback.
    files->metadata(asked.info_hash, [channel = std::move(request.channel)](auto metadata) mutable {
      if (metadata) send_answer(channel, torrent::TorrentMessage::Metadata{std::move(*metadata)});
    });
    return;
  }
  if (answer.piece_pending) {
    // Read on the piece-reading threads, which answer; the exchange encodes
    // the answer on its own task.
    auto asked = std::move(*request.request.get_if<torrent::TorrentMessage::RequestPiece>());
    files->read_piece(asked.info_hash, asked.piece_index,
                      [channel = std::move(request.channel), asked](auto data) mutable {
                        if (data) {
                          send_answer(channel, torrent::TorrentMessage::PieceData{std::move(asked.info_hash),
                                                                                  asked.piece_index, std::move(*data)});
                        }
                      });
    return;
  }
  if (!answer.answer) return;  // the channel goes with `request`, unanswered
  send_answer(request.channel, std::move(*answer.answer));
}

asio::awaitable<void> listing_task(std::shared_ptr<SharedTable> table, std::chrono::milliseconds delay) {
  // The timer runs on the coroutine's own executor, and the listing is read only after the wait,
  // so it shows the table as it stands then.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  for (const auto& file : listing(*table)) {
    corvane::print_line(fmt::format("[TORRENT] Sharing: {} (hash: {})", shown_name(file.filename),
                                    torrent::short_hash(file.info_hash)));
  }
}

}  // namespace quillon
