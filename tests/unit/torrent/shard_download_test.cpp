#include "tessivar/shard_download.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "p2p/identity/keypair.h"
#include "scratch_dir.h"
#include "support/run_async.h"
#include "torrent/hash.h"

namespace {

namespace fs = std::filesystem;
using tessivar::ShardNodeState;
using torrent::TorrentMessage;
using torrent::TorrentMetadata;
using torrent_test::ScratchDir;

p2p::PeerId peer(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return p2p::Keypair::from_seed(seed).peer_id();
}

ShardNodeState node_in(const fs::path& dir) {
  testing::internal::CaptureStdout();
  auto state = ShardNodeState::create(peer(1), 0, 4, 32, "m", "c", dir);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(state);
  return std::move(*state);
}

std::string name_hash(std::string_view name) {
  return torrent::to_lower_hex(*torrent::sha256(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
}

// Requests the handlers send, in order.
struct Outbox {
  std::vector<std::pair<p2p::PeerId, torrent::TorrentMessage>> sent;
  tessivar::SendTorrentRequest sender() {
    return [this](const p2p::PeerId& to, torrent::TorrentMessage m) { sent.emplace_back(to, std::move(m)); };
  }
};

// A file cut into pieces of `piece` bytes (tiny pieces keep the tests small;
// the handlers take the metadata's word for the cut).
struct Sample {
  std::vector<std::uint8_t> content;
  std::vector<std::vector<std::uint8_t>> pieces;
  torrent::TorrentMetadata metadata;
};

Sample sample(std::string info_hash, std::size_t pieces, std::size_t piece = 3) {
  Sample s;
  s.content = ScratchDir::pattern_bytes(pieces * piece);
  for (std::size_t i = 0; i < pieces; ++i) {
    s.pieces.emplace_back(s.content.begin() + static_cast<long>(i * piece),
                          s.content.begin() + static_cast<long>((i + 1) * piece));
    s.metadata.pieces.push_back(*torrent::piece_hash(s.pieces.back()));
  }
  s.metadata.info_hash = std::move(info_hash);
  s.metadata.filename = "shard-3.gguf";
  s.metadata.file_size = s.content.size();
  s.metadata.piece_size = torrent::TORRENT_PIECE_SIZE;
  return s;
}

struct Printed {
  std::string out;
  std::string err;
};

template <class F>
Printed printed(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  return {testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ShardDownload, StartingTwiceKeepsTheFirstDownload) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  std::string first;
  const auto shown = printed([&] { first = *state.start_download(3, peer(2)); });
  EXPECT_EQ(first, name_hash("shard-3.gguf"));
  EXPECT_EQ(shown.out, fmt::format("[TORRENT] \U0001f4e5 Started download for shard 3 (info_hash: {})\n"
                                   "[TORRENT]   Target: {}\n"
                                   "[TORRENT]   Status: Requesting metadata from peer...\n",
                                   first.substr(0, 16), (dir.path() / "shard-3.gguf").string()));
  std::string second;
  EXPECT_EQ(printed([&] { second = *state.start_download(3, peer(9)); }).out, "");
  EXPECT_EQ(second, first);
  ASSERT_EQ(state.active_downloads.size(), 1u);
  EXPECT_EQ(state.active_downloads.at(first).source_peer, peer(2));
  EXPECT_FALSE(state.active_downloads.at(first).key_known);
}

TEST(ShardDownload, ASeededFileGivesItsOwnKey) {
  ScratchDir dir;
  dir.write_size("shard-2.gguf", 10);
  auto state = node_in(dir.path());
  fs::remove(dir.path() / "shard-2.gguf");
  std::string key;
  printed([&] { key = *state.start_download(2, peer(2)); });
  EXPECT_EQ(key, *torrent::info_hash("shard-2.gguf", 10));
  EXPECT_TRUE(state.active_downloads.at(key).key_known);
}

// The state behind the lock, for a test that runs nothing else meanwhile.
asio::awaitable<ShardNodeState*> unlocked(tessivar::SharedNodeState shared) {
  auto locked = co_await shared->write();
  co_return &*locked;
}

TEST(ShardDownload, OneRequestPerConnectionToTheSource) {
  ScratchDir dir;
  dir.write_size("shard-2.gguf", 10);
  auto shared = tessivar::share_node_state(node_in(dir.path()));
  std::string known;
  {
    auto* state = testsupport::run_async([&](asio::any_io_executor) { return unlocked(shared); });
    fs::remove(dir.path() / "shard-2.gguf");
    printed([&] {
      known = *state->start_download(2, peer(2));
      (void)state->start_download(3, peer(2));
    });
  }
  Outbox outbox;
  const tessivar::SendTorrentRequest send = outbox.sender();
  const auto ask = [&](p2p::PeerId who) {
    return printed([&] {
      testsupport::run_async(
          [&](asio::any_io_executor) { return tessivar::request_pending_metadata(shared, who, send); });
    });
  };
  EXPECT_EQ(ask(peer(7)).out, "");
  EXPECT_TRUE(outbox.sent.empty());
  const auto asked = ask(peer(2));
  ASSERT_EQ(outbox.sent.size(), 1u);
  EXPECT_EQ(outbox.sent[0].first, peer(2));
  if (const auto* meta = outbox.sent[0].second.get_if<torrent::TorrentMessage::RequestMetadata>()) {
    EXPECT_EQ(meta->info_hash, known);
    EXPECT_EQ(asked.out, fmt::format("[TORRENT] Requested metadata for {} from {}\n", known.substr(0, 16),
                                     peer(2).to_string()));
  } else {
    EXPECT_NE(outbox.sent[0].second.get_if<torrent::TorrentMessage::ListFiles>(), nullptr);
    EXPECT_EQ(asked.out, fmt::format("[TORRENT] Requested file list from {} to find shard-3.gguf\n",
                                     peer(2).to_string()));
  }
}

TEST(ShardDownload, TheSourcesFileListGivesTheKey) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  std::string stand_in;
  printed([&] { stand_in = *state.start_download(3, peer(2)); });
  const std::string real = *torrent::info_hash("shard-3.gguf", 1234);
  const std::vector<torrent::TorrentFileInfo> files = {
      {"not-a-hash", "shard-3.gguf", 5}, {real, "shard-3.gguf", 1234}, {std::string(64, 'b'), "shard-4.gguf", 1}};
  Outbox outbox;
  printed([&] { tessivar::handle_file_list_response(state, peer(9), files, outbox.sender()); });
  EXPECT_TRUE(outbox.sent.empty()) << "only the source's list counts";
  const auto shown = printed([&] { tessivar::handle_file_list_response(state, peer(2), files, outbox.sender()); });
  ASSERT_EQ(outbox.sent.size(), 1u);
  EXPECT_EQ(outbox.sent[0].second, torrent::TorrentMessage(torrent::TorrentMessage::RequestMetadata{real}));
  EXPECT_FALSE(state.active_downloads.contains(stand_in));
  ASSERT_TRUE(state.active_downloads.contains(real));
  EXPECT_EQ(state.active_downloads.at(real).info_hash, real);
  EXPECT_TRUE(state.active_downloads.at(real).key_known);
  EXPECT_NE(shown.out.find("[TORRENT] Requested metadata for " + real.substr(0, 16)), std::string::npos);
}

// Once the source's list has replaced the stand-in key, asking for the same
// shard again finds the download under way instead of starting another.
TEST(ShardDownload, StartingAgainAfterTheKeyIsKnownKeepsTheDownload) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  printed([&] { (void)state.start_download(3, peer(2)); });
  const std::string real = *torrent::info_hash("shard-3.gguf", 1234);
  Outbox outbox;
  printed([&] {
    tessivar::handle_file_list_response(state, peer(2), {{real, "shard-3.gguf", 1234}}, outbox.sender());
  });
  ASSERT_TRUE(state.active_downloads.contains(real));
  std::string again;
  EXPECT_EQ(printed([&] { again = *state.start_download(3, peer(9)); }).out, "");
  EXPECT_EQ(again, real);
  ASSERT_EQ(state.active_downloads.size(), 1u);
  EXPECT_EQ(state.active_downloads.at(real).source_peer, peer(2));
}

// A download just created while its source is connected is asked for at
// once: its own first request, whatever else waits on that peer, and
// nothing for a download that no longer waits or has another source.
TEST(ShardDownload, ANewDownloadAsksItsSourceAtOnce) {
  ScratchDir dir;
  dir.write_size("shard-2.gguf", 10);
  auto shared = tessivar::share_node_state(node_in(dir.path()));
  fs::remove(dir.path() / "shard-2.gguf");
  std::string known, stand_in;
  {
    auto* state = testsupport::run_async([&](asio::any_io_executor) { return unlocked(shared); });
    printed([&] {
      stand_in = *state->start_download(3, peer(2));
      known = *state->start_download(2, peer(2));
    });
  }
  Outbox outbox;
  const tessivar::SendTorrentRequest send = outbox.sender();
  const auto ask = [&](p2p::PeerId who, std::string key) {
    return printed([&] {
      testsupport::run_async(
          [&](asio::any_io_executor) { return tessivar::request_new_download(shared, who, key, send); });
    });
  };
  const auto asked = ask(peer(2), known);
  ASSERT_EQ(outbox.sent.size(), 1u);
  EXPECT_EQ(outbox.sent[0], std::make_pair(peer(2), torrent::TorrentMessage(torrent::TorrentMessage::RequestMetadata{known})));
  EXPECT_EQ(asked.out, fmt::format("[TORRENT] Requested metadata for {} from {}\n", known.substr(0, 16),
                                   peer(2).to_string()));
  ask(peer(2), stand_in);
  ASSERT_EQ(outbox.sent.size(), 2u);
  EXPECT_EQ(outbox.sent[1], std::make_pair(peer(2), torrent::TorrentMessage(torrent::TorrentMessage::ListFiles{})));

  outbox.sent.clear();
  EXPECT_EQ(ask(peer(7), known).out, "");
  EXPECT_EQ(ask(peer(2), std::string(64, 'e')).out, "");
  {
    auto* state = testsupport::run_async([&](asio::any_io_executor) { return unlocked(shared); });
    state->active_downloads.at(known).metadata = sample(known, 1).metadata;
  }
  EXPECT_EQ(ask(peer(2), known).out, "");
  EXPECT_TRUE(outbox.sent.empty());
}

TEST(ShardDownload, PiecesAreCheckedStoredAndTheFileWritten) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  std::string key;
  printed([&] { key = *state.start_download(3, peer(2)); });
  const Sample s = sample(key, 4);
  Outbox outbox;

