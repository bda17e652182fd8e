/*
 * Buffers one stream's bytes in both directions as lists of fixed-capacity chunks: small ones
 * until a half has carried kBulk bytes, full-size pooled ones after that, with drained chunks
 * handed back to the pool. On the receive side, push_rx appends and read copies out from the
 * front. On the send side, write advances tx_end_, on_sent advances tx_sent_ as ngtcp2 takes data
 * from unsent_vecs, and on_acked advances tx_acked_ and frees chunks that are fully sent and
 * acknowledged.
 */
#include "p2p/quic/stream_state.h"

#include <asio/strand.hpp>

#include <algorithm>
#include <cstring>

namespace p2p::quic {

StreamState::StreamState(std::int64_t id, bool remote, const Strand& strand, std::size_t send_limit,
                         std::shared_ptr<ChunkPool> pool, std::uint64_t receive_window)
    : readable(strand),
      writable(strand),
      rx_window(receive_window),
      id_(id),
      remote_(remote),
      send_limit_(send_limit),
      pool_(std::move(pool)) {}

std::vector<std::uint8_t> StreamState::new_chunk(std::uint64_t total, std::size_t wanted) {
  // A pooled full-size chunk once the half has carried 256 KiB or at least a chunk's worth is
  // waiting. Otherwise a fresh vector is reserved for at least max(4 KiB, wanted): 100 bytes on a
  // new stream get 4 KiB, and 10 KiB get 10 KiB.
  if (total >= kBulk || wanted >= ChunkPool::kChunk) return pool_->take();
  std::vector<std::uint8_t> chunk;
  chunk.reserve(std::max(kSmallChunk, wanted));
  return chunk;
}

void StreamState::push_rx(std::span<const std::uint8_t> data) {
  rx_buffered_ += data.size();
  rx_total_ += data.size();
  while (!data.empty()) {
    // A new chunk is started only when the last one is full, so small pushes pack into the same
    // chunk.
    if (rx_chunks_.empty() || rx_chunks_.back().size() == rx_chunks_.back().capacity()) {
      rx_chunks_.push_back(new_chunk(rx_total_, data.size()));
    }
    auto& back = rx_chunks_.back();
    const std::size_t n = std::min(data.size(), back.capacity() - back.size());
    back.insert(back.end(), data.begin(), data.begin() + n);
    data = data.subspan(n);
  }
}

std::size_t StreamState::read(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && !rx_chunks_.empty()) {
    auto& front = rx_chunks_.front();
    // rx_front_consumed_ is how far reading has got into the front chunk; that chunk is released
    // only once it has been read to its end.
    const std::size_t n = std::min(out.size() - copied, front.size() - rx_front_consumed_);
    std::memcpy(out.data() + copied, front.data() + rx_front_consumed_, n);
    copied += n;
    rx_front_consumed_ += n;
    if (rx_front_consumed_ == front.size()) {
      pool_->give(std::move(front));
      rx_chunks_.erase(rx_chunks_.begin());
      rx_front_consumed_ = 0;
    }
  }
  rx_buffered_ -= copied;
  return copied;
}

std::size_t StreamState::discard_rx() {
  const std::size_t n = rx_buffered_;
  for (auto& chunk : rx_chunks_) pool_->give(std::move(chunk));
  rx_chunks_.clear();
  rx_front_consumed_ = 0;
  rx_buffered_ = 0;
  return n;
}

std::size_t StreamState::tx_space() const {
  const std::uint64_t held = tx_end_ - tx_acked_;
  return held >= send_limit_ ? 0 : static_cast<std::size_t>(send_limit_ - held);
}

