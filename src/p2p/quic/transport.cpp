/*
 * Implements the QUIC transport over UDP endpoints that all share one TransportShared, which holds
 * the config, the TLS context, a random reset_secret and the channel that accepted connections
 * arrive on. listen binds and records a listening endpoint with its advertised addresses, dial
 * picks an endpoint and connects on its strand, and accept reads from the shared channel. mutex_
 * guards the endpoint lists and closed_; close stops every endpoint and closes the channel.
 */
#include "p2p/quic/transport.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>

#include <mutex>

#include <fmt/format.h>

#include "p2p/quic/address.h"
#include "p2p/quic/endpoint.h"
#include "p2p/quic/local_interfaces.h"
#include "p2p/quic/quic_connection.h"
#include "p2p/quic/transport_shared.h"

namespace p2p {
namespace {

using quic::Endpoint;

class QuicTransportImpl final : public QuicTransport {
 public:
  QuicTransportImpl(asio::any_io_executor executor, std::shared_ptr<quic::TransportShared> shared,
                    std::string setup_error)
      : executor_(std::move(executor)), shared_(std::move(shared)), setup_error_(std::move(setup_error)) {}

  ~QuicTransportImpl() override { close(); }

  std::expected<std::vector<Multiaddr>, TransportFailure> listen(const Multiaddr& addr) override {
    if (!setup_error_.empty()) return std::unexpected(TransportFailure{setup_error_});
    auto ep = quic_endpoint(addr);
    if (!ep) return std::unexpected(TransportFailure{fmt::format("not a QUIC address: {}", addr)});
    auto bound = Endpoint::bind(executor_, *ep, shared_, true);
    if (!bound) return std::unexpected(TransportFailure{bound.error()});
    (*bound)->start();
    const auto local = (*bound)->local();
    std::vector<Multiaddr> addrs;
    if (local.address().is_v4() && local.address().is_unspecified()) {
      for (const auto& a : quic::local_ipv4_addresses()) {
        addrs.push_back(quic_multiaddr(asio::ip::udp::endpoint(a, local.port())));
      }
    } else {
      addrs.push_back(quic_multiaddr(local));
    }
    // Binding happens outside the lock; if close ran in the meantime, the new endpoint is stopped
    // here instead of being left running unrecorded.
    std::lock_guard lock(mutex_);
    if (closed_) {
      (*bound)->stop();
      return std::unexpected(TransportFailure{"transport closed"});
    }
    listeners_.push_back(*bound);
    listen_addresses_.insert(listen_addresses_.end(), addrs.begin(), addrs.end());
    return addrs;
  }

  asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportFailure>> dial(
      Multiaddr addr, std::optional<PeerId> expected_peer) override {
    using Result = std::expected<std::shared_ptr<Connection>, TransportFailure>;
    if (!setup_error_.empty()) co_return std::unexpected(TransportFailure{setup_error_});
    auto remote = quic_endpoint(addr);
    if (!remote) co_return std::unexpected(TransportFailure{fmt::format("not a QUIC address: {}", addr)});
    // A peer id inside the address must agree with expected_peer when both are given; otherwise
    // the address's peer id becomes the expected peer.
    if (auto in_addr = addr.peer_id()) {
      if (expected_peer && *expected_peer != *in_addr) {
        co_return std::unexpected(TransportFailure{
            fmt::format("address names peer {} but {} was expected", *in_addr, *expected_peer)});
      }
      expected_peer = std::move(in_addr);
    }
    auto endpoint = endpoint_for(remote->address().is_v6());
    if (!endpoint) co_return std::unexpected(TransportFailure{endpoint.error()});
    auto ep = *endpoint;
    auto r = co_await quic::on_strand(ep->strand(), ep->connect(*remote, std::move(expected_peer)));
    if (!r) co_return std::unexpected(TransportFailure{fmt::format("dial {} failed: {}", addr, r.error())});
    co_return Result(std::shared_ptr<Connection>(std::move(*r)));
  }

  asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportFailure>> accept() override {
    // as_tuple turns a closed channel into an error code instead of an exception; either that
    // error or a null connection is reported as a closed transport.
    auto [ec, conn] = co_await shared_->accepted.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !conn) co_return std::unexpected(TransportFailure{"transport closed"});
    co_return conn;
  }

  bool can_dial(const Multiaddr& addr) const override { return quic_endpoint(addr).has_value(); }

