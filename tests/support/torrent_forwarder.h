#pragma once

// A peer of ours that puts a real seeding program behind a shard node's
// download. The node fetches a shard only from the peer that told it to load
// it, and no seeding program sends commands; so this peer sends "LOAD_SHARD"
// itself and relays every "/torrent/1.0" stream the node then opens to it
// onto a fresh stream to the seeder, bytes copied both ways and half-closes
// passed on. The seeder's own serving code answers every request.

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "codec/torrent_codec.h"
#include "messages/command_protocol.h"
#include "p2p/io/stream_io.h"
#include "support/command_client.h"
#include "support/quic_node.h"

namespace testsupport {

class TorrentForwarder {
 public:
  struct Counts {
    std::atomic<std::uint64_t> streams{0};        // streams the node opened to us
    std::atomic<std::uint64_t> broken{0};         // relays that ended in an error or a reset
    std::atomic<std::uint64_t> to_seeder_bytes{0};
    std::atomic<std::uint64_t> to_node_bytes{0};
  };

  TorrentForwarder(asio::any_io_executor ex, p2p::PeerId seeder, p2p::Multiaddr seeder_address)
      : node(ex, long_lived()), counts_(std::make_shared<Counts>()) {
    node.listen();
    node.swarm.set_stream_handler(
        std::string(torrent::kTorrentProtocol),
        [host = node.swarm.handle(), seeder, seeder_address, counts = counts_](p2p::InboundStream in) {
          return relay(host, seeder, seeder_address, counts, std::move(in));
        });
  }

  // Tells the node at `address` to load shard `shard_id`; its answer.
  asio::awaitable<std::optional<corvane::CommandResponse>> load_shard(p2p::PeerId node_id, p2p::Multiaddr address,
                                                                      std::uint32_t shard_id) {
    const std::string name = "LOAD_SHARD";
    const std::string params = fmt::format(R"({{"shard_id":{}}})", shard_id);
    co_return co_await send_command(&node, std::move(node_id), std::move(address), name, params);
  }

  const Counts& counts() const { return *counts_; }

  QuicNode node;

 private:
  // Like the programs, the peer keeps an idle connection for a day: the node
  // must not depend on a later connection to go on with its download.
  static QuicNodeConfig long_lived() {
    QuicNodeConfig config;
    config.swarm.idle_connection_timeout = std::chrono::seconds(86'400);
    return config;
  }

  // Copies `from` into `to` until end of stream, then half-closes `to`. Any
  // other end resets both streams, which also ends the opposite copy; the
  // node then sees the failed exchange the seeder caused.
  static asio::awaitable<bool> copy(p2p::Stream& from, p2p::Stream& to, std::atomic<std::uint64_t>& moved) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      auto n = co_await from.read_some(buffer);
      if (n && *n == 0) {
        auto closed = co_await to.close_write();
        if (closed) co_return true;
        break;
      }
      if (!n) break;
      moved += *n;
      auto written = co_await p2p::write_all(to, std::span<const std::uint8_t>(buffer.data(), *n));
      if (!written) break;
    }
    from.reset();
    to.reset();
    co_return false;
  }

  static asio::awaitable<void> relay(std::weak_ptr<p2p::Host> host, p2p::PeerId seeder, p2p::Multiaddr address,
                                     std::shared_ptr<Counts> counts, p2p::InboundStream in) {
    using namespace asio::experimental::awaitable_operators;
    ++counts->streams;
    std::optional<std::unique_ptr<p2p::Stream>> out;
    if (auto h = host.lock()) {
      std::vector<p2p::Multiaddr> hints(1, address);
      const std::string protocol(torrent::kTorrentProtocol);
      auto opened = co_await h->new_stream(seeder, protocol, std::move(hints));
      if (opened) out = std::move(*opened);
    }
    if (!out) {
      ++counts->broken;
      in.stream->reset();
      co_return;
    }
    auto [up, down] =
        co_await (copy(*in.stream, **out, counts->to_seeder_bytes) && copy(**out, *in.stream, counts->to_node_bytes));
    if (!up || !down) ++counts->broken;
  }

  std::shared_ptr<Counts> counts_;
};

}  // namespace testsupport
