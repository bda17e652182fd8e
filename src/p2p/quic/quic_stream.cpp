/*
 * Forwards each stream operation to the owning connection on its strand, together with the shared
 * stream state; reads, writes and close_write await the connection's result there.
 */
#include "p2p/quic/quic_stream.h"

#include <asio/post.hpp>

#include "p2p/quic/quic_connection.h"

namespace p2p::quic {

QuicStream::QuicStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

QuicStream::~QuicStream() {
  // Only posted, since a destructor cannot await; the captured copies keep the connection and the
  // state alive until the detach runs.
  asio::post(conn_->strand(), [conn = conn_, state = state_] { conn->stream_detach(state); });
}

asio::awaitable<IoResult<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await on_strand(conn_->strand(), conn_->stream_read(state_, buf));
}

asio::awaitable<IoResult<std::size_t>> QuicStream::write_some(std::span<const std::uint8_t> buf) {
  co_return co_await on_strand(conn_->strand(), conn_->stream_write(state_, buf));
}

asio::awaitable<IoResult<void>> QuicStream::close_write() {
  co_return co_await on_strand(conn_->strand(), conn_->stream_close_write(state_));
}

void QuicStream::reset() {
  asio::post(conn_->strand(), [conn = conn_, state = state_] { conn->stream_reset(state); });
}

}  // namespace p2p::quic
