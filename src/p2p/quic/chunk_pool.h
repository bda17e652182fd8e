#pragma once

// Spare stream buffer chunks of one endpoint, kept for reuse. A bulk transfer
// frees a chunk for every one it fills; handing those back instead of to the
// allocator saves a fresh allocation, and the page faults of touching new
// memory, for every 64 KiB moved. Touched only on the endpoint's strand.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace p2p::quic {

class ChunkPool {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;
  // Spares kept at most; beyond that chunks go back to the allocator.
  static constexpr std::size_t kMaxSpare = 64;

  // An empty chunk with capacity kChunk.
  std::vector<std::uint8_t> take() {
    if (spare_.empty()) {
      std::vector<std::uint8_t> chunk;
      chunk.reserve(kChunk);
      return chunk;
    }
    auto chunk = std::move(spare_.back());
    spare_.pop_back();
    return chunk;
  }

  void give(std::vector<std::uint8_t>&& chunk) {
    if (chunk.capacity() != kChunk || spare_.size() == kMaxSpare) return;
    chunk.clear();
    spare_.push_back(std::move(chunk));
  }

 private:
  std::vector<std::vector<std::uint8_t>> spare_;
};

}  // namespace p2p::quic