  const auto meta = printed([&] { tessivar::handle_metadata_response(state, peer(2), s.metadata, outbox.sender()); });
  EXPECT_NE(meta.out.find("[TORRENT] \U0001f4e5 Received metadata for: shard-3.gguf\n"), std::string::npos);
  EXPECT_NE(meta.out.find("[TORRENT]   Piece size: 64.00 KB\n"), std::string::npos);
  EXPECT_NE(meta.out.find(fmt::format("[TORRENT]   \u2713 All 4 piece requests sent to peer {}\n", peer(2).to_string())),
            std::string::npos);
  EXPECT_NE(meta.out.find("[TORRENT]   Progress: [                    ] 0%\n"), std::string::npos);
  ASSERT_EQ(outbox.sent.size(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(outbox.sent[i].second, torrent::TorrentMessage(torrent::TorrentMessage::RequestPiece{key, i}));
  }
  outbox.sent.clear();

  // A corrupt piece is dropped and asked for again; an index past the list
  // is dropped.
  auto corrupt = s.pieces[1];
  corrupt[0] ^= 1;
  const auto bad = printed([&] { tessivar::handle_piece_response(state, peer(2), key, 1, corrupt, outbox.sender()); });
  EXPECT_NE(bad.err.find("[TORRENT] \u2717 Piece 1 hash mismatch! Expected: " + s.metadata.pieces[1].substr(0, 16)),
            std::string::npos);
  EXPECT_NE(bad.err.find("[TORRENT]   Discarding corrupted piece, will re-request\n"), std::string::npos);
  ASSERT_EQ(outbox.sent.size(), 1u);
  EXPECT_EQ(outbox.sent[0].second, torrent::TorrentMessage(torrent::TorrentMessage::RequestPiece{key, 1}));
  const auto past = printed([&] { tessivar::handle_piece_response(state, peer(2), key, 4, s.pieces[0], outbox.sender()); });
  EXPECT_NE(past.err.find("[TORRENT] \u2717 Invalid piece_index 4 (max: 4)\n"), std::string::npos);
  EXPECT_EQ(state.active_downloads.at(key).pieces_received, 0u);

  for (std::uint64_t i : {3u, 0u, 0u, 2u}) {
    printed([&] { tessivar::handle_piece_response(state, peer(2), key, i, s.pieces[i], outbox.sender()); });
  }
  EXPECT_EQ(state.active_downloads.at(key).pieces_received, 3u);
  const auto last = printed([&] { tessivar::handle_piece_response(state, peer(2), key, 1, s.pieces[1], outbox.sender()); });
  const fs::path target = dir.path() / "shard-3.gguf";
  EXPECT_NE(last.out.find("[TORRENT] \u2713\u2713\u2713 Download complete: " + target.string()), std::string::npos);
  EXPECT_NE(last.out.find("| Source Peer ID: Some(" + peer(2).to_string() + ") |"), std::string::npos);
  EXPECT_NE(last.out.find("[TORRENT] \u2713 Tensor file registered for shard 3: " + target.string()), std::string::npos);
  EXPECT_NE(last.out.find("[TORRENT] \u2713 Verified completed tensor file in queue: " + target.string()),
            std::string::npos);
  EXPECT_NE(last.out.find("[TORRENT] \U0001f4e5 Progress: [\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588"
                          "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588] 100% (0.00 MB / 0.00 MB) - Piece 4/4"),
            std::string::npos);
  std::ifstream in(target, std::ios::binary);
  const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, s.content);
  EXPECT_EQ(state.loaded_shards.at(3), target);
  EXPECT_TRUE(state.active_downloads.empty());
}

