#include "p2p/ping/ping.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <mutex>
#include <sodium.h>
#include <unordered_map>

#include "p2p/identity/sodium.h"
#include "p2p/io/stream_io.h"
#include "p2p/swarm/stream_deadline.h"

namespace p2p {
namespace {

using Payload = std::array<std::uint8_t, kPingPayloadBytes>;

// Inbound ping streams one peer may hold at once; a peer has no reason for
// more than one per connection.
constexpr std::size_t kMaxInboundPingStreamsPerPeer = 4;

}  // namespace

struct Ping::State : std::enable_shared_from_this<State> {
  // The outbound pinger of one peer; stopped when its last connection closes.
  // Its loop and every cancel of its timer run on its own strand: a timer is
  // not safe to cancel from one thread while another waits on it.
  struct Pinger {
    explicit Pinger(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    bool stopped = false;  // guarded by State::mutex

    // After `stopped` is set: a wait already begun ends now, and the loop
    // sees the flag before it would wait again.
    static void cancel(const std::shared_ptr<Pinger>& p) {
      asio::post(p->strand, [p] { p->timer.cancel(); });
    }
  };

  State(Host& h, PingConfig c, EventSink<PingEvent> e) : host(h), config(c), events(std::move(e)) {}

  Host& host;
  PingConfig config;
  EventSink<PingEvent> events;
  std::mutex mutex;
  bool closed = false;
  std::unordered_map<PeerId, std::shared_ptr<Pinger>> pingers;
  std::unordered_map<PeerId, std::size_t> inbound;

  void emit(PingEvent e) {
    if (events) events(std::move(e));
  }

  bool stopped(const Pinger& p) {
    std::lock_guard lock(mutex);
    return p.stopped || closed;
  }

  static asio::awaitable<void> echo(std::shared_ptr<State> self, InboundStream in) {
    {
      std::lock_guard lock(self->mutex);
      auto& n = self->inbound[in.peer];
      if (n >= kMaxInboundPingStreamsPerPeer) {
        fmt::print(stderr, "[P2P] refusing a ping stream from {}: {} already open\n", in.peer, n);
        in.stream->reset();
        co_return;
      }
      ++n;
    }
    self->host.ignore_for_keep_alive(*in.stream);
    Payload buf{};
    for (;;) {
      auto r = co_await read_exact(*in.stream, buf);
      if (!r) break;  // the peer closed or reset: both end the echo
      if (!co_await write_all(*in.stream, buf)) break;
    }
    std::lock_guard lock(self->mutex);
    if (auto it = self->inbound.find(in.peer); it != self->inbound.end() && --it->second == 0) self->inbound.erase(it);
  }

  // One ping on `stream`; the round-trip time or the failure.
  asio::awaitable<std::expected<std::chrono::microseconds, PingFailure>> ping_once(Stream& stream) {
    Payload out{};
    randombytes_buf(out.data(), out.size());
    StreamDeadline deadline(co_await asio::this_coro::executor, stream, config.timeout);
    const auto start = std::chrono::steady_clock::now();
    // Plain ifs: g++ 12 miscompiles a co_await inside a conditional operator.
    std::optional<IoError> failed;
    auto written = co_await write_all(stream, out);
    Payload back{};
    if (!written) failed = written.error();
    if (!failed) {
      auto echoed = co_await read_exact(stream, back);
      if (!echoed) failed = echoed.error();
    }
    if (failed) {
      if (deadline.expired()) co_return std::unexpected(PingFailure{PingFailureKind::Timeout, ""});
      co_return std::unexpected(PingFailure{PingFailureKind::Other, fmt::format("{}", *failed)});
    }
    if (back != out) co_return std::unexpected(PingFailure{PingFailureKind::Other, "ping payload mismatch"});
    co_return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }

  static asio::awaitable<void> run(std::shared_ptr<State> self, PeerId peer, std::shared_ptr<Pinger> pinger) {
    std::unique_ptr<Stream> stream;
    while (!self->stopped(*pinger)) {
      if (!stream) {
        auto opened = co_await self->host.new_stream(peer, std::string(kPingProtocol));
        if (!opened) {
          if (self->stopped(*pinger)) break;
          const bool unsupported = opened.error().kind == StreamOpenError::Kind::ProtocolNotSupported;
          self->emit(PingEvent{peer, std::unexpected(PingFailure{
                                         unsupported ? PingFailureKind::Unsupported : PingFailureKind::Other,
                                         opened.error().message})});
          // A peer without ping will not grow it on this connection.
          if (unsupported) break;
        } else {
          stream = std::move(*opened);
          self->host.ignore_for_keep_alive(*stream);
        }
      }
      if (stream) {
        auto result = co_await self->ping_once(*stream);
        if (self->stopped(*pinger)) break;
        if (!result) {
          stream->reset();
          stream.reset();
        }
        self->emit(PingEvent{peer, std::move(result)});
      }
      pinger->timer.expires_after(self->config.interval);
      co_await pinger->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (stream) stream->reset();
  }
};

Ping::Ping(Host& host, PingConfig config, EventSink<PingEvent> events)
    : state_(std::make_shared<State>(host, config, std::move(events))) {
  ensure_sodium();
  host.set_stream_handler(std::string(kPingProtocol),
                          [state = state_](InboundStream in) { return State::echo(state, std::move(in)); });
  host.add_connection_observer(this);
}

Ping::~Ping() {
  state_->host.remove_connection_observer(this);
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  for (auto& [peer, p] : state_->pingers) {
    p->stopped = true;
    State::Pinger::cancel(p);
  }
}

void Ping::on_connection_established(const PeerId& peer, const Multiaddr&, Direction) {
  std::shared_ptr<State::Pinger> pinger;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->pingers.contains(peer)) return;
    pinger = std::make_shared<State::Pinger>(state_->host.executor());
    state_->pingers.emplace(peer, pinger);
  }
  asio::co_spawn(pinger->strand, State::run(state_, peer, pinger), asio::detached);
}

void Ping::on_connection_closed(const PeerId& peer, const Multiaddr&, std::size_t remaining) {
  if (remaining > 0) return;
  std::lock_guard lock(state_->mutex);
  auto it = state_->pingers.find(peer);
  if (it == state_->pingers.end()) return;
  it->second->stopped = true;
  State::Pinger::cancel(it->second);
  state_->pingers.erase(it);
}

}  // namespace p2p