  std::vector<Multiaddr> listen_addresses() const override {
    std::lock_guard lock(mutex_);
    return listen_addresses_;
  }

  void close() override {
    // Endpoints are collected under the lock and stopped after it is released, so stop never runs
    // with mutex_ held; a second close finds closed_ set and returns at once.
    std::vector<std::shared_ptr<Endpoint>> all;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      all = listeners_;
      if (dial_v4_) all.push_back(dial_v4_);
      if (dial_v6_) all.push_back(dial_v6_);
      listeners_.clear();
      dial_v4_.reset();
      dial_v6_.reset();
      listen_addresses_.clear();
    }
    for (auto& ep : all) ep->stop();
    // Closing the channel completes any accept waiting on it with an error, which it then reports
    // as a closed transport.
    shared_->accepted.close();
  }

 private:
  // Dials go out through a listening socket of the same family, so that the
  // peer sees the address we listen on; only without one does a dial get an
  // ephemeral socket of its own.
  std::expected<std::shared_ptr<Endpoint>, std::string> endpoint_for(bool v6) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("transport closed"));
    std::shared_ptr<Endpoint> fallback;
    // Among listeners of the same family, one bound to the unspecified address is taken at once;
    // otherwise the first specific one is used.
    for (auto& ep : listeners_) {
      if (ep->local().address().is_v6() != v6) continue;
      if (ep->local().address().is_unspecified()) return ep;
      if (!fallback) fallback = ep;
    }
    if (fallback) return fallback;
    // Each family's ephemeral dial socket is bound on port 0 the first time it is needed and
    // reused by later dials until close.
    auto& slot = v6 ? dial_v6_ : dial_v4_;
    if (!slot) {
      const asio::ip::udp::endpoint any(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
      auto bound = Endpoint::bind(executor_, any, shared_, false);
      if (!bound) return std::unexpected(bound.error());
      slot = *bound;
      // Bound and started while mutex_ is held, so two concurrent dials cannot create two sockets
      // of the same family.
      slot->start();
    }
    return slot;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<quic::TransportShared> shared_;
  std::string setup_error_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Endpoint>> listeners_;
  std::shared_ptr<Endpoint> dial_v4_;
  std::shared_ptr<Endpoint> dial_v6_;
  std::vector<Multiaddr> listen_addresses_;
};

}  // namespace

namespace {

std::unique_ptr<QuicTransport> build(asio::any_io_executor executor, const Keypair& identity, QuicConfig config,
                                     std::expected<std::unique_ptr<quic::TlsContext>, std::string> tls) {
  std::string error;
  // A TLS failure does not stop construction: the transport gets a null TLS context and the error
  // text, which listen and dial then return.
  if (!tls) error = "TLS set-up failed: " + tls.error();
  auto shared = std::make_shared<quic::TransportShared>(executor, identity, std::move(config),
                                                        tls ? std::move(*tls) : nullptr);
  // Filled with key-grade random bytes once per transport, before any endpoint exists to use it.
  gnutls_rnd(GNUTLS_RND_KEY, shared->reset_secret.data(), shared->reset_secret.size());
  return std::make_unique<QuicTransportImpl>(std::move(executor), std::move(shared), std::move(error));
}

}  // namespace

std::unique_ptr<QuicTransport> make_quic_transport(asio::any_io_executor executor, const Keypair& identity,
                                                   QuicConfig config) {
  return build(std::move(executor), identity, std::move(config), quic::TlsContext::create(identity));
}

std::unique_ptr<QuicTransport> make_quic_transport_presenting(asio::any_io_executor executor, const Keypair& identity,
                                                              const tls::CertifiedKey& certificate,
                                                              QuicConfig config) {
  return build(std::move(executor), identity, std::move(config), quic::TlsContext::create(certificate));
}

std::expected<std::unique_ptr<QuicTransport>, TransportFailure> try_make_quic_transport(
    asio::any_io_executor executor, const Keypair& identity, QuicConfig config) {
  auto tls = quic::TlsContext::create(identity);
  // Unlike the other two factories, a TLS failure here is returned as an error instead of being
  // stored in the transport.
  if (!tls) return std::unexpected(TransportFailure{"TLS set-up failed: " + tls.error()});
  return build(std::move(executor), identity, std::move(config), std::move(tls));
}

}  // namespace p2p
