#pragma once

// A request-response protocol over one codec: each exchange is one stream
// carrying one request and one response, the writer closing its half after
// each message. Inbound requests reach the program as events with a reply
// channel; outbound requests return an id at once and end in a response or a
// failure event.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "p2p/request_response/codec.h"
#include "p2p/request_response/request_response_config.h"
#include "p2p/request_response/request_response_event.h"
#include "p2p/swarm/host.h"
#include "p2p/swarm/stream_deadline.h"

namespace p2p {

template <RequestResponseCodec Codec>
class RequestResponse {
 public:
  using Request = typename Codec::Request;
  using Response = typename Codec::Response;
  using Event = RequestResponseEvent<Codec>;
  using Channel = ResponseChannel<Response>;

  RequestResponse(Host& host, std::vector<RequestResponseProtocol> protocols, RequestResponseConfig config,
                  EventSink<Event> events, Codec codec = Codec{})
      : state_(std::make_shared<State>(host, std::move(protocols), config, std::move(events), std::move(codec))) {
    for (const auto& p : state_->protocols) {
      if (p.support == ProtocolSupport::Outbound) continue;
      host.set_stream_handler(p.name, [state = state_](InboundStream in) { return State::serve(state, std::move(in)); });
    }
  }

  // Sends `request` on the first protocol we may use outbound, dialing the
  // peer first when needed (through `addresses` and those already known).
  OutboundRequestId send_request(const PeerId& peer, Request request, std::vector<Multiaddr> addresses = {}) {
    const OutboundRequestId id = state_->next_outbound_id++;
    asio::co_spawn(state_->host.executor(), State::request(state_, peer, id, std::move(request), std::move(addresses)),
                   asio::detached);
    return id;
  }

  // Answers an inbound request; gives the response back when the exchange
  // has already ended.
  std::expected<void, Response> send_response(Channel channel, Response response) {
    return channel.send(std::move(response));
  }

 private:
  struct State {
    State(Host& h, std::vector<RequestResponseProtocol> p, RequestResponseConfig c, EventSink<Event> e, Codec k)
        : host(h), protocols(std::move(p)), config(c), events(std::move(e)), codec(std::move(k)) {}

    Host& host;
    std::vector<RequestResponseProtocol> protocols;
    RequestResponseConfig config;
    EventSink<Event> events;
    Codec codec;
    std::atomic<OutboundRequestId> next_outbound_id{1};
    std::atomic<InboundRequestId> next_inbound_id{1};
    std::mutex mutex;
    std::unordered_map<PeerId, std::size_t> in_flight;  // exchanges per peer

    void emit(Event e) {
      if (events) events(std::move(e));
    }

    // Takes a slot of the per-peer bound; the returned guard gives it back.
    std::shared_ptr<void> acquire(const std::shared_ptr<State>& self, const PeerId& peer) {
      std::lock_guard lock(mutex);
      auto& n = in_flight[peer];
      if (n >= config.max_concurrent_streams) return nullptr;
      ++n;
      // Non-null, so that a held guard tests true.
      return std::shared_ptr<void>(self.get(), [self, peer](void*) {
        std::lock_guard lock(self->mutex);
        if (auto it = self->in_flight.find(peer); it != self->in_flight.end() && --it->second == 0) {
          self->in_flight.erase(it);
        }
      });
    }

    // Writes one message and closes our half, which ends it for the reader.
    template <class Message>
    static asio::awaitable<std::optional<IoError>> write_and_close(Codec& codec, Stream& stream, Message message,
                                                                   bool is_request) {
      IoResult<void> written;
      if constexpr (std::is_same_v<Message, Request>) {
        if (is_request) written = co_await codec.write_request(stream, std::move(message));
      }
      if constexpr (std::is_same_v<Message, Response>) {
        if (!is_request) written = co_await codec.write_response(stream, std::move(message));
      }
      if (!written) co_return written.error();
      auto closed = co_await stream.close_write();
      if (!closed) co_return closed.error();
      co_return std::nullopt;
    }

    static InboundFailure inbound_failure(const IoError& e, bool timed_out) {
      if (timed_out) return {InboundFailureKind::Timeout, ""};
      if (e.kind == IoErrorKind::ConnectionReset) return {InboundFailureKind::ConnectionClosed, fmt::format("{}", e)};
      return {InboundFailureKind::Io, fmt::format("{}", e)};
    }

