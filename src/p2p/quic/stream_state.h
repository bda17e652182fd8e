#pragma once

// The endpoint-side state of one QUIC stream: bounded receive and send
// buffers and the flags of both halves. Touched only on the endpoint's strand.
//
// Send buffer invariant: bytes from the first acknowledged-but-unreleased
// offset up to tx_end() stay at stable addresses, because ngtcp2 keeps
// pointing into them until they are acknowledged (it retransmits from them).
// Chunks are therefore allocated at a fixed capacity and only appended to
// within it, never reallocated.
//
// Most streams carry a few small messages and then idle for a long time (a
// ping stream lives as long as its connection), so both halves hold memory
// only for bytes in flight: chunks are sized to the data until a stream
// carries bulk, and a chunk goes as soon as its last byte is read or
// acknowledged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "p2p/quic/chunk_pool.h"
#include "p2p/quic/notifier.h"
#include "p2p/quic/receive_window.h"

namespace p2p::quic {

class StreamState {
 public:
  StreamState(std::int64_t id, bool remote, const Strand& strand, std::size_t send_limit,
              std::shared_ptr<ChunkPool> pool, std::uint64_t receive_window);

  std::int64_t id() const { return id_; }
  bool remote() const { return remote_; }

  // --- receive half ---------------------------------------------------------
  void push_rx(std::span<const std::uint8_t> data);
  // Copies buffered bytes out; returns how many.
  std::size_t read(std::span<std::uint8_t> out);
  // Drops every buffered byte; returns how many were dropped.
  std::size_t discard_rx();
  std::size_t rx_buffered() const { return rx_buffered_; }

  // --- send half --------------------------------------------------------------
  // Copies as much of `data` as the send buffer has room for; returns how much.
  std::size_t write(std::span<const std::uint8_t> data);
  std::size_t tx_space() const;
  // Written and not yet acknowledged: what the send half holds.
  std::uint64_t tx_held() const { return tx_end_ - tx_acked_; }
  bool has_unsent() const { return tx_sent_ < tx_end_; }
  std::uint64_t unsent() const { return tx_end_ - tx_sent_; }
  // The not yet sent bytes, as at most vec.size() pieces; returns the count.
  std::size_t unsent_vecs(std::span<ngtcp2_vec> vec) const;
  void on_sent(std::size_t n);
  void on_acked(std::uint64_t offset, std::uint64_t len);
  void release_tx();

  // Bytes of buffer memory the stream holds, both halves.
  std::size_t held_capacity() const;

  // Waiters of the two halves.
  Notifier readable;
  Notifier writable;
  // What the peer may send beyond what was read.
  ReceiveWindow rx_window;

  // The peer finished its half (FIN received) / reset it (RESET_STREAM).
  bool rx_fin = false;
  bool rx_reset = false;
  // We stopped reading (STOP_SENDING sent, data discarded).
  bool rx_stopped = false;
  // close_write was called; the FIN went into a packet.
  bool fin_requested = false;
  bool fin_sent = false;
  // Our sending half was reset, by us or on the peer's STOP_SENDING.
  bool tx_reset = false;
  // ngtcp2 closed the stream; no more ngtcp2 calls for it.
  bool closed = false;
  // The user's handle is gone; nobody reads what arrives.
  bool detached = false;
  // Queued in the connection's round-robin send queue.
  bool in_send_queue = false;
  // Waiting in the connection's accept queue.
  bool in_accept_queue = false;

 private:
  // Data is packed into chunks: small ones while a half carries little,
  // pooled full-size ones once it carries bulk.
  static constexpr std::size_t kSmallChunk = 4 * 1024;
  static constexpr std::uint64_t kBulk = 256 * 1024;

  // An empty chunk for `wanted` more bytes after `total` carried so far.
  std::vector<std::uint8_t> new_chunk(std::uint64_t total, std::size_t wanted);

  std::int64_t id_;
  bool remote_;
  std::size_t send_limit_;
  std::shared_ptr<ChunkPool> pool_;

  // Plain vectors: a window's worth is a few hundred chunks at most, and
  // unlike std::deque an empty one allocates nothing.
  std::vector<std::vector<std::uint8_t>> rx_chunks_;
  std::size_t rx_front_consumed_ = 0;
  std::size_t rx_buffered_ = 0;
  std::uint64_t rx_total_ = 0;

  std::vector<std::vector<std::uint8_t>> tx_chunks_;
  std::uint64_t tx_base_ = 0;   // stream offset of tx_chunks_.front()[0]
  std::uint64_t tx_acked_ = 0;  // everything below is acknowledged
  std::uint64_t tx_sent_ = 0;   // everything below was handed to ngtcp2
  std::uint64_t tx_end_ = 0;    // everything below was written by the user
  // The chunk holding tx_sent_ and its stream offset: a send starts there
  // instead of walking past every chunk that waits only for its
  // acknowledgement (a window's worth of them in a bulk transfer).
  std::size_t tx_unsent_chunk_ = 0;
  std::uint64_t tx_unsent_chunk_start_ = 0;
};

}  // namespace p2p::quic
