// A shard file fetched from a seeding node over real "/torrent/1.0"
// exchanges between two swarms on the in-memory network: the downloader
// learns the file's key from the seeder's list, asks for its metadata and
// every piece, and writes and registers the file.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <asio/experimental/awaitable_operators.hpp>

#include "p2p/identity/keypair.h"
#include "p2p/request_response/request_response.h"
#include "scratch_dir.h"
#include "support/run_until_done.h"
#include "tessivar/file_serving.h"
#include "tessivar/shard_download.h"
#include "codec/torrent_codec.h"
#include "unit/p2p_swarm/swarm_fixture.h"

namespace {

namespace fs = std::filesystem;
using swarmtest::next_of;
using torrent::TorrentCodec;
using torrent::TorrentMessage;
using torrent_test::ScratchDir;

using Event = p2p::RequestResponseEvent<torrent::TorrentCodec>;
using Inbound = p2p::InboundRequest<torrent::TorrentMessage, torrent::TorrentMessage>;
using Received = p2p::ResponseReceived<torrent::TorrentMessage>;

struct TorrentNode : swarmtest::CodecNode<torrent::TorrentCodec> {
  TorrentNode(asio::any_io_executor ex, p2p::MemoryNetwork& net) : CodecNode(ex, net, "/torrent/1.0") {}
};

tessivar::ShardNodeState node_in(const fs::path& dir, std::uint32_t shard) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(10 + shard);
  testing::internal::CaptureStdout();
  auto state = tessivar::ShardNodeState::create(p2p::Keypair::from_seed(seed).peer_id(), shard, 8, 32, "m", "c", dir);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(state);
  return std::move(*state);
}

// The seeder's loop: answers every request until it is stopped.
asio::awaitable<void> seed_forever(TorrentNode* node, tessivar::SharedNodeState state) {
  for (;;) {
    auto in = co_await next_of<Inbound>(node->rr_events, std::chrono::hours(1));
    if (!in) co_return;
    co_await tessivar::handle_file_request(state, std::move(in->request), std::move(in->channel));
  }
}

// The downloader's loop: hands every answer to the download handling until
// the shard is registered (pieces are checked and the file finished on tasks
// of their own, so the loop also looks while no answer comes).
asio::awaitable<bool> fetch(TorrentNode* node, tessivar::SharedNodeState state, tessivar::SendTorrentRequest send,
                            std::uint32_t shard) {
  for (;;) {
    {
      auto locked = co_await state->read();
      if (locked->loaded_shards.contains(shard)) co_return true;
    }
    auto got = co_await next_of<Received>(node->rr_events, std::chrono::milliseconds(100));
    if (!got) continue;
    co_await tessivar::handle_torrent_response(state, std::move(got->peer), got->request_id, std::move(got->response),
                                               send);
  }
}

asio::awaitable<void> download(asio::any_io_executor ex, tessivar::SharedNodeState seeder_state,
                               tessivar::SharedNodeState fetcher_state, bool* done) {
  using namespace asio::experimental::awaitable_operators;
  p2p::MemoryNetwork net;
  TorrentNode seeder(ex, net), fetcher(ex, net);
  const auto address = seeder.listen();
  const p2p::PeerId source = seeder.keys.peer_id();
  {
    auto locked = co_await fetcher_state->write();
    EXPECT_TRUE(locked->start_download(5, source).has_value());
  }
  tessivar::SendTorrentRequest send = [&fetcher, address](const p2p::PeerId& to, torrent::TorrentMessage message) {
    return fetcher.rr.send_request(to, std::move(message), std::vector<p2p::Multiaddr>(1, address));
  };
  // As the loop does when the connection to the source is established.
  co_await tessivar::request_pending_metadata(fetcher_state, source, send);
  auto outcome = co_await (fetch(&fetcher, fetcher_state, send, 5) || seed_forever(&seeder, seeder_state));
  *done = outcome.index() == 0 && std::get<0>(outcome);
}

TEST(DownloadExchange, AShardFileTravelsFromSeederToDownloader) {
  ScratchDir seeder_dir, fetcher_dir;
  seeder_dir.write_size("shard-5.gguf", 200'000);  // four pieces, the last one short
  auto seeder = tessivar::share_node_state(node_in(seeder_dir.path(), 0));
  auto fetcher = tessivar::share_node_state(node_in(fetcher_dir.path(), 5));
  bool done = false;
  testing::internal::CaptureStdout();
  testsupport::run_until_done([&](asio::any_io_executor ex) { return download(ex, seeder, fetcher, &done); });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(done) << out;
  const fs::path target = fetcher_dir.path() / "shard-5.gguf";
  std::ifstream in(target, std::ios::binary);
  const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, ScratchDir::pattern_bytes(200'000));
  EXPECT_NE(out.find("[TORRENT] \u2713\u2713\u2713 Download complete: " + target.string()), std::string::npos);
}

}  // namespace