    static OutboundFailure outbound_failure(const IoError& e, bool timed_out) {
      if (timed_out) return {OutboundFailureKind::Timeout, ""};
      if (e.kind == IoErrorKind::ConnectionReset) return {OutboundFailureKind::ConnectionClosed, fmt::format("{}", e)};
      return {OutboundFailureKind::Io, fmt::format("{}", e)};
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> self, InboundStream in) {
      using namespace asio::experimental::awaitable_operators;
      auto slot_guard = self->acquire(self, in.peer);
      if (!slot_guard) {
        fmt::print(stderr, "[P2P] {}: refusing a stream from {}: {} exchanges already in flight\n", in.protocol,
                   in.peer, self->config.max_concurrent_streams);
        in.stream->reset();
        co_return;
      }
      const InboundRequestId id = self->next_inbound_id++;
      auto ex = co_await asio::this_coro::executor;
      const auto deadline_at = std::chrono::steady_clock::now() + self->config.request_timeout;
      StreamDeadline deadline(ex, *in.stream, self->config.request_timeout);

      auto request = co_await self->codec.read_request(*in.stream);
      if (!request) {
        self->emit(InboundRequestFailed{in.peer, id, inbound_failure(request.error(), deadline.expired())});
        in.stream->reset();
        co_return;
      }

      auto slot = std::make_shared<typename Channel::Slot>(ex);
      self->emit(InboundRequest<Request, Response>{in.peer, id, std::move(*request), Channel(slot)});

      asio::steady_timer timer(ex, deadline_at);
      (void)co_await (slot->signal.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
      auto response = slot->close();
      if (!response) {
        const bool timed_out = std::chrono::steady_clock::now() >= deadline_at;
        self->emit(InboundRequestFailed{
            in.peer, id, InboundFailure{timed_out ? InboundFailureKind::Timeout : InboundFailureKind::ResponseOmission, ""}});
        in.stream->reset();
        co_return;
      }
      auto failed = co_await write_and_close(self->codec, *in.stream, std::move(*response), false);
      if (failed) {
        self->emit(InboundRequestFailed{in.peer, id, inbound_failure(*failed, deadline.expired())});
        in.stream->reset();
        co_return;
      }
      self->emit(ResponseSent{in.peer, id});
    }

    static asio::awaitable<void> request(std::shared_ptr<State> self, PeerId peer, OutboundRequestId id,
                                         Request req, std::vector<Multiaddr> addresses) {
      const RequestResponseProtocol* protocol = nullptr;
      for (const auto& p : self->protocols) {
        if (p.support != ProtocolSupport::Inbound) {
          protocol = &p;
          break;
        }
      }
      if (protocol == nullptr) {
        self->emit(OutboundRequestFailed{peer, id, {OutboundFailureKind::UnsupportedProtocols, "no outbound protocol"}});
        co_return;
      }
      auto slot_guard = self->acquire(self, peer);
      if (!slot_guard) {
        self->emit(OutboundRequestFailed{
            peer, id,
            {OutboundFailureKind::Io, fmt::format("{} exchanges already in flight", self->config.max_concurrent_streams)}});
        co_return;
      }
      auto opened = co_await self->host.new_stream(peer, protocol->name, std::move(addresses));
      if (!opened) {
        OutboundFailure failure{OutboundFailureKind::Io, opened.error().message};
        switch (opened.error().kind) {
          case StreamOpenError::Kind::DialFailed: failure.kind = OutboundFailureKind::DialFailure; break;
          case StreamOpenError::Kind::NotConnected: failure.kind = OutboundFailureKind::ConnectionClosed; break;
          case StreamOpenError::Kind::ProtocolNotSupported:
            failure.kind = OutboundFailureKind::UnsupportedProtocols;
            break;
          default: break;
        }
        self->emit(OutboundRequestFailed{peer, id, std::move(failure)});
        co_return;
      }
      auto& stream = **opened;
      StreamDeadline deadline(co_await asio::this_coro::executor, stream, self->config.request_timeout);
      auto failed = co_await write_and_close(self->codec, stream, std::move(req), true);
      if (failed) {
        self->emit(OutboundRequestFailed{peer, id, outbound_failure(*failed, deadline.expired())});
        stream.reset();
        co_return;
      }
      auto response = co_await self->codec.read_response(stream);
      if (!response) {
        self->emit(OutboundRequestFailed{peer, id, outbound_failure(response.error(), deadline.expired())});
        stream.reset();
        co_return;
      }
      self->emit(ResponseReceived<Response>{peer, id, std::move(*response)});
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace p2p
