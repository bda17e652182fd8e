// The load of bench/soak.sh: a client that keeps a running cluster busy with
// every kind of request for a set time and counts what fails.
//
// Each round it sends every shard node the four commands (GET_CAPABILITIES,
// LIST_FILES, EXECUTE_TASK "ai_inference", LOAD_SHARD of the node's own
// shard), asks every shard node and the file-seeding server for its file
// list, the metadata of one of its files and a piece of it, and looks up one
// shard announcement in the DHT. Every `--rejoin` seconds it leaves and comes
// back as a new peer (a fresh identity, new connections).
//
// Prints one line per minute and a final line "soak: N requests, M failed";
// exits 1 when any request failed.
//
// Usage: bench_soak_client --bootstrap ADDR --shard ADDR [--shard ADDR ...]
//          --quillon ADDR --cluster NAME --total-shards N --seconds S [--rejoin S]

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codec/message_codec.h"
#include "codec/torrent_codec.h"
#include "discovery/dht_keys.h"
#include "messages/command_protocol.h"
#include "messages/message.h"
#include "torrent/hash.h"
#include "node/quic_transport.h"
#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/ping/ping.h"
#include "p2p/request_response/request_response.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using JsonEvent = p2p::RequestResponseEvent<corvane::JsonCodec>;
using TorrentEvent = p2p::RequestResponseEvent<torrent::TorrentCodec>;
using Event = std::variant<p2p::SwarmEvent, p2p::IdentifyEvent, p2p::PingEvent, JsonEvent, TorrentEvent,
                           p2p::kad::KadEvent>;

// Filled by main from the command-line flags. When `--seconds` or `--rejoin` is absent, the run
// lasts 600 s and each identity lives 30 s. `total_shards` is used as a modulus in soak, so main
// refuses a value of 0.
struct Options {
  p2p::Multiaddr bootstrap;
  std::vector<p2p::Multiaddr> shards;
  p2p::Multiaddr quillon;
  std::string cluster;
  std::uint32_t total_shards = 4;
  std::chrono::seconds duration{600};
  std::chrono::seconds rejoin{30};
};

// Running counts for the whole run. `requests` is raised before each request goes out, and
// `failed` only through fail. main derives the exit status from `failed`.
struct Tally {
  std::uint64_t requests = 0;
  std::uint64_t failed = 0;
  // Returns void, so a void coroutine can end with `co_return tally.fail(...)` and record the
  // failure in the same statement.
  void fail(const std::string& what) {
    ++failed;
    std::fprintf(stderr, "soak: FAILED %s\n", what.c_str());
  }
};

// One client identity with the protocols the cluster speaks.
class Peer {
 public:
  // Members are built in declaration order, so the keys exist before the swarm and the swarm
  // before the protocols attached to it. Every behaviour feeds the single `events_` channel with a
  // different alternative of Event. Each wait filters for its own kind and drops the rest, which
  // is why calls on one Peer are made one after another.
  explicit Peer(asio::any_io_executor ex)
      : keys_(p2p::Keypair::generate_ed25519()),
        events_(ex),
        swarm_(ex, keys_, transport(ex, keys_), p2p::SwarmConfig{}, events_.sink<p2p::SwarmEvent>()),
        identify_(swarm_, p2p::IdentifyConfig{"soak/1.0"}, events_.sink<p2p::IdentifyEvent>()),
        ping_(swarm_, p2p::PingConfig{}, events_.sink<p2p::PingEvent>()),
        json_(swarm_, {{"/json-message/1.0", p2p::ProtocolSupport::Outbound}}, request_config(),
              events_.sink<JsonEvent>()),
        torrent_(swarm_, {{std::string(torrent::kTorrentProtocol), p2p::ProtocolSupport::Outbound}},
                 request_config(), events_.sink<TorrentEvent>()),
        kad_(p2p::kad::Kademlia::create(swarm_, p2p::kad::KadConfig{}, events_.sink<p2p::kad::KadEvent>())) {}

  // Runs when soak replaces the identity at a rejoin. The swarm is closed first, then the Kademlia
  // behaviour is removed from its connection observers.
  ~Peer() {
    swarm_.close();
    swarm_.remove_connection_observer(kad_.get());
  }

  const p2p::PeerId& id() const { return keys_.peer_id(); }
  p2p::Swarm& swarm() { return swarm_; }

