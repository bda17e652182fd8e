// A client of a running seeder (tessivar or quillon) over real QUIC on
// loopback, for bench/seeding.sh.
//
//   bench_seeding_client PEER ADDR metadata INFO_HASH
//     Sends one RequestMetadata and, while it is pending, GET_CAPABILITIES
//     commands, one every 50 ms. Prints one JSON object: the time to the
//     metadata answer (or to the end of a failed exchange), the pieces it
//     listed, and how many commands were answered meanwhile and how slowly;
//     after a failed exchange, when a second request was answered.
//   bench_seeding_client PEER ADDR pieces INFO_HASH COUNT
//     Asks for the metadata, then for COUNT pieces spread over the file, 32
//     at a time. Prints the pieces received and the rate.

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/unix_time.h"
#include "codec/message_codec.h"
#include "codec/torrent_codec.h"
#include "node/quic_transport.h"
#include "p2p/request_response/request_response.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm.h"

namespace {

using Clock = std::chrono::steady_clock;
using JsonEvent = p2p::RequestResponseEvent<corvane::JsonCodec>;
using TorrentEvent = p2p::RequestResponseEvent<torrent::TorrentCodec>;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

p2p::RequestResponseConfig patient() {
  p2p::RequestResponseConfig config;
  config.request_timeout = std::chrono::seconds(600);
  config.max_concurrent_streams = 256;
  return config;
}

struct Client {
  explicit Client(asio::any_io_executor ex)
      : keys(p2p::Keypair::generate_ed25519()),
        swarm_events(ex),
        json_events(ex),
        torrent_events(ex),
        swarm(ex, keys, std::move(*corvane::create_quic_transport(ex, keys)), p2p::SwarmConfig{},
              swarm_events.sink<p2p::SwarmEvent>()),
        json(swarm, {{"/json-message/1.0", p2p::ProtocolSupport::Outbound}}, patient(), json_events.sink<JsonEvent>()),
        torrent(swarm, {{std::string(torrent::kTorrentProtocol), p2p::ProtocolSupport::Outbound}}, patient(),
                torrent_events.sink<TorrentEvent>()) {}

  p2p::Keypair keys;
  p2p::EventChannel<p2p::SwarmEvent> swarm_events;
  p2p::EventChannel<JsonEvent> json_events;
  p2p::EventChannel<TorrentEvent> torrent_events;
  p2p::Swarm swarm;
  p2p::RequestResponse<corvane::JsonCodec> json;
  p2p::RequestResponse<torrent::TorrentCodec> torrent;
  p2p::PeerId peer;
  p2p::Multiaddr address;
};

asio::awaitable<bool> command(Client& c) {
  corvane::JsonMessage request;
  request.from = c.swarm.local_peer_id().to_string();
  request.message = fmt::format(
      R"({{"command":"GET_CAPABILITIES","request_id":"b","from":"{}","to":null,"timestamp":{},"params":{{}}}})",
      request.from, corvane::unix_seconds_now());
  const auto id = c.json.send_request(c.peer, std::move(request), {c.address});
  for (;;) {
    auto event = co_await c.json_events.next();
    if (auto* got = std::get_if<p2p::ResponseReceived<corvane::JsonMessage>>(&event); got && got->request_id == id) {
      co_return true;
    }
    if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&event); failed && failed->request_id == id) {
      co_return false;
    }
  }
}

// Responses of the torrent exchanges, by request id, as they come.
asio::awaitable<std::optional<torrent::TorrentMessage>> torrent_answer(Client& c, p2p::OutboundRequestId id) {
  for (;;) {
    auto event = co_await c.torrent_events.next();
    if (auto* got = std::get_if<p2p::ResponseReceived<torrent::TorrentMessage>>(&event); got && got->request_id == id) {
      co_return std::move(got->response);
    }
    if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&event); failed && failed->request_id == id) {
      co_return std::nullopt;
    }
  }
}

struct MetadataRun {
  bool done = false;
  bool answered = false;
  double metadata_ms = 0;
  std::size_t pieces = 0;
  int commands = 0;
  double max_command_ms = 0;
};

