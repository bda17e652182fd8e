#include "p2p/quic/endpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <fmt/format.h>

#include "p2p/quic/quic_connection.h"
#include "p2p/quic/transport_shared.h"

namespace p2p::quic {
namespace {

// Loopback and fast links deliver bursts faster than one wake-up drains a
// small socket buffer.
constexpr int kSocketBuffer = 8 * 1024 * 1024;
// Datagrams taken per wake-up before the loop lets writes and timers run;
// counted one by one, since a coalesced receive holds dozens.
constexpr std::size_t kDatagramsPerWakeup = 16 * kBatchSize;
constexpr std::size_t kShortCidLength = 18;

std::string key_of(const std::uint8_t* data, std::size_t len) { return {reinterpret_cast<const char*>(data), len}; }

}  // namespace

std::expected<std::shared_ptr<Endpoint>, std::string> Endpoint::bind(asio::any_io_executor executor,
                                                                      const asio::ip::udp::endpoint& local,
                                                                      std::shared_ptr<TransportShared> shared,
                                                                      bool listening) {
  Strand strand = asio::make_strand(executor);
  asio::ip::udp::socket socket(strand);
  asio::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return std::unexpected(fmt::format("cannot bind UDP {}: {}", local.address().to_string() + ":" +
                                                                           std::to_string(local.port()),
                                             ec.message()));
  asio::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  return std::make_shared<Endpoint>(std::move(strand), std::move(socket), std::move(shared), listening);
}

Endpoint::Endpoint(Strand strand, asio::ip::udp::socket socket, std::shared_ptr<TransportShared> shared,
                   bool listening)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      local_(socket_.local_endpoint()),
      shared_(std::move(shared)),
      listening_(listening),
      rx_(enable_receive_coalescing(socket_.native_handle())),
      tx_(segmentation_offload_available(socket_.native_handle())) {}

void Endpoint::start() {
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->receive_loop(); }, asio::detached);
}

void Endpoint::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->stopped_) return;
    self->stopped_ = true;
    std::vector<std::shared_ptr<QuicConnection>> conns;
    for (auto& [cid, c] : self->by_cid_) conns.push_back(c);
    std::sort(conns.begin(), conns.end());
    conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
    for (auto& c : conns) c->close(0, "shutting down");
    // Let the close packets go out before the socket does.
    asio::post(self->strand_, [self, conns = std::move(conns)] {
      self->flush();
      for (auto& c : conns) c->abandon();
      asio::error_code ignored;
      self->socket_.close(ignored);
      self->by_cid_.clear();
      self->waiting_tx_.clear();
      self->touched_.clear();
    });
  });
}

asio::awaitable<void> Endpoint::receive_loop() {
  auto self = shared_from_this();
  const int fd = socket_.native_handle();
  while (!stopped_) {
    auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || stopped_) break;
    std::size_t taken = 0;
    while (taken < kDatagramsPerWakeup) {
      const int n = rx_.receive(fd);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const auto d = rx_[static_cast<std::size_t>(i)];
        d.for_each([&](std::span<const std::uint8_t> datagram) {
          dispatch(datagram, d.from, d.from_len);
          ++taken;
        });
      }
    }
    // Answer the whole burst at once: ACKs and data for every connection
    // that heard from its peer.
    auto touched = std::move(touched_);
    touched_.clear();
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& c : touched) c->write_packets();
    flush();
  }
}

void Endpoint::dispatch(std::span<const std::uint8_t> data, const sockaddr* from, socklen_t from_len) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kShortCidLength);
  if (rv != 0) return;  // not QUIC, or a version we do not speak
  auto it = by_cid_.find(key_of(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    auto conn = it->second;
    conn->on_datagram(data, from, from_len);
    if (touched_.empty() || touched_.back() != conn) touched_.push_back(std::move(conn));
    return;
  }
  if (listening_) accept_initial(data, from, from_len);
}

void Endpoint::accept_initial(std::span<const std::uint8_t> data, const sockaddr* from, socklen_t from_len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;  // not a client's first packet
  asio::ip::udp::endpoint remote;
  if (from_len > remote.capacity()) return;
  std::memcpy(remote.data(), from, from_len);
  remote.resize(from_len);
  if (shared_->connections.load() >= shared_->config.max_connections) {
    shared_->log(fmt::format("[QUIC] refused {}:{}: connection limit of {} reached", remote.address().to_string(),
                             remote.port(), shared_->config.max_connections));
    return;
  }
  auto conn = std::make_shared<QuicConnection>(shared_from_this(), Direction::Inbound, remote, std::nullopt);
  if (auto r = conn->init_server(hd); !r) {
    shared_->log(fmt::format("[QUIC] cannot accept {}:{}: {}", remote.address().to_string(), remote.port(), r.error()));
    remove_connection(*conn);
    return;
  }
  conn->on_datagram(data, from, from_len);
  touched_.push_back(std::move(conn));
}

asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, std::string>> Endpoint::connect(
    asio::ip::udp::endpoint remote, std::optional<PeerId> expected_peer) {
  auto self = shared_from_this();
  if (stopped_) co_return std::unexpected(std::string("transport closed"));
  if (shared_->connections.load() >= shared_->config.max_connections) {
    co_return std::unexpected(fmt::format("connection limit of {} reached", shared_->config.max_connections));
  }
  auto conn = std::make_shared<QuicConnection>(self, Direction::Outbound, remote, std::move(expected_peer));
  if (auto r = conn->init_client(); !r) {
    remove_connection(*conn);
    co_return std::unexpected(r.error());
  }
  conn->write_packets();
  flush();
  if (auto r = co_await conn->wait_handshake(); !r) co_return std::unexpected(r.error());
  co_return conn;
}

void Endpoint::add_connection_id(const std::string& cid, const std::shared_ptr<QuicConnection>& conn) {
  if (!stopped_) by_cid_[cid] = conn;
}

void Endpoint::remove_connection_id(const std::string& cid) { by_cid_.erase(cid); }

void Endpoint::remove_connection(const QuicConnection& conn) {
  for (const auto& cid : conn.connection_ids()) {
    auto it = by_cid_.find(cid);
    if (it != by_cid_.end() && it->second.get() == &conn) by_cid_.erase(it);
  }
  std::erase_if(waiting_tx_, [&](const auto& c) { return c.get() == &conn; });
}

std::span<std::uint8_t> Endpoint::tx_slot(const std::shared_ptr<QuicConnection>& conn) {
  if (tx_.full()) flush();
  if (tx_blocked_ || tx_.full()) {
    if (std::find(waiting_tx_.begin(), waiting_tx_.end(), conn) == waiting_tx_.end()) waiting_tx_.push_back(conn);
    return {};
  }
  return tx_.slot();
}

void Endpoint::tx_commit(std::size_t len, const sockaddr* to, socklen_t to_len) { tx_.commit(len, to, to_len); }

void Endpoint::flush() {
  if (tx_blocked_ || tx_.empty() || !socket_.is_open()) return;
  if (tx_.flush(socket_.native_handle()) == -EAGAIN) {
    tx_blocked_ = true;
    wait_writable();
  }
}

void Endpoint::wait_writable() {
  socket_.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](asio::error_code ec) {
    self->tx_blocked_ = false;
    if (ec) return;
    self->flush();
    if (self->tx_blocked_) return;
    auto waiting = std::move(self->waiting_tx_);
    self->waiting_tx_.clear();
    for (auto& c : waiting) c->write_packets();
    self->flush();
  });
}

}  // namespace p2p::quic
