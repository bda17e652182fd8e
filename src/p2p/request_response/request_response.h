#pragma once

// A request-response protocol over one codec: each exchange is one stream
// carrying one request and one response, the writer closing its half after
// each message. Inbound requests reach the program as events with a reply
// channel; outbound requests return an id at once and end in a response or a
// failure event. Outbound requests beyond the per-peer bound wait their turn
// in order and open their streams as earlier exchanges with that peer end.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "p2p/request_response/codec.h"
#include "p2p/request_response/request_response_config.h"
#include "p2p/request_response/request_response_event.h"
#include "p2p/swarm/host.h"
#include "p2p/swarm/stream_deadline.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch where it inlines a
// coroutine of this class; they do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

  RequestResponse(const RequestResponse&) = delete;
  RequestResponse& operator=(const RequestResponse&) = delete;
  // Requests still queued are dropped without an event: nobody is left to
  // hear of them, and the host may go next.
  ~RequestResponse() { state_->close(); }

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
        : host(h), executor(h.executor()), protocols(std::move(p)), config(std::move(c)), events(std::move(e)),
          codec(std::move(k)) {
      if (!config.inbound_budget) config.inbound_budget = InboundBudget::create();
    }

    Host& host;
    // The host's, kept so that a slot given back late never reaches for the host.
    asio::any_io_executor executor;
    std::vector<RequestResponseProtocol> protocols;
    RequestResponseConfig config;
    EventSink<Event> events;
    Codec codec;
    std::atomic<OutboundRequestId> next_outbound_id{1};
    std::atomic<InboundRequestId> next_inbound_id{1};
    // An outbound request waiting for a slot of its peer's bound.
    struct Queued {
      OutboundRequestId id = 0;
      Request request;
      std::vector<Multiaddr> addresses;
    };

    std::mutex mutex;
    std::unordered_map<PeerId, std::size_t> in_flight;  // exchanges per peer
    std::unordered_map<PeerId, std::deque<Queued>> queued;
    bool closed = false;  // the behaviour is gone: queue nothing more

    void emit(Event e) {
      if (events) events(std::move(e));
    }

    // Holds one slot of `peer`'s bound; dropping it hands the slot to the
    // oldest queued request to that peer, or frees it.
    static std::shared_ptr<void> slot_guard(const std::shared_ptr<State>& self, const PeerId& peer) {
      // Non-null, so that a held guard tests true.
      return std::shared_ptr<void>(self.get(), [self, peer](void*) { release(self, peer); });
    }

    void close() {
      std::unordered_map<PeerId, std::deque<Queued>> dropped;
      std::lock_guard lock(mutex);
      closed = true;
      dropped.swap(queued);
    }

    static void release(const std::shared_ptr<State>& self, const PeerId& peer) {
      std::optional<Queued> next;
      {
        std::lock_guard lock(self->mutex);
        if (auto q = self->queued.find(peer); q != self->queued.end()) {
          next = std::move(q->second.front());
          q->second.pop_front();
          if (q->second.empty()) self->queued.erase(q);
        } else if (auto it = self->in_flight.find(peer); it != self->in_flight.end() && --it->second == 0) {
          self->in_flight.erase(it);
        }
      }
      if (!next) return;
      auto slot = slot_guard(self, peer);  // the slot just given back, still counted
      asio::co_spawn(self->executor,
                     exchange(self, std::move(slot), peer, next->id, std::move(next->request),
                              std::move(next->addresses), true),
                     asio::detached);
    }

    // Takes a slot of the per-peer bound; null when none is free.
    std::shared_ptr<void> acquire(const std::shared_ptr<State>& self, const PeerId& peer) {
      std::lock_guard lock(mutex);
      auto& n = in_flight[peer];
      if (n >= config.max_concurrent_streams) return nullptr;
      ++n;
      return slot_guard(self, peer);
    }

    // Takes a slot, or queues the request (moving it away) behind the others
    // waiting for this peer and returns null.
    std::shared_ptr<void> acquire_or_queue(const std::shared_ptr<State>& self, const PeerId& peer,
                                           OutboundRequestId id, Request& request,
                                           std::vector<Multiaddr>& addresses) {
      std::lock_guard lock(mutex);
      auto& n = in_flight[peer];
      if (n < config.max_concurrent_streams) {
        ++n;
        return slot_guard(self, peer);
      }
      if (!closed) queued[peer].push_back(Queued{id, std::move(request), std::move(addresses)});
      return nullptr;
    }

    // Ends every request queued for `peer` with `failure`: the connection
    // they were waiting for cannot be made.
    void fail_queued(const PeerId& peer, const OutboundFailure& failure) {
      std::deque<Queued> dropped;
      {
        std::lock_guard lock(mutex);
        if (auto q = queued.find(peer); q != queued.end()) {
          dropped = std::move(q->second);
          queued.erase(q);
        }
      }
      for (const auto& q : dropped) emit(OutboundRequestFailed{peer, q.id, failure});
    }

    // Writes one message and closes our half, which ends it for the reader.
    // `slot` is given back between the two: once the reader sees our close it
    // may open its next stream, which must find the slot free.
    template <class Message>
    static asio::awaitable<std::optional<IoError>> write_and_close(Codec& codec, Stream& stream, Message message,
                                                                   bool is_request, std::shared_ptr<void> slot) {
      IoResult<void> written;
      if constexpr (std::is_same_v<Message, Request>) {
        if (is_request) written = co_await codec.write_request(stream, std::move(message));
      }
      if constexpr (std::is_same_v<Message, Response>) {
        if (!is_request) written = co_await codec.write_response(stream, std::move(message));
      }
      if (!written) co_return written.error();
      slot.reset();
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

      // Held until the exchange ends: it also stands for the parsed request
      // while the program holds it.
      auto lease = self->config.inbound_budget->lease(in.peer);
      BudgetedStream budgeted(*in.stream, lease);
      auto request = co_await self->codec.read_request(budgeted);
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
      auto failed = co_await write_and_close(self->codec, *in.stream, std::move(*response), false,
                                             std::move(slot_guard));
      if (failed) {
        self->emit(InboundRequestFailed{in.peer, id, inbound_failure(*failed, deadline.expired())});
        in.stream->reset();
        co_return;
      }
      self->emit(ResponseSent{in.peer, id});
    }

    // The first protocol we may use outbound.
    static const RequestResponseProtocol* outbound_protocol(const State& self) {
      for (const auto& p : self.protocols) {
        if (p.support != ProtocolSupport::Inbound) return &p;
      }
      return nullptr;
    }

    static asio::awaitable<void> request(std::shared_ptr<State> self, PeerId peer, OutboundRequestId id,
                                         Request req, std::vector<Multiaddr> addresses) {
      if (outbound_protocol(*self) == nullptr) {
        self->emit(OutboundRequestFailed{peer, id, {OutboundFailureKind::UnsupportedProtocols, "no outbound protocol"}});
        co_return;
      }
      auto slot = self->acquire_or_queue(self, peer, id, req, addresses);
      if (!slot) co_return;  // release() starts the exchange when a slot frees
      co_await exchange(self, std::move(slot), peer, id, std::move(req), std::move(addresses), false);
    }

    // One outbound exchange, holding its slot until it ends. A request that
    // waited in the queue goes out only on the connection it waited for: when
    // that closed meanwhile, it fails rather than dialing again.
    static asio::awaitable<void> exchange(std::shared_ptr<State> self, [[maybe_unused]] std::shared_ptr<void> slot,
                                          PeerId peer, OutboundRequestId id, Request req,
                                          std::vector<Multiaddr> addresses, bool waited) {
      if (waited && !self->host.is_connected(peer)) {
        self->emit(OutboundRequestFailed{
            peer, id, {OutboundFailureKind::ConnectionClosed, "the connection closed while the request waited"}});
        co_return;
      }
      auto opened = co_await self->host.new_stream(peer, outbound_protocol(*self)->name, std::move(addresses));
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
        self->emit(OutboundRequestFailed{peer, id, failure});
        if (failure.kind == OutboundFailureKind::DialFailure) self->fail_queued(peer, failure);
        co_return;
      }
      auto& stream = **opened;
      StreamDeadline deadline(co_await asio::this_coro::executor, stream, self->config.request_timeout);
      auto failed = co_await write_and_close(self->codec, stream, std::move(req), true, nullptr);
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

#pragma GCC diagnostic pop
