/*
 * Tests ShardNodeState, the state of one node holding a shard. They cover its creation, which
 * builds an announcement and discovery info and scans a directory for files to seed. They also
 * cover loading shard files by id from that directory, querying which shards are loaded, and
 * recording listen addresses. Every test builds a fresh state in its own ScratchDir through
 * make_state. Tests capture stdout with gtest's internal capture so the printed text can be
 * compared exactly. A query succeeds only after a load, because it reads the registry that loading
 * fills.
 */
#include "tessivar/shard_node_state.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "p2p/identity/keypair.h"
#include "scratch_dir.h"
#include "torrent/hash.h"

namespace {

namespace fs = std::filesystem;
using tessivar::ShardNodeState;
using torrent_test::ScratchDir;

// A fixed seed gives the same peer id on every call, so expected output can embed
// test_peer().to_string().
p2p::PeerId test_peer() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  return p2p::Keypair::from_seed(seed).peer_id();
}

// Builds shard 1 of 4 for model "llama" in cluster "cluster-a", capturing what create prints so
// callers can check the scan report through out.
ShardNodeState make_state(const fs::path& dir, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  auto state = ShardNodeState::create(test_peer(), 1, 4, 32, "llama", "cluster-a", dir);
  const std::string printed = testing::internal::GetCapturedStdout();
  if (out) *out = printed;
  EXPECT_TRUE(state);
  return std::move(*state);
}

TEST(ShardNodeState, CreateBuildsTheAnnouncementAndRunsTheScan) {
  ScratchDir dir;
  dir.write_size("shard-0.gguf", 10);
  dir.write_size("extra.gguf", 20);
  std::string printed;
  const auto state = make_state(dir.path(), &printed);
  EXPECT_EQ(state.announcement.peer_id, test_peer().to_string());
  EXPECT_EQ(state.announcement.shard_id, 1u);
  EXPECT_EQ(state.announcement.total_shards, 4u);
  EXPECT_EQ(state.announcement.model_name, "llama");
  // The announced address stays empty until a listen address is recorded, as the last test shows.
  EXPECT_EQ(state.announcement.multiaddr, "");
  EXPECT_EQ(state.discovery.cluster_name(), "cluster-a");
  EXPECT_EQ(state.discovery.expected_shards(), 4u);
  EXPECT_EQ(state.shard_id, 1u);
  EXPECT_EQ(state.torrent_files.size(), 2u);
  // Files are keyed by the info hash of name and size, so the 20-byte extra.gguf is found under
  // the hash of ("extra.gguf", 20).
  EXPECT_TRUE(state.torrent_files.contains(*torrent::info_hash("extra.gguf", 20)));
  EXPECT_TRUE(state.loaded_shards.empty());
  EXPECT_TRUE(state.listen_addrs.empty());
  EXPECT_EQ(state.total_requests + state.completed_requests + state.active_requests, 0u);
  EXPECT_FALSE(state.reannounce_pending);
  EXPECT_NE(printed.find("[TORRENT]   Total files available for seeding: 2\n"), std::string::npos);
}

TEST(ShardNodeState, ACountOfNoShardsIsRefused) {
  ScratchDir dir;
  // A total of zero shards makes create return an empty result instead of a state.
  EXPECT_FALSE(ShardNodeState::create(test_peer(), 0, 0, 32, "m", "c", dir.path()));
}