  // Sends a command and waits for its answer; empty when none came.
  asio::awaitable<std::optional<corvane::CommandResponse>> command(const p2p::PeerId& to, const nlohmann::json& c) {
    // No address is given to send_request, so the target must already be connected; soak calls
    // connect before any command.
    const auto text = c.dump();
    auto id = json_.send_request(to, corvane::JsonMessage::create(keys_.peer_id().to_string(), text));
    for (;;) {
      auto event = co_await next();
      // An empty event from the channel ends the wait, reported as no answer.
      if (!event) co_return std::nullopt;
      const auto* e = std::get_if<JsonEvent>(&*event);
      if (e == nullptr) continue;
      if (const auto* r = std::get_if<p2p::ResponseReceived<corvane::JsonMessage>>(e); r && r->request_id == id) {
        // A reply whose text does not parse as a CommandResponse counts the same as no reply at
        // all.
        auto parsed = corvane::parse_command_response(r->response.message);
        if (!parsed) co_return std::nullopt;
        co_return std::move(*parsed);
      }
      if (const auto* f = std::get_if<p2p::OutboundRequestFailed>(e); f && f->request_id == id) {
        std::fprintf(stderr, "soak: request failed: %s\n", fmt::format("{}", f->error).c_str());
        co_return std::nullopt;
      }
    }
  }

  // Same wait as command, for the torrent protocol. Only the response or failure carrying this
  // request's id ends the loop.
  asio::awaitable<std::optional<torrent::TorrentMessage>> ask(const p2p::PeerId& to, const torrent::TorrentMessage& m) {
    auto id = torrent_.send_request(to, m);
    for (;;) {
      auto event = co_await next();
      if (!event) co_return std::nullopt;
      const auto* e = std::get_if<TorrentEvent>(&*event);
      if (e == nullptr) continue;
      if (const auto* r = std::get_if<p2p::ResponseReceived<torrent::TorrentMessage>>(e); r && r->request_id == id)
        co_return r->response;
      if (const auto* f = std::get_if<p2p::OutboundRequestFailed>(e); f && f->request_id == id) co_return std::nullopt;
    }
  }

  asio::awaitable<bool> dht_get(const std::vector<std::uint8_t>& key) {
    // A query may report several GetRecordFound events. The result is only settled at
    // GetRecordFinished with the same id: true if at least one record was found.
    const auto id = kad_->get_record(key);
    bool found = false;
    for (;;) {
      auto event = co_await next();
      if (!event) co_return false;
      const auto* e = std::get_if<p2p::kad::KadEvent>(&*event);
      if (e == nullptr) continue;
      if (const auto* f = std::get_if<p2p::kad::GetRecordFound>(e); f && f->id == id) found = true;
      if (const auto* f = std::get_if<p2p::kad::GetRecordFinished>(e); f && f->id == id) co_return found;
    }
  }

  // Dials and waits for the connection; false when it failed.
  asio::awaitable<bool> connect(const p2p::Multiaddr& address, const p2p::PeerId& peer) {
    // A fresh Peer starts unconnected, so this shortcut only helps from the second round of an
    // identity onward.
    if (swarm_.is_connected(peer)) co_return true;
    if (auto dialed = swarm_.dial(address); !dialed) {
      std::fprintf(stderr, "soak: dial refused: %s\n", fmt::format("{}", dialed.error()).c_str());
      co_return false;
    }
    for (;;) {
      auto event = co_await next();
      if (!event) {
        co_return false;
      }
      const auto* s = std::get_if<p2p::SwarmEvent>(&*event);
      if (s == nullptr) continue;
      // Connections to other peers are skipped; only the wanted peer ends the wait.
      if (const auto* up = std::get_if<p2p::ConnectionEstablished>(s); up && up->peer == peer) {
        // Records the dialed address in the routing table, so later DHT queries have this peer to
        // start from; the bootstrap is the first such entry.
        kad_->add_address(peer, address);
        co_return true;
      }
      // Any outgoing connection error ends the wait as a failure; the code does not check which
      // peer the error belongs to.
      if (const auto* e = std::get_if<p2p::OutgoingConnectionError>(s)) {
        std::fprintf(stderr, "soak: dial failed: %s\n", fmt::format("{}", e->error).c_str());
        co_return false;
      }
    }
  }

 private:
  // A transport that cannot be created throws from the Peer constructor. Nothing catches it, so it
  // ends soak and surfaces in main at `done.get()`.
  static std::unique_ptr<p2p::QuicTransport> transport(asio::any_io_executor ex, const p2p::Keypair& keys) {
    auto t = corvane::create_quic_transport(std::move(ex), keys);
    if (!t) throw std::runtime_error(corvane::display(t.error()));
    return std::move(*t);
  }
  static p2p::RequestResponseConfig request_config() {
    p2p::RequestResponseConfig c;
    // Bounds every request wait: after 30 s the request ends as an OutboundRequestFailed event.
    c.request_timeout = std::chrono::seconds(30);
    return c;
  }

  // Every wait ends by itself: requests, dials and DHT queries each have a
  // time-out of their own that ends in a failure event.
  asio::awaitable<std::optional<Event>> next() { co_return co_await events_.next(); }

