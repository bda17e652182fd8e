// A stream's buffers with pooled chunks: received bytes come out as they went
// in whatever the piece sizes, chunks return to the pool only once nothing
// points into them any more, and a stream with nothing in flight holds no
// buffer at all.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "p2p/quic/stream_state.h"

namespace {

using p2p::quic::ChunkPool;
using p2p::quic::StreamState;
using p2p::quic::Strand;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return v;
}

struct StreamFixture {
  asio::io_context io;
  Strand strand{asio::make_strand(io.get_executor())};
  std::shared_ptr<ChunkPool> pool = std::make_shared<ChunkPool>();
  StreamState s{0, false, strand, 4 * 1024 * 1024, pool, 512 * 1024};
};

struct RxCase {
  std::string name;
  std::size_t piece;  // bytes per received piece
  std::size_t total;
  std::size_t read;   // reader's buffer size
};

TEST(StreamState, ReceivedBytesComeOutUnchanged) {
  const std::vector<RxCase> cases = {
      {"small messages, small reads", 100, 10'000, 64},
      {"packet-sized pieces past the bulk threshold", 1400, 1'000'000, 256 * 1024},
      {"pieces larger than a chunk", 100'000, 1'000'000, 4096},
      {"one byte at a time", 1, 5000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    const auto in = bytes(c.total, 3);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(c.read);
    for (std::size_t off = 0; off < in.size(); off += c.piece) {
      const std::size_t n = std::min(c.piece, in.size() - off);
      f.s.push_rx({in.data() + off, n});
      // The reader keeps up with every other piece only, so data piles up.
      if ((off / c.piece) % 2 == 1) {
        const std::size_t got = f.s.read(buf);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
      }
    }
    while (f.s.rx_buffered() > 0) {
      const std::size_t got = f.s.read(buf);
      ASSERT_GT(got, 0u);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    }
    EXPECT_EQ(out, in);
  }
}

// What ngtcp2 was handed must stay put until acknowledged, even while
// acknowledged chunks are recycled for new writes.
TEST(StreamState, UnacknowledgedBytesSurviveChunkReuse) {
  StreamFixture f;
  const std::size_t chunk = ChunkPool::kChunk;
  const auto first = bytes(3 * chunk, 1);
  ASSERT_EQ(f.s.write(first), first.size());
  ngtcp2_vec vec[16];
  const std::size_t n = f.s.unsent_vecs(vec);
  std::vector<ngtcp2_vec> handed(vec, vec + n);
  f.s.on_sent(first.size());

  // The first chunk and half the second are acknowledged; the first goes back
  // to the pool and is taken again by the next write.
  f.s.on_acked(0, chunk + chunk / 2);
  const auto second = bytes(2 * chunk, 9);
  ASSERT_EQ(f.s.write(second), second.size());

  std::vector<std::uint8_t> still_handed;
  std::size_t offset = 0;
  for (const auto& v : handed) {
    for (std::size_t i = 0; i < v.len; ++i, ++offset) {
      if (offset >= chunk + chunk / 2) still_handed.push_back(v.base[i]);
    }
  }
  EXPECT_EQ(still_handed, std::vector<std::uint8_t>(first.begin() + chunk + chunk / 2, first.end()));

  // The newly written bytes are offered next, unchanged.
  const std::size_t m = f.s.unsent_vecs(vec);
  std::vector<std::uint8_t> unsent;
  for (std::size_t i = 0; i < m; ++i) unsent.insert(unsent.end(), vec[i].base, vec[i].base + vec[i].len);
  EXPECT_EQ(unsent, second);
}

// A stream whose bytes were all read or acknowledged holds no buffer memory:
// a connection keeps some streams (ping) open for as long as it lives.
struct IdleCase {
  std::string name;
  std::vector<std::size_t> writes;   // written, sent and acknowledged in turn
  std::vector<std::size_t> received;  // received and read out in turn
};

TEST(StreamState, StreamWithNothingInFlightHoldsNoBuffers) {
  const std::vector<IdleCase> cases = {
      {"one small message each way", {32}, {32}},
      {"a few protocol lines", {20, 17, 5, 300}, {20, 17, 5, 300}},
      {"bulk each way", {1'000'000, 3 * ChunkPool::kChunk}, {1'000'000}},
      {"a small message after bulk", {1'000'000, 8}, {1'000'000, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    std::uint64_t offset = 0;
    for (const std::size_t n : c.writes) {
      const auto data = bytes(n, 5);
      ASSERT_EQ(f.s.write(data), n);
      f.s.on_sent(n);
      f.s.on_acked(offset, n);
      offset += n;
    }
    for (const std::size_t n : c.received) {
      f.s.push_rx(bytes(n, 6));
      std::vector<std::uint8_t> out(n);
      ASSERT_EQ(f.s.read(out), n);
    }
    EXPECT_EQ(f.s.held_capacity(), 0u);
  }
}

TEST(StreamState, SmallMessagesTakeSmallChunksAndStayUntilAcknowledged) {
  StreamFixture f;
  const auto message = bytes(40, 2);
  ASSERT_EQ(f.s.write(message), message.size());
  EXPECT_GT(f.s.held_capacity(), 0u);
  EXPECT_LT(f.s.held_capacity(), ChunkPool::kChunk / 4);

  // Sent and half acknowledged: ngtcp2 may still retransmit the rest.
  ngtcp2_vec vec[16];
  ASSERT_EQ(f.s.unsent_vecs(vec), 1u);
  const auto* handed = vec[0].base;
  f.s.on_sent(message.size());
  f.s.on_acked(0, 20);
  EXPECT_GT(f.s.held_capacity(), 0u);
  EXPECT_TRUE(std::equal(message.begin() + 20, message.end(), handed + 20));

  // Once all of it is acknowledged the chunk goes, and the next message is
  // offered from a fresh one, unchanged.
  f.s.on_acked(20, 20);
  EXPECT_EQ(f.s.held_capacity(), 0u);
  const auto next = bytes(25, 8);
  ASSERT_EQ(f.s.write(next), next.size());
  ASSERT_EQ(f.s.unsent_vecs(vec), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(vec[0].base, vec[0].base + vec[0].len), next);
  f.s.on_sent(next.size());
  f.s.on_acked(40, 25);
  EXPECT_EQ(f.s.held_capacity(), 0u);
}

TEST(ChunkPool, ReusesFullSizeChunksOnly) {
  ChunkPool pool;
  auto c = pool.take();
  ASSERT_EQ(c.capacity(), ChunkPool::kChunk);
  c.push_back(1);
  const auto* kept = c.data();
  pool.give(std::move(c));
  std::vector<std::uint8_t> odd;
  odd.reserve(100);
  pool.give(std::move(odd));

  auto again = pool.take();
  EXPECT_EQ(again.data(), kept);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool.take().capacity(), ChunkPool::kChunk);
}

}  // namespace