TEST(ShardDownload, AFileTooLargeForThisMachineIsNotFetched) {
  EXPECT_GT(tessivar::physical_memory_bytes(), 0u);
  ScratchDir dir;
  auto state = node_in(dir.path());
  EXPECT_EQ(state.max_download_size, tessivar::physical_memory_bytes() / 2);
  std::string key;
  printed([&] { key = *state.start_download(3, peer(2)); });
  const Sample s = sample(key, 4);
  Outbox outbox;

  state.max_download_size = s.metadata.file_size - 1;
  const auto refused = printed([&] { tessivar::handle_metadata_response(state, peer(2), s.metadata, outbox.sender()); });
  EXPECT_NE(refused.out.find("[TORRENT] \U0001f4e5 Received metadata for: shard-3.gguf\n"), std::string::npos);
  EXPECT_NE(refused.err.find("[TORRENT] \u2717 File too large to download here: 0.00 MB (at most 0.00 MB)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(outbox.sent.empty());
  EXPECT_FALSE(state.active_downloads.at(key).metadata.has_value()) << "the download keeps waiting";

  // A file of exactly the bound is fetched.
  state.max_download_size = s.metadata.file_size;
  printed([&] { tessivar::handle_metadata_response(state, peer(2), s.metadata, outbox.sender()); });
  EXPECT_EQ(outbox.sent.size(), 4u);
  EXPECT_TRUE(state.active_downloads.at(key).metadata.has_value());
}

TEST(ShardDownload, ProgressLinesAreThinned) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  std::string key;
  printed([&] { key = *state.start_download(3, peer(2)); });
  const Sample s = sample(key, 100, 1);
  Outbox outbox;
  printed([&] { tessivar::handle_metadata_response(state, peer(2), s.metadata, outbox.sender()); });
  std::vector<std::uint64_t> shown_after;
  for (std::uint64_t i = 0; i < 100; ++i) {
    const auto p = printed([&] { tessivar::handle_piece_response(state, peer(2), key, i, s.pieces[i], outbox.sender()); });
    if (p.out.find("Progress: [") != std::string::npos) shown_after.push_back(i + 1);
    if (i + 1 == 33) {
      EXPECT_EQ(p.out.find("Progress"), std::string::npos);
    }
    if (i + 1 == 100) {
      // 100 pieces of one byte: ten assembly lines and a full bar.
      EXPECT_EQ(count_of(p.out, "[TORRENT]   Assembly progress: "), 10u);
    }
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t n = 5; n <= 100; n += 5) expected.push_back(n);
  EXPECT_EQ(shown_after, expected);
}

TEST(ShardDownload, AssemblyProgressLines) {
  struct Case {
    std::size_t pieces;
    std::size_t lines;
  };
  for (const Case c : {Case{10, 0}, Case{11, 11}, Case{25, 13}}) {
    SCOPED_TRACE(c.pieces);
    ScratchDir dir;
    auto state = node_in(dir.path());
    std::string key;
    printed([&] { key = *state.start_download(3, peer(2)); });
    const Sample s = sample(key, c.pieces);
    Outbox outbox;
    printed([&] { tessivar::handle_metadata_response(state, peer(2), s.metadata, outbox.sender()); });
    std::string all;
    for (std::size_t i = 0; i < c.pieces; ++i) {
      all += printed([&] { tessivar::handle_piece_response(state, peer(2), key, i, s.pieces[i], outbox.sender()); }).out;
    }
    EXPECT_EQ(count_of(all, "[TORRENT]   Assembly progress: "), c.lines);
    EXPECT_TRUE(state.active_downloads.empty());
  }
}

TEST(ShardDownload, FileSizeCutsTheWrittenFile) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  std::string key;
  printed([&] { key = *state.start_download(3, peer(2)); });
  Sample s = sample(key, 2);
  s.metadata.file_size = 4;
  Outbox outbox;
  printed([&] {
    tessivar::handle_metadata_response(state, peer(2), s.metadata, outbox.sender());
    tessivar::handle_piece_response(state, peer(2), key, 0, s.pieces[0], outbox.sender());
    tessivar::handle_piece_response(state, peer(2), key, 1, s.pieces[1], outbox.sender());
  });
  EXPECT_EQ(fs::file_size(dir.path() / "shard-3.gguf"), 4u);
}

