#include "p2p/identify/identify.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "p2p/length_prefixed.h"
#include "p2p/swarm/stream_deadline.h"

namespace p2p {

struct Identify::State {
  State(Host& h, IdentifyConfig c, EventSink<IdentifyEvent> e) : host(h), config(std::move(c)), events(std::move(e)) {}

  Host& host;
  IdentifyConfig config;
  EventSink<IdentifyEvent> events;

  void emit(IdentifyEvent e) {
    if (events) events(std::move(e));
  }

  IdentifyInfo local_info(const Multiaddr& observed) const {
    IdentifyInfo info;
    info.public_key = host.identity().public_key();
    info.protocol_version = config.protocol_version;
    info.agent_version = config.agent_version;
    info.listen_addrs = host.listen_addresses();
    info.protocols = host.supported_protocols();
    if (!observed.empty()) info.observed_addr = observed;
    return info;
  }

  void fail(const PeerId& peer, std::string message) {
    fmt::print(stderr, "[P2P] identify with {} failed: {}\n", peer, message);
    emit(IdentifyError{peer, std::move(message)});
  }

  // Reads one identify message and checks that it describes `peer`.
  asio::awaitable<std::expected<IdentifyInfo, std::string>> read_info(Stream& stream, const PeerId& peer) {
    auto message = co_await read_length_prefixed(stream, kMaxIdentifyMessageBytes);
    if (!message) co_return std::unexpected(fmt::format("{}", message.error()));
    if (!*message) co_return std::unexpected(std::string("the stream ended without a message"));
    auto info = decode_identify(**message);
    if (!info) co_return std::unexpected(info.error());
    // The key must be the one the connection's handshake proved.
    if (PeerId::from_public_key(info->public_key) != peer) {
      co_return std::unexpected(std::string("the identify public key does not match the peer id"));
    }
    co_return std::move(*info);
  }

  static asio::awaitable<void> ask(std::shared_ptr<State> self, PeerId peer) {
    auto opened = co_await self->host.new_stream(peer, std::string(kIdentifyProtocol));
    if (!opened) {
      self->emit(IdentifyError{peer, opened.error().message});
      co_return;
    }
    auto& stream = **opened;
    StreamDeadline deadline(co_await asio::this_coro::executor, stream, self->config.timeout);
    // We send nothing on this stream.
    (void)co_await stream.close_write();
    auto info = co_await self->read_info(stream, peer);
    if (!info) {
      self->fail(peer, deadline.expired() ? std::string("timed out") : info.error());
      stream.reset();
      co_return;
    }
    self->emit(IdentifyReceived{peer, std::move(*info)});
  }

  static asio::awaitable<void> answer(std::shared_ptr<State> self, InboundStream in) {
    StreamDeadline deadline(co_await asio::this_coro::executor, *in.stream, self->config.timeout);
    const auto bytes = encode_identify(self->local_info(in.remote_address));
    auto written = co_await write_length_prefixed(*in.stream, bytes);
    if (!written) {
      in.stream->reset();
      co_return;
    }
    auto closed = co_await in.stream->close_write();
    if (!closed) {
      in.stream->reset();
      co_return;
    }
    self->emit(IdentifySent{in.peer});
  }

  static asio::awaitable<void> receive_push(std::shared_ptr<State> self, InboundStream in) {
    StreamDeadline deadline(co_await asio::this_coro::executor, *in.stream, self->config.timeout);
    auto info = co_await self->read_info(*in.stream, in.peer);
    if (!info) {
      self->fail(in.peer, deadline.expired() ? std::string("timed out") : info.error());
      in.stream->reset();
      co_return;
    }
    self->emit(IdentifyReceived{in.peer, std::move(*info)});
  }
};

Identify::Identify(Host& host, IdentifyConfig config, EventSink<IdentifyEvent> events)
    : state_(std::make_shared<State>(host, std::move(config), std::move(events))) {
  host.set_stream_handler(std::string(kIdentifyProtocol),
                          [state = state_](InboundStream in) { return State::answer(state, std::move(in)); });
  host.set_stream_handler(std::string(kIdentifyPushProtocol),
                          [state = state_](InboundStream in) { return State::receive_push(state, std::move(in)); });
  host.add_connection_observer(this);
}

Identify::~Identify() { state_->host.remove_connection_observer(this); }

IdentifyInfo Identify::local_info(const Multiaddr& observed) const { return state_->local_info(observed); }

void Identify::on_connection_established(const PeerId& peer, const Multiaddr&, Direction) {
  asio::co_spawn(state_->host.executor(), State::ask(state_, peer), asio::detached);
}

}  // namespace p2p