asio::awaitable<void> commands_meanwhile(Client& c, MetadataRun& run) {
  while (!run.done) {
    const auto start = Clock::now();
    if (!co_await command(c)) co_return;
    if (run.done) co_return;
    ++run.commands;
    run.max_command_ms = std::max(run.max_command_ms, ms_since(start));
    // A command every 50 ms shows the loop is free without taking the
    // processors the hashing needs.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<int> metadata_mode(Client& c, std::string info_hash) {
  // A first command connects, so that the timing covers the request alone.
  if (!co_await command(c)) {
    std::puts(R"({"error":"the seeder did not answer a command"})");
    co_return 1;
  }
  MetadataRun run;
  const auto start = Clock::now();
  const auto id = c.torrent.send_request(c.peer, torrent::TorrentMessage::RequestMetadata{info_hash}, {c.address});
  asio::co_spawn(co_await asio::this_coro::executor, commands_meanwhile(c, run), asio::detached);
  auto answer = co_await torrent_answer(c, id);
  run.metadata_ms = ms_since(start);
  run.done = true;
  if (answer) {
    if (auto* m = answer->get_if<torrent::TorrentMessage::Metadata>()) {
      run.answered = true;
      run.pieces = m->metadata.pieces.size();
    }
  }
  // A seeder that let the exchange time out may still be hashing: asked
  // again, it answers once the hashing ends (from its cache).
  double again_ms = 0;
  if (!run.answered) {
    const auto again_id =
        c.torrent.send_request(c.peer, torrent::TorrentMessage::RequestMetadata{info_hash}, {c.address});
    auto again = co_await torrent_answer(c, again_id);
    if (again && again->get_if<torrent::TorrentMessage::Metadata>() != nullptr) again_ms = ms_since(start);
  }
  std::puts(fmt::format(R"({{"answered":{},"metadata_ms":{:.0f},"pieces":{},"commands_meanwhile":{},)"
                        R"("max_command_ms":{:.1f},"asked_again_answered_at_ms":{:.0f}}})",
                        run.answered, run.metadata_ms, run.pieces, run.commands, run.max_command_ms, again_ms)
                .c_str());
  co_return 0;
}

asio::awaitable<int> pieces_mode(Client& c, std::string info_hash, std::uint64_t count) {
  const auto meta_id = c.torrent.send_request(c.peer, torrent::TorrentMessage::RequestMetadata{info_hash}, {c.address});
  auto meta = co_await torrent_answer(c, meta_id);
  const auto* m = meta ? meta->get_if<torrent::TorrentMessage::Metadata>() : nullptr;
  if (m == nullptr || m->metadata.pieces.empty()) {
    std::puts(R"({"error":"no metadata"})");
    co_return 1;
  }
  const std::uint64_t total = m->metadata.pieces.size();
  const std::uint64_t stride = std::max<std::uint64_t>(1, total / count);
  const auto start = Clock::now();
  std::uint64_t received = 0;
  std::uint64_t bytes = 0;
  std::uint64_t next = 0;
  while (next < count) {
    std::vector<p2p::OutboundRequestId> batch;
    for (int i = 0; i < 32 && next < count; ++i, ++next) {
      const std::uint64_t index = (next * stride) % total;
      batch.push_back(c.torrent.send_request(c.peer, torrent::TorrentMessage::RequestPiece{info_hash, index}, {c.address}));
    }
    // Answers may come in any order: collect until every one of the batch ended.
    std::size_t ended = 0;
    while (ended < batch.size()) {
      auto event = co_await c.torrent_events.next();
      if (auto* got = std::get_if<p2p::ResponseReceived<torrent::TorrentMessage>>(&event)) {
        ++ended;
        if (auto* p = got->response.get_if<torrent::TorrentMessage::PieceData>()) {
          ++received;
          bytes += p->data.size();
        }
      } else if (std::get_if<p2p::OutboundRequestFailed>(&event) != nullptr) {
        ++ended;
      }
    }
  }
  const double seconds = ms_since(start) / 1000.0;
  std::puts(fmt::format(R"({{"pieces_received":{},"mib_s":{:.1f}}})", received,
                        static_cast<double>(bytes) / 1048576.0 / seconds)
                .c_str());
  co_return received == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: bench_seeding_client PEER ADDR metadata HASH | PEER ADDR pieces HASH COUNT\n", stderr);
    return 2;
  }
  asio::io_context io;
  Client client(io.get_executor());
  client.peer = *p2p::PeerId::parse(argv[1]);
  client.address = *p2p::Multiaddr::parse(argv[2]);
  const std::string mode = argv[3];
  const std::string hash = argv[4];
  int status = 1;
  auto body = [&]() -> asio::awaitable<void> {
    if (mode == "metadata") status = co_await metadata_mode(client, hash);
    if (mode == "pieces" && argc > 5) status = co_await pieces_mode(client, hash, std::strtoull(argv[5], nullptr, 10));
    std::fflush(stdout);
    std::_Exit(status);
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return status;
}
