#include "p2p/quic/endpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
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

// The IP address alone: one host sends from as many ports as it likes.
std::string address_key(const asio::ip::udp::endpoint& remote) {
  const auto a = remote.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return key_of(b.data(), b.size());
  }
  const auto b = a.to_v6().to_bytes();
  return key_of(b.data(), b.size());
}

std::string endpoint_text(const asio::ip::udp::endpoint& remote) {
  return fmt::format("{}:{}", remote.address().to_string(), remote.port());
}

std::size_t count_of(const std::unordered_map<std::string, std::size_t>& counts, const std::string& address) {
  auto it = counts.find(address);
  return it == counts.end() ? 0 : it->second;
}

void uncount(std::unordered_map<std::string, std::size_t>& counts, const std::string& address) {
  auto it = counts.find(address);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

ngtcp2_cid random_short_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kShortCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
  return cid;
}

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
      tx_(segmentation_offload_available(socket_.native_handle())),
      retry_tokens_(shared_->config.retry_token_lifetime),
      log_timer_(strand_) {}

void Endpoint::start() {
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->receive_loop(); }, asio::detached);
}

void Endpoint::stop() {
  // The connections hold the endpoint as it holds them: only letting go of
  // them frees either. That happens when the last step below is done with
  // this handle, on the strand, or when the executor drops the steps unrun
  // because its owner stopped it first (no handler runs any more then).
  std::shared_ptr<void> release(nullptr, [self = shared_from_this()](void*) { self->forget_connections(); });
  asio::post(strand_, [self = shared_from_this(), release = std::move(release)] {
    if (self->stopped_) return;
    self->stopped_ = true;
    std::vector<std::shared_ptr<QuicConnection>> conns;
    for (auto& [cid, c] : self->by_cid_) conns.push_back(c);
    std::sort(conns.begin(), conns.end());
    conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
    for (auto& c : conns) c->close(0, "shutting down");
    // Counts not yet summed up are dropped: whoever receives the log lines
    // may be gone once the transport is closed.
    self->log_timer_.cancel();
    // Let the close packets go out before the socket does.
    asio::post(self->strand_, [self, conns = std::move(conns), release] {
      self->flush();
      for (auto& c : conns) c->abandon();
      asio::error_code ignored;
      self->socket_.close(ignored);
    });
  });
}

void Endpoint::forget_connections() {
  by_cid_.clear();
  waiting_tx_.clear();
  touched_.clear();
  // Connections nobody accepted wait in the transport's queue, holding their
  // endpoint too. The queue is closed: emptying it reopens it, so close it
  // again.
  shared_->accepted.reset();
  shared_->accepted.close();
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
  auto address = address_key(remote);
  const auto& cfg = shared_->config;
  // Echoing a Retry token proves an address, not good faith: one host that
  // answers every Retry must not fill the table with handshakes it never
  // finishes. Before the token is even looked at, so that such a flood costs
  // a look-up each.
  if (count_of(handshakes_by_address_, address) >= cfg.handshakes_per_address) {
    return refuse(remote, fmt::format("limit of {} handshakes in progress per address reached",
                                      cfg.handshakes_per_address));
  }
  std::optional<ngtcp2_cid> original_dcid;
  const std::span<const std::uint8_t> token{hd.token.base, hd.token.len};
  if (RetryTokens::is_retry_token(token)) {
    auto verified = retry_tokens_.verify(token, hd.version, from, from_len, hd.dcid, now_ns());
    // A client never takes a second Retry: dropping lets it time out.
    if (!verified) return refuse(remote, "invalid or expired Retry token");
    original_dcid = *verified;
  } else if (needs_validation(address)) {
    // Tokens from NEW_TOKEN frames are never issued here and count as none.
    send_retry(hd, from, from_len);
    return;
  }
  // Unvalidated handshakes are bounded above; only the rest can fill the
  // table, so a flood of them never locks a real client out.
  // (Other endpoints of the transport change both counts meanwhile.)
  const auto all = shared_->connections.load();
  const auto unvalidated = shared_->unvalidated.load();
  const auto validated = all > unvalidated ? all - unvalidated : 0;
  if (validated >= cfg.max_connections) {
    return refuse(remote, fmt::format("connection limit of {} reached", cfg.max_connections));
  }
  auto conn = std::make_shared<QuicConnection>(shared_from_this(), Direction::Inbound, remote, std::nullopt);
  if (auto r = conn->init_server(hd, original_dcid); !r) {
    log_limited({"could not accept", "Initials", r.error()},
                fmt::format("[QUIC] cannot accept {}: {}", endpoint_text(remote), r.error()));
    remove_connection(*conn);
    return;
  }
  conn->set_handshaking();
  ++handshakes_by_address_[address];
  if (!original_dcid) {
    ++unvalidated_by_address_[address];
    shared_->unvalidated.fetch_add(1);
  }
  handshakes_.emplace(conn.get(), Handshake{std::move(address), !original_dcid});
  conn->on_datagram(data, from, from_len);
  touched_.push_back(std::move(conn));
}

bool Endpoint::needs_validation(const std::string& address) const {
  const auto& cfg = shared_->config;
  if (shared_->unvalidated.load() >= cfg.unvalidated_handshakes) return true;
  return count_of(unvalidated_by_address_, address) >= cfg.unvalidated_handshakes_per_address;
}

void Endpoint::send_retry(const ngtcp2_pkt_hd& initial, const sockaddr* to, socklen_t to_len) {
  if (tx_.full()) flush();
  // A Retry is not worth queueing: the client sends its Initial again.
  if (tx_blocked_ || tx_.full() || !socket_.is_open()) return;
  const auto packet = retry_tokens_.retry_packet(initial, to, to_len, random_short_cid(), now_ns());
  auto slot = tx_.slot();
  if (packet.empty() || packet.size() > slot.size()) return;
  std::memcpy(slot.data(), packet.data(), packet.size());
  tx_.commit(packet.size(), to, to_len);
}

void Endpoint::end_handshake(const QuicConnection& conn) {
  auto it = handshakes_.find(&conn);
  if (it == handshakes_.end()) return;
  const auto& h = it->second;
  uncount(handshakes_by_address_, h.address);
  if (h.unvalidated) {
    uncount(unvalidated_by_address_, h.address);
    shared_->unvalidated.fetch_sub(1);
  }
  handshakes_.erase(it);
}

void Endpoint::refuse(const asio::ip::udp::endpoint& remote, std::string reason) {
  auto line = fmt::format("[QUIC] refused {}: {}", endpoint_text(remote), reason);
  log_limited({"refused", "Initials", std::move(reason)}, std::move(line));
}

void Endpoint::log_limited(const RefusalLog::Kind& kind, std::string line) {
  if (auto now_line = limited_log_.note(kind, std::move(line), RefusalLog::Clock::now())) shared_->log(*now_line);
  arm_log_flush();
}

void Endpoint::arm_log_flush() {
  if (log_timer_armed_ || stopped_) return;
  const auto due = limited_log_.due();
  if (!due) return;
  log_timer_armed_ = true;
  log_timer_.expires_at(*due);
  log_timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
    self->log_timer_armed_ = false;
    if (ec || self->stopped_) return;
    for (const auto& line : self->limited_log_.flush(RefusalLog::Clock::now())) self->shared_->log(line);
    self->arm_log_flush();
  });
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