  p2p::Keypair keys_;
  p2p::EventChannel<Event> events_;
  p2p::Swarm swarm_;
  p2p::Identify identify_;
  p2p::Ping ping_;
  p2p::RequestResponse<corvane::JsonCodec> json_;
  p2p::RequestResponse<torrent::TorrentCodec> torrent_;
  std::shared_ptr<p2p::kad::Kademlia> kad_;
};

// `request_id` is "soak-n", with n taken from soak's counter, so ids stay distinct across
// identities. `timestamp` is wall-clock seconds.
nlohmann::json command(const Peer& self, std::string name, nlohmann::json params, std::uint64_t n) {
  return {{"command", std::move(name)},
          {"request_id", fmt::format("soak-{}", n)},
          {"from", self.id().to_string()},
          {"to", nullptr},
          {"timestamp", static_cast<std::uint64_t>(std::time(nullptr))},
          {"params", std::move(params)}};
}

// File list, metadata and one piece of a random file of one seeder.
asio::awaitable<void> torrent_round(Peer& peer, const p2p::PeerId& seeder, std::mt19937& random, Tally& tally,
                                    const std::string& who) {
  // A round counts up to three requests, each counted just before it is sent. The first failure
  // ends the round, so later steps are neither sent nor counted.
  ++tally.requests;
  // Every coroutine argument is a named value: g++ 12 may destroy a
  // temporary handed to a coroutine twice.
  torrent::TorrentMessage list_request{torrent::ListFiles{}};
  auto list = co_await peer.ask(seeder, list_request);
  const auto* files = list ? std::get_if<torrent::FileList>(&list->value) : nullptr;
  if (files == nullptr) co_return tally.fail("ListFiles to " + who);
  // A seeder with no files ends the round without a failure.
  if (files->files.empty()) co_return;
  // With the fixed seed in soak, the sequence of picks repeats from run to run whenever the
  // seeders answer the same way.
  const auto& file = files->files[random() % files->files.size()];
  ++tally.requests;
  torrent::TorrentMessage meta_request{torrent::RequestMetadata{file.info_hash}};
  auto meta = co_await peer.ask(seeder, meta_request);
  const auto* m = meta ? std::get_if<torrent::Metadata>(&meta->value) : nullptr;
  if (m == nullptr) co_return tally.fail("RequestMetadata to " + who);
  if (m->metadata.pieces.empty()) co_return;
  // Picks a piece index below the piece count; for 10 pieces it is `random() % 10`, somewhere in
  // 0..9.
  const std::uint64_t index = random() % m->metadata.pieces.size();
  ++tally.requests;
  torrent::TorrentMessage piece_request{torrent::RequestPiece{file.info_hash, index}};
  auto piece = co_await peer.ask(seeder, piece_request);
  const auto* p = piece ? std::get_if<torrent::PieceData>(&piece->value) : nullptr;
  if (p == nullptr) co_return tally.fail("RequestPiece to " + who);
  auto hash = torrent::piece_hash(p->data);
  // The piece is checked against the hash the metadata listed for that index. A hash that cannot
  // be computed counts as a mismatch. The check adds a failure but no request.
  if (!hash || *hash != m->metadata.pieces[index]) tally.fail("piece hash from " + who);
}

