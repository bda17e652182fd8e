#include "quillon/event_loop.h"

#include <fmt/format.h>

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

std::vector<torrent::TorrentFileInfo> listing(SharedTable& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.table.list_files();
}

// File names come from the disk, not from peers, but may still hold
// control characters that would garble the console.
std::string shown_name(const std::string& filename) { return corvane::log_text(filename); }

}  // namespace

asio::awaitable<void> EventLoop::run(p2p::EventChannel<QuillonEvent>& events) {
  for (;;) handle(co_await events.next());
}

void EventLoop::handle(QuillonEvent event) {
  if (auto* swarm_event = std::get_if<p2p::SwarmEvent>(&event)) {
    if (auto* e = std::get_if<p2p::ConnectionEstablished>(swarm_event)) on_connection_established(*e);
    if (auto* e = std::get_if<p2p::NewListenAddr>(swarm_event)) on_new_listen_addr(*e);
    return;
  }
  auto& behaviour_event = std::get<BehaviourEvent>(event);
  if (auto* kad = std::get_if<p2p::kad::KadEvent>(&behaviour_event)) {
    if (std::holds_alternative<p2p::kad::RoutingUpdated>(*kad)) on_routing_updated();
    return;
  }
  if (auto* torrent = std::get_if<TorrentEvent>(&behaviour_event)) {
    if (auto* request = std::get_if<TorrentRequest>(torrent)) serve_torrent_request(*table_, std::move(*request));
  }
}

void EventLoop::on_connection_established(const p2p::ConnectionEstablished& e) {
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
  swarm_.add_external_address(e.address);
}

void EventLoop::on_routing_updated() {
  if (bootstrapped_) return;
  bootstrapped_ = true;
  corvane::print_line("✓ DHT bootstrapped!");
  const auto files = listing(*table_);
  std::vector<p2p::kad::Record> registered;
  for (const auto& file : files) {
    const std::string value = corvane::json::write(file);
    p2p::kad::Record record{{file.info_hash.begin(), file.info_hash.end()}, {value.begin(), value.end()}, std::nullopt};
    if (auto put = behaviour_.kademlia->put_record(record); !put) {
      corvane::print_error_line(
          fmt::format("[WARN] Failed to register file {}: {}", shown_name(file.filename), put.error()));
      continue;
    }
    registered.push_back(std::move(record));
  }
  corvane::print_line(fmt::format("✓ Registered {} file(s) in DHT", files.size()));
  corvane::keep_republished(swarm_.executor(), behaviour_.kademlia, std::move(registered));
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

void serve_torrent_request(SharedTable& table, TorrentRequest request) {
  TorrentAnswer answer;
  std::shared_ptr<torrent::SeedCatalog> files;
  {
    std::lock_guard lock(table.mutex);
    answer = answer_torrent_request(table.table, request.request, PieceReading::Deferred);
    if (answer.request_line) corvane::print_line(*answer.request_line);
    files = table.table.files();
  }
  if (answer.metadata_pending) {
    // Hashed again on the hashing threads, which answer; the loop goes on.
    const auto& asked = *request.request.get_if<torrent::TorrentMessage::RequestMetadata>();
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
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  for (const auto& file : listing(*table)) {
    corvane::print_line(fmt::format("[TORRENT] Sharing: {} (hash: {})", shown_name(file.filename),
                                    torrent::short_hash(file.info_hash)));
  }
}

}  // namespace quillon
