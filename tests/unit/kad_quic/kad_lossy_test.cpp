// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Kademlia between two nodes whose only link is a poor one: a relay on
// loopback loses, duplicates, reorders and delays datagrams both ways.

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>

#include "p2p/quic/address.h"
#include "support/lossy_relay.h"
#include "support/quic_dht_node.h"
#include "support/bytes.h"

namespace {

using namespace std::chrono_literals;
using namespace p2p::kad;
using testsupport::QuicDhtNode;

using testsupport::bytes;

class Events {
 public:
  void add(const KadEvent& e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    }
    changed_.notify_all();
  }
  template <class T>
  std::optional<T> wait_for(std::chrono::seconds bound = 120s) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    changed_.wait_for(lock, bound, [&] {
      for (const auto& e : events_)
        if (const auto* t = std::get_if<T>(&e)) found = *t;
      return found.has_value();
    });
    return found;
  }
  std::vector<GetRecordFound> found() {
    std::lock_guard lock(mutex_);
    std::vector<GetRecordFound> out;
    for (const auto& e : events_)
      if (const auto* t = std::get_if<GetRecordFound>(&e)) out.push_back(*t);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KadEvent> events_;
};

TEST(KadLossyLink, PutAndGetCrossAPoorLink) {
  asio::thread_pool pool(2);
  Events a_events, b_events;
  testsupport::QuicDhtNodeConfig config;
  auto a = std::make_unique<QuicDhtNode>(pool.get_executor(), config, [&](const KadEvent& e) { a_events.add(e); });
  auto b = std::make_unique<QuicDhtNode>(pool.get_executor(), config, [&](const KadEvent& e) { b_events.add(e); });
  ASSERT_TRUE(a->listen());
  auto b_address = b->listen();
  ASSERT_TRUE(b_address);

  // A record only b holds: put while b knows no peer, so it stays local.
  const auto b_key = bytes("/lossy/only-at-b");
  ASSERT_TRUE(b->kad().put_record(Record{b_key, bytes("held by b"), {}}));
  ASSERT_TRUE(b_events.wait_for<PutRecordFinished>());
  ASSERT_TRUE(b->kad().local_record(b_key));

  testsupport::LossyUdpRelay relay(*p2p::quic_endpoint(*b_address), {0.05, 0.01, 0.10, 20ms, 5ms, 7});
  const auto via_relay =
      p2p::Multiaddr::parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", relay.port()))->with_peer_id(b->peer_id());
  ASSERT_TRUE(a->swarm().dial(via_relay));
  auto boot = a_events.wait_for<BootstrapFinished>();
  ASSERT_TRUE(boot);
  EXPECT_FALSE(boot->error);

  // a's lookup has to ask b across the link.
  a->kad().get_record(b_key);
  auto got = a_events.wait_for<GetRecordFinished>();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->error);
  const auto found = a_events.found();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().record.value, bytes("held by b"));
  EXPECT_EQ(found.front().peer, std::optional(b->peer_id()));

  // a's put lands at b across the link.
  const auto a_key = bytes("/lossy/put-by-a");
  ASSERT_TRUE(a->kad().put_record(Record{a_key, bytes("from a"), {}}));
  auto put = a_events.wait_for<PutRecordFinished>();
  ASSERT_TRUE(put);
  EXPECT_FALSE(put->error);
  EXPECT_GE(put->stored_at, 1u);
  auto at_b = b->kad().local_record(a_key);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->value, bytes("from a"));
  EXPECT_GT(relay.counts().forwarded, 0u);

  pool.stop();
  pool.join();
}

}  // namespace