asio::awaitable<Tally> soak(Options options) {
  auto ex = co_await asio::this_coro::executor;
  Tally tally;
  // Fixed seed, so file, piece and shard choices are repeatable across runs.
  std::mt19937 random(12345);
  std::uint64_t counter = 0;
  const auto start = Clock::now();
  // The first progress line falls due 60 s in.
  auto next_report = start + 60s;
  std::vector<p2p::PeerId> shard_ids;
  // Dereferencing the peer id is valid because main only accepts addresses for which `address`
  // found one.
  for (const auto& a : options.shards) shard_ids.push_back(*a.peer_id());
  const auto quillon_id = *options.quillon.peer_id();
  const auto bootstrap_id = *options.bootstrap.peer_id();

  while (Clock::now() - start < options.duration) {
    // Each pass of the outer loop is one identity. The previous Peer is destroyed when `peer` is
    // reassigned here, closing its swarm.
    auto peer = std::make_unique<Peer>(ex);
    const auto joined = Clock::now();
    // A failed bootstrap dial is recorded but does not stop the round; the shard nodes are still
    // dialed directly.
    if (!co_await peer->connect(options.bootstrap, bootstrap_id)) tally.fail("dial bootstrap");
    // Deadlines are checked only between rounds. A round that has started runs to its end, so the
    // run can outlast `--seconds` by one round.
    while (Clock::now() - joined < options.rejoin && Clock::now() - start < options.duration) {
      for (std::size_t i = 0; i < options.shards.size(); ++i) {
        const auto& id = shard_ids[i];
        const auto who = fmt::format("shard node {}", i);
        // Counts the dial to the shard node as a request of its own.
        ++tally.requests;
        if (!co_await peer->connect(options.shards[i], id)) {
          tally.fail("dial " + who);
          continue;
        }
        // `shard_id` is i, the position of this address among the `--shard` flags.
        const std::vector<std::pair<std::string, nlohmann::json>> commands{
            {"GET_CAPABILITIES", nlohmann::json::object()},
            {"LIST_FILES", nlohmann::json::object()},
            {"EXECUTE_TASK",
             {{"task_type", "ai_inference"}, {"model_name", "soak-model"}, {"input_data", "Hello"},
              {"max_tokens", 8}}},
            {"LOAD_SHARD", {{"shard_id", i}}},
        };
        for (const auto& [name, params] : commands) {
          ++tally.requests;
          const auto request = command(*peer, name, params, ++counter);
          auto answer = co_await peer->command(id, request);
          // Fails on no answer or on any status other than Success; the node's error text is
          // appended when it sent one.
          if (!answer || answer->status != corvane::ResponseStatus::Success)
            tally.fail(fmt::format("{} to {}{}", name, who,
                                   answer && answer->error ? ": " + *answer->error : std::string()));
        }
        co_await torrent_round(*peer, id, random, tally, who);
      }
      if (co_await peer->connect(options.quillon, quillon_id)) {
        const std::string who = "file-seeding server";
        co_await torrent_round(*peer, quillon_id, random, tally, who);
      } else {
        tally.fail("dial file-seeding server");
      }
      ++tally.requests;
      // Never divides by zero, because main rejects `--total-shards 0`.
      const auto shard = static_cast<std::uint32_t>(random() % options.total_shards);
      const auto key = corvane::shard_key(options.cluster, shard);
      // The DHT key is passed as the raw bytes of the key string.
      std::vector<std::uint8_t> key_bytes(key.begin(), key.end());
      if (!co_await peer->dht_get(key_bytes)) tally.fail("DHT get of " + key);
      // Checked only once per round, so a report can come late. Because `next_report` advances 60
      // s at a time, a round that took several minutes is followed by one report per round until
      // it catches up.
      if (Clock::now() >= next_report) {
        next_report += 60s;
        std::printf("soak: %llu s, %llu requests, %llu failed\n",
                    static_cast<unsigned long long>(
                        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                    static_cast<unsigned long long>(tally.requests), static_cast<unsigned long long>(tally.failed));
        std::fflush(stdout);
      }
    }
  }
  co_return tally;
}

// Rejects an address without a peer id, since soak dereferences `peer_id()` on every address.
std::optional<p2p::Multiaddr> address(const std::string& text) {
  auto a = p2p::Multiaddr::parse(text);
  if (!a || !a->peer_id()) return std::nullopt;
  return *a;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool ok = true;
  // Flags are read in pairs; a last flag with no value after it is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--bootstrap" || flag == "--shard" || flag == "--quillon") {
      auto a = address(value);
      if (!a) {
        std::fprintf(stderr, "soak: %s needs an address with /p2p/: %s\n", flag.c_str(), value.c_str());
        ok = false;
        continue;
      }
      if (flag == "--bootstrap") options.bootstrap = *a;
      if (flag == "--shard") options.shards.push_back(*a);
      if (flag == "--quillon") options.quillon = *a;
    } else if (flag == "--cluster") {
      options.cluster = value;
    } else if (flag == "--total-shards") {
      // `std::stoul` throws on a non-numeric value, which ends the program from here.
      options.total_shards = static_cast<std::uint32_t>(std::stoul(value));
    } else if (flag == "--seconds") {
      options.duration = std::chrono::seconds(std::stoul(value));
    } else if (flag == "--rejoin") {
      options.rejoin = std::chrono::seconds(std::stoul(value));
    } else {
      std::fprintf(stderr, "soak: unknown option %s\n", flag.c_str());
      ok = false;
    }
  }
  // Status 2 means the options were unusable: a bad flag, no shard node, or zero shards.
  if (!ok || options.shards.empty() || options.total_shards == 0) return 2;
  asio::io_context io;
  // `use_future` hands soak's Tally to main once `io.run` returns. An exception thrown inside soak
  // is rethrown by `done.get()`.
  auto done = asio::co_spawn(io, soak(options), asio::use_future);
  io.run();
  const auto tally = done.get();
  std::printf("soak: %llu requests, %llu failed\n", static_cast<unsigned long long>(tally.requests),
              static_cast<unsigned long long>(tally.failed));
  // Exit 0 only when no request failed during the whole run.
  return tally.failed == 0 ? 0 : 1;
}
