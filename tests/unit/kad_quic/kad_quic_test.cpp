// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>

#include "discovery/dht_keys.h"
#include "support/quic_dht_node.h"
#include "support/bytes.h"

namespace {

using namespace std::chrono_literals;
using namespace p2p::kad;
using testsupport::QuicDhtNode;

using testsupport::bytes;

// Kademlia events per node, and a wait for a condition on them.
class Recorder {
 public:
  explicit Recorder(std::size_t nodes) : events_(nodes) {}

  void add(std::size_t node, const KadEvent& event) {
    {
      std::lock_guard lock(mutex_);
      events_[node].push_back(event);
    }
    changed_.notify_all();
  }

  template <class T>
  std::vector<T> of(std::size_t node) {
    std::lock_guard lock(mutex_);
    return of_locked<T>(node);
  }

  // Waits until every node has at least `count` events of kind T.
  template <class T>
  bool wait_all(std::size_t count, std::size_t first = 0, std::chrono::seconds bound = 180s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      for (std::size_t i = first; i < events_.size(); ++i)
        if (of_locked<T>(i).size() < count) return false;
      return true;
    });
  }

  template <class T>
  bool wait_one(std::size_t node, std::chrono::seconds bound = 180s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return !of_locked<T>(node).empty(); });
  }

 private:
  template <class T>
  std::vector<T> of_locked(std::size_t node) const {
    std::vector<T> out;
    for (const auto& e : events_[node])
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<KadEvent>> events_;
};

// Nodes on one thread pool, the way a program's runtime runs them. The pool
// stops before the nodes go, so no handler runs into a node being destroyed.
struct Cluster {
  Cluster(std::size_t n, const testsupport::QuicDhtNodeConfig& config) : recorder(n) {
    for (std::size_t i = 0; i < n; ++i) {
      nodes.push_back(std::make_unique<QuicDhtNode>(pool.get_executor(), config,
                                                    [this, i](const KadEvent& e) { recorder.add(i, e); }));
      auto address = nodes.back()->listen();
      EXPECT_TRUE(address);
      addresses.push_back(address.value_or(p2p::Multiaddr{}));
    }
  }
  ~Cluster() {
    pool.stop();
    pool.join();
    nodes.clear();
  }

  asio::thread_pool pool{4};
  Recorder recorder;
  std::vector<std::unique_ptr<QuicDhtNode>> nodes;
  std::vector<p2p::Multiaddr> addresses;
};

std::vector<std::uint8_t> key_of(std::size_t node) {
  return bytes(corvane::shard_key("kad-quic", static_cast<std::uint32_t>(node)));
}
std::vector<std::uint8_t> value_of(std::size_t node) {
  return bytes(fmt::format(R"({{"shard_id":{},"peer":"node {}"}})", node, node));
}

// Twenty nodes over real QUIC on loopback. A few join through the first node
// one after another, the rest all at once through one of those few; every
// node then stores a record under its shard key, and every other node finds
// each record, all lookups running at once.
//
// With twenty nodes the default k of 20 would store every record at every
// node and each lookup would end at its own copy; a k of 5 keeps records at
// a few nodes and buckets small, so most lookups cross the network, some in
// several hops.
TEST(KadQuic, TwentyNodesFindEveryRecord) {
  constexpr std::size_t kNodes = 20;
  constexpr std::size_t kEntryNodes = 4;
  constexpr std::size_t kReplication = 5;
  testsupport::QuicDhtNodeConfig config;
  config.kad.replication_factor = kReplication;
  Cluster cluster(kNodes, config);
  auto& nodes = cluster.nodes;
  auto& recorder = cluster.recorder;
  ASSERT_FALSE(HasFailure());

  for (std::size_t i = 1; i < kEntryNodes; ++i) {
    ASSERT_TRUE(nodes[i]->swarm().dial(cluster.addresses[0]));
    ASSERT_TRUE(recorder.wait_one<BootstrapFinished>(i)) << "node " << i;
  }
  for (std::size_t i = kEntryNodes; i < kNodes; ++i) {
    ASSERT_TRUE(nodes[i]->swarm().dial(cluster.addresses[i % kEntryNodes]));
  }
  ASSERT_TRUE(recorder.wait_all<BootstrapFinished>(1, 1));
  for (std::size_t i = 1; i < kNodes; ++i) {
    const auto finished = recorder.of<BootstrapFinished>(i).front();
    EXPECT_FALSE(finished.error) << "node " << i;
    EXPECT_GT(finished.routing_table_size, 0u) << "node " << i;
  }

  for (std::size_t i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(nodes[i]->kad().put_record(Record{key_of(i), value_of(i), {}}));
  }
  ASSERT_TRUE(recorder.wait_all<PutRecordFinished>(1));
  for (std::size_t i = 0; i < kNodes; ++i) {
    const auto put = recorder.of<PutRecordFinished>(i).front();
    EXPECT_FALSE(put.error) << "node " << i;
    EXPECT_GE(put.stored_at, 1u) << "node " << i;
    EXPECT_LE(put.stored_at, kReplication) << "node " << i;
    EXPECT_EQ(put.key, key_of(i));
  }

  for (std::size_t i = 0; i < kNodes; ++i)
    for (std::size_t j = 0; j < kNodes; ++j)
      if (i != j) nodes[i]->kad().get_record(key_of(j));
  ASSERT_TRUE(recorder.wait_all<GetRecordFinished>(kNodes - 1));
  std::size_t from_peers = 0;
  for (std::size_t i = 0; i < kNodes; ++i) {
    for (const auto& finished : recorder.of<GetRecordFinished>(i)) EXPECT_FALSE(finished.error) << "node " << i;
    const auto found = recorder.of<GetRecordFound>(i);
    for (std::size_t j = 0; j < kNodes; ++j) {
      if (i == j) continue;
      const auto hit = std::find_if(found.begin(), found.end(), [&](const GetRecordFound& f) {
        return f.record.key == key_of(j);
      });
      ASSERT_NE(hit, found.end()) << "node " << i << " looking for " << j;
      EXPECT_EQ(hit->record.value, value_of(j)) << "node " << i << " looking for " << j;
      // Found at a peer (unless the record reached us as one of the k closest).
      if (hit->peer) {
        ++from_peers;
        EXPECT_GE(hit->stats.hops, 1u);
      }
    }
  }
  // Each record has at most k copies besides its owner's, so at most that
  // many lookups per record could end at their own copy.
  EXPECT_GE(from_peers, kNodes * (kNodes - 1) - kNodes * kReplication);
}

}  // namespace