TEST(ShardDownload, AFailedWriteKeepsTheDownload) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  std::string key;
  printed([&] { key = *state.start_download(3, peer(2)); });
  fs::create_directory(dir.path() / "shard-3.gguf");  // the target cannot be written as a file
  const Sample s = sample(key, 1);
  Outbox outbox;
  const auto p = printed([&] {
    tessivar::handle_metadata_response(state, peer(2), s.metadata, outbox.sender());
    tessivar::handle_piece_response(state, peer(2), key, 0, s.pieces[0], outbox.sender());
  });
  EXPECT_NE(p.err.find("Failed to write file: "), std::string::npos) << p.err;
  ASSERT_TRUE(state.active_downloads.contains(key));
  EXPECT_EQ(state.active_downloads.at(key).pieces_received, 1u);
  EXPECT_FALSE(state.loaded_shards.contains(3));
  printed([&] {
    EXPECT_EQ(state.check_download_complete(key).error().rfind("Failed to write file: ", 0), 0u);
    EXPECT_EQ(state.check_download_complete("nope").error(), "Download not found: nope");
  });
}

TEST(ShardDownload, AnswersForNoDownloadChangeNothing) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  Outbox outbox;
  const Sample s = sample(std::string(64, 'c'), 2);
  const auto p = printed([&] {
    tessivar::handle_metadata_response(state, peer(2), s.metadata, outbox.sender());
    tessivar::handle_piece_response(state, peer(2), s.metadata.info_hash, 0, s.pieces[0], outbox.sender());
  });
  EXPECT_EQ(count_of(p.out, "\n"), 8u);
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(outbox.sent.empty());
  EXPECT_TRUE(state.active_downloads.empty());
}

// Our own shard, once downloaded, is marked loaded in the announcement and
// announced again; another shard changes neither.
TEST(ShardDownload, OurOwnShardIsAnnouncedOnceDownloaded) {
  for (const std::uint32_t shard : {0u, 3u}) {
    ScratchDir dir;
    auto state = node_in(dir.path());  // the node of shard 0
    std::string key;
    printed([&] { key = *state.start_download(shard, peer(2)); });
    Sample s = sample(key, 1);
    s.metadata.filename = fmt::format("shard-{}.gguf", shard);
    Outbox outbox;
    printed([&] {
      tessivar::handle_metadata_response(state, peer(2), s.metadata, outbox.sender());
      tessivar::handle_piece_response(state, peer(2), key, 0, s.pieces[0], outbox.sender());
    });
    ASSERT_TRUE(state.loaded_shards.contains(shard)) << shard;
    EXPECT_EQ(state.announcement.capabilities.shard_loaded, shard == 0) << shard;
    EXPECT_EQ(state.reannounce_pending, shard == 0) << shard;
  }
}

}  // namespace