std::size_t StreamState::write(std::span<const std::uint8_t> data) {
  // Capped at the free send space, so a full buffer copies nothing and returns 0.
  std::size_t remaining = std::min(data.size(), tx_space());
  std::size_t copied = 0;
  while (remaining > 0) {
    if (tx_chunks_.empty() || tx_chunks_.back().size() == tx_chunks_.back().capacity()) {
      tx_chunks_.push_back(new_chunk(tx_end_ + copied, remaining));
    }
    auto& back = tx_chunks_.back();
    const std::size_t n = std::min(remaining, back.capacity() - back.size());
    // Within capacity: no reallocation, so bytes already handed out stay put.
    back.insert(back.end(), data.begin() + copied, data.begin() + copied + n);
    copied += n;
    remaining -= n;
  }
  tx_end_ += copied;
  return copied;
}

std::size_t StreamState::unsent_vecs(std::span<ngtcp2_vec> vec) const {
  std::size_t count = 0;
  std::uint64_t chunk_start = tx_unsent_chunk_start_;
  for (std::size_t i = tx_unsent_chunk_; i < tx_chunks_.size(); ++i) {
    const auto& chunk = tx_chunks_[i];
    if (count == vec.size()) break;
    const std::uint64_t chunk_end = chunk_start + chunk.size();
    if (chunk_end > tx_sent_) {
      // The chunk holding tx_sent_ is entered partway: with chunk_start 4096 and tx_sent_ 5000,
      // skip is 904.
      const std::size_t skip = tx_sent_ > chunk_start ? static_cast<std::size_t>(tx_sent_ - chunk_start) : 0;
      vec[count].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
      vec[count].len = chunk.size() - skip;
      ++count;
    }
    chunk_start = chunk_end;
  }
  return count;
}

void StreamState::on_sent(std::size_t n) {
  tx_sent_ += n;
  // Only the last chunk still grows: it stays the start even when sent out.
  while (tx_unsent_chunk_ + 1 < tx_chunks_.size() &&
         tx_unsent_chunk_start_ + tx_chunks_[tx_unsent_chunk_].size() <= tx_sent_) {
    tx_unsent_chunk_start_ += tx_chunks_[tx_unsent_chunk_].size();
    ++tx_unsent_chunk_;
  }
}

void StreamState::on_acked(std::uint64_t offset, std::uint64_t len) {
  tx_acked_ = std::max(tx_acked_, offset + len);
  // Partly acknowledged chunks stay whole until their last byte is. A chunk
  // with room left goes too once everything in it is acknowledged: the next
  // write starts a new one.
  std::size_t done = 0;
  for (const auto& chunk : tx_chunks_) {
    const std::uint64_t end = tx_base_ + chunk.size();
    // Stops at the first chunk that is not both sent and acknowledged in full, so the freed chunks
    // are always a prefix.
    if (end > tx_acked_ || end > tx_sent_) break;
    tx_base_ = end;
    ++done;
  }
  // Acknowledged in full: ngtcp2 no longer points into them.
  for (std::size_t i = 0; i < done; ++i) pool_->give(std::move(tx_chunks_[i]));
  tx_chunks_.erase(tx_chunks_.begin(), tx_chunks_.begin() + static_cast<std::ptrdiff_t>(done));
  // The unsent position can fall among the dropped chunks only when it was on the last chunk and
  // that chunk was fully sent. In that case the list is now empty and the position restarts at
  // index 0 and offset tx_base_.
  if (tx_unsent_chunk_ >= done) {
    tx_unsent_chunk_ -= done;
  } else {
    // Everything up to the end of the dropped chunks was sent.
    tx_unsent_chunk_ = 0;
    tx_unsent_chunk_start_ = tx_base_;
  }
}

std::size_t StreamState::held_capacity() const {
  std::size_t held = 0;
  for (const auto& chunk : rx_chunks_) held += chunk.capacity();
  for (const auto& chunk : tx_chunks_) held += chunk.capacity();
  return held;
}

void StreamState::release_tx() {
  tx_chunks_.clear();
  // Drops all send data at once and counts everything written as sent and acknowledged, so
  // tx_space returns to send_limit_ and has_unsent becomes false.
  tx_base_ = tx_acked_ = tx_sent_ = tx_end_;
  tx_unsent_chunk_ = 0;
  tx_unsent_chunk_start_ = tx_base_;
}

}  // namespace p2p::quic