TEST(ShardNodeState, LoadShardFilePrintsTheSizeAndRegisters) {
  struct Case {
    std::uint64_t size;
    std::string size_line;
  };
  // A size of 0 prints no size line. A size of 1048576 prints in MB, and 1073741824 prints in GB
  // with the MB figure added: 1073741824 / 1048576 = 1024.00.
  const Case cases[] = {
      {0, ""},
      {1048576, "[TENSOR_LOAD]   File size: 1.00 MB\n"},
      {1073741824, "[TENSOR_LOAD]   File size: 1.00 GB (1024.00 MB)\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path path = dir.path() / "shard-2.gguf";
    // Creates the file empty, then resizes it to the case's size without writing data.
    fs::resize_file(dir.write_size("shard-2.gguf", 0), c.size);  // sparse: nothing is read
    auto state = make_state(dir.path());
    const std::string peer = test_peer().to_string();
    testing::internal::CaptureStdout();
    auto loaded = state.load_shard_file(2);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, path);
    std::string bar;
    // The progress bar is always twenty full-block characters at 100%.
    for (int i = 0; i < 20; ++i) bar += "\u2588";
    const std::string expected =
        "[TENSOR_LOAD] \U0001f4e6 Loading tensor file for shard 2 (next in queue for parallel inference)...\n"
        "[TENSOR_LOAD]   Local Peer ID: " +
        peer + " | Shard ID: 2 | Path: " + path.string() + "\n" + c.size_line +
        "[TENSOR_LOAD]   Status: Reading tensor file metadata...\n"
        "[TENSOR_LOAD]   Progress: [" +
        bar +
        "] 100%\n"
        "[TENSOR_LOAD]   \u2713 Tensor file loaded successfully for shard 2\n"
        "[TENSOR_LOAD]   Local Peer ID: " +
        peer + " | Shard ID: 2 | Ready for parallel inference\n";
    EXPECT_EQ(printed, expected) << c.size;
    EXPECT_EQ(state.loaded_shards.at(2), path);
  }
}

TEST(ShardNodeState, LoadedShardsStayRegisteredAndMissingOnesFail) {
  ScratchDir dir;
  dir.write_size("shard-3.gguf", 5);
  auto state = make_state(dir.path());
  const std::string peer = test_peer().to_string();
  const fs::path path = dir.path() / "shard-3.gguf";

  testing::internal::CaptureStdout();
  // A missing shard prints nothing and returns an error naming the path built from the directory
  // and the id, here shard-9.gguf.
  auto missing = state.load_shard_file(9);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Shard file not found: " + (dir.path() / "shard-9.gguf").string());

  testing::internal::CaptureStdout();
  // The query fails even though shard-3.gguf exists on disk, because it looks only at shards
  // already loaded.
  EXPECT_FALSE(state.query_completed_tensor_file(3));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TORRENT_QUERY] \u26a0\ufe0f  Querying completed tensor files for shard 3...\n"
            "[TORRENT_QUERY]   Local Peer ID: " +
                peer +
                " | Shard ID: 3\n"
                "[TORRENT_QUERY]   \u2717 No completed tensor file found for shard 3\n"
                "[TORRENT_QUERY]   Status: Shard not yet downloaded or loaded\n");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(state.load_shard_file(3));
  testing::internal::GetCapturedStdout();
  // The file is deleted after loading, so the next load can succeed only from the registry and
  // must print the "already loaded" block.
  fs::remove(path);

  testing::internal::CaptureStdout();
  auto again = state.load_shard_file(3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TENSOR_LOAD] \u2713 Shard 3 already loaded from: " + path.string() +
                "\n"
                "[TENSOR_LOAD]   Local Peer ID: " +
                peer + " | Shard ID: 3 | Path: " + path.string() +
                "\n"
                "[TENSOR_LOAD]   Status: Ready for parallel inference processing\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, path);

  testing::internal::CaptureStdout();
  // Now that shard 3 is registered, the query finds it without the file on disk.
  auto found = state.query_completed_tensor_file(3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TORRENT_QUERY] \u2713 Querying completed tensor files for shard 3...\n"
            "[TORRENT_QUERY]   Local Peer ID: " +
                peer +
                " | Shard ID: 3\n"
                "[TORRENT_QUERY]   \u2713 Found completed tensor file: " +
                path.string() +
                "\n"
                "[TORRENT_QUERY]   Status: Ready for parallel inference processing\n");
  EXPECT_EQ(found, path);
}

TEST(ShardNodeState, TheFirstListenAddressIsTheAnnouncedOne) {
  ScratchDir dir;
  auto state = make_state(dir.path());
  const auto a = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1");
  const auto b = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4002/quic-v1");
  state.update_listen_addr(a);
  state.update_listen_addr(b);
  // Adding a again leaves the list unchanged, and the announcement keeps the first address
  // recorded.
  state.update_listen_addr(a);
  EXPECT_EQ(state.listen_addrs, (std::vector<p2p::Multiaddr>{a, b}));
  EXPECT_EQ(state.announcement.multiaddr, a.to_string());
}

}  // namespace
