/*
 * Tests how a seeding node answers torrent requests from files found in its directory. Each test
 * creates a ShardNodeState over a scratch directory and calls answer_file_request directly, or
 * handle_file_request through a reply channel. Pieces, metadata and file lists are checked against
 * the files as they are on disk at the time of the request. Responses received as requests,
 * unknown or stale hashes, and entries that cannot be read as files get no answer.
 */
#include "tessivar/file_serving.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>

#include "p2p/identity/keypair.h"
#include "catalog_helpers.h"
#include "scratch_dir.h"
#include "support/run_async.h"
#include "torrent/hash.h"

namespace {

namespace fs = std::filesystem;
using tessivar::ShardNodeState;
using torrent::TorrentMessage;
using torrent_test::hash_of;
using torrent_test::ScratchDir;

// Builds the node state for shard 0 with a fixed key from a one-byte seed, so runs are repeatable.
// Captured stdout hides create's printed lines.
ShardNodeState seeding(const fs::path& dir) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 3;
  testing::internal::CaptureStdout();
  auto state = ShardNodeState::create(p2p::Keypair::from_seed(seed).peer_id(), 0, 4, 32, "m", "c", dir);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(state);
  return std::move(*state);
}

torrent::TorrentMessage piece(const std::string& hash, std::uint64_t index) {
  return torrent::TorrentMessage::RequestPiece{hash, index};
}

// 100,000 bytes split into piece 0 of 65,536 bytes and piece 1 of 34,464 bytes. Index 2 is past
// the end.
TEST(FileServing, PiecesAreCutFromTheFileAsItIsNow) {
  ScratchDir dir;
  dir.write_size("shard-0.gguf", 100'000);
  const auto content = ScratchDir::pattern_bytes(100'000);
  const auto state = seeding(dir.path());
  const std::string hash = hash_of("shard-0.gguf", 100'000);

  const auto first = tessivar::answer_file_request(state, piece(hash, 0));
  ASSERT_TRUE(first.has_value());
  const auto* data = first->get_if<torrent::TorrentMessage::PieceData>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->info_hash, hash);
  EXPECT_EQ(data->piece_index, 0u);
  EXPECT_EQ(data->data, std::vector<std::uint8_t>(content.begin(), content.begin() + 65536));

  const auto second = tessivar::answer_file_request(state, piece(hash, 1));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get_if<torrent::TorrentMessage::PieceData>()->data,
            std::vector<std::uint8_t>(content.begin() + 65536, content.end()));

  // The large indices check that no offset wraps around: 2^48 × 65,536 is 2^64, which would wrap
  // to offset 0 in 64 bits and point at piece 0.
  for (std::uint64_t index : {std::uint64_t{2}, std::uint64_t{1} << 48, ~std::uint64_t{0}}) {
    EXPECT_FALSE(tessivar::answer_file_request(state, piece(hash, index)).has_value()) << index;
  }
  std::string upper = hash;
  // Upper-cased hex is a different key, so look-up is exact and not case-folded.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(tessivar::answer_file_request(state, piece(upper, 0)).has_value());

  // The file grows after the scan: the old info hash gets nothing, the new
  // one (name and new size) the new bytes.
  dir.write_size("shard-0.gguf", 140'000);
  // The info hash covers the size, so after growth the hash taken at the scan no longer matches
  // the file.
  EXPECT_FALSE(tessivar::answer_file_request(state, piece(hash, 0)).has_value());
  const auto grown = tessivar::answer_file_request(state, piece(hash_of("shard-0.gguf", 140'000), 2));
  ASSERT_TRUE(grown.has_value());
  // At 140,000 bytes, piece 2 starts at 131,072 and holds the remaining 8,928 bytes.
  EXPECT_EQ(grown->get_if<torrent::TorrentMessage::PieceData>()->data.size(), 140'000u - 131'072u);
}

// Metadata lists one hash per 65,536-byte piece, computed from the file's current bytes. An empty
// file gets metadata with no pieces.
TEST(FileServing, MetadataHashesEveryPiece) {
  ScratchDir dir;
  dir.write_size("shard-1.gguf", 100'000);
  dir.write_size("shard-2.gguf", 0);
  const auto content = ScratchDir::pattern_bytes(100'000);
  const auto state = seeding(dir.path());

  const auto answer =
      tessivar::answer_file_request(state, torrent::TorrentMessage::RequestMetadata{hash_of("shard-1.gguf", 100'000)});
  ASSERT_TRUE(answer.has_value());
  const auto& m = answer->get_if<torrent::TorrentMessage::Metadata>()->metadata;
  EXPECT_EQ(m.info_hash, hash_of("shard-1.gguf", 100'000));
  EXPECT_EQ(m.filename, "shard-1.gguf");
  EXPECT_EQ(m.file_size, 100'000u);
  EXPECT_EQ(m.piece_size, 65536u);
  EXPECT_EQ(m.pieces, *torrent::piece_hashes(content));
  EXPECT_EQ(m.pieces.size(), 2u);
  EXPECT_TRUE(m.announce.empty());

  const auto empty = tessivar::answer_file_request(state, torrent::TorrentMessage::RequestMetadata{hash_of("shard-2.gguf", 0)});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->get_if<torrent::TorrentMessage::Metadata>()->metadata.pieces.empty());
  EXPECT_EQ(empty->get_if<torrent::TorrentMessage::Metadata>()->metadata.file_size, 0u);
  // A zero-byte file has no piece 0, so even index 0 is refused.
  EXPECT_FALSE(tessivar::answer_file_request(state, piece(hash_of("shard-2.gguf", 0), 0)).has_value());
}

// An empty directory still gets an answer, an empty list. A file removed after the scan drops out
// of the list and out of piece and metadata answers.
TEST(FileServing, ListsTheSeededFilesStillThere) {
  ScratchDir empty_dir;
  const auto none = tessivar::answer_file_request(seeding(empty_dir.path()), torrent::TorrentMessage::ListFiles{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->get_if<torrent::TorrentMessage::FileList>()->files.empty());

  ScratchDir dir;
  dir.write_size("shard-3.gguf", 10);
  dir.write_size("extra.gguf", 20);
  const auto state = seeding(dir.path());
  // Removed after the node state was built, so the scan saw it, but the answer must reflect the
  // directory as it is now.
  fs::remove(dir.path() / "extra.gguf");
  const auto list = tessivar::answer_file_request(state, torrent::TorrentMessage::ListFiles{});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->get_if<torrent::TorrentMessage::FileList>()->files.size(), 1u);
  const std::string gone = hash_of("extra.gguf", 20);
  EXPECT_FALSE(tessivar::answer_file_request(state, piece(gone, 0)).has_value());
  EXPECT_FALSE(tessivar::answer_file_request(state, torrent::TorrentMessage::RequestMetadata{gone}).has_value());
}

// Messages that are only ever answers get nothing back when sent as requests. Catalogued names
// that are a directory or a FIFO get neither pieces nor metadata.
TEST(FileServing, ResponsesAndUnreadableEntriesGetNoAnswer) {
  ScratchDir dir;
  dir.write_size("shard-0.gguf", 10);
  fs::create_directory(dir.path() / "shard-1.gguf");  // offered by the primary check, not readable as a file
  ASSERT_EQ(::mkfifo((dir.path() / "shard-2.gguf").c_str(), 0644), 0);
  const auto state = seeding(dir.path());
  const std::vector<torrent::TorrentMessage> responses = {
      torrent::TorrentMessage::PieceData{hash_of("shard-0.gguf", 10), 0, {1}},
      torrent::TorrentMessage::FileList{},
      torrent::TorrentMessage::Metadata{},
  };
  for (const auto& response : responses) EXPECT_FALSE(tessivar::answer_file_request(state, response).has_value());
  // The loop walks every catalogued entry except the one regular file, so it reaches the directory
  // and FIFO entries whatever their keys are.
  for (const auto& [hash, entry] : state.torrent_files) {
    if (entry.filename == "shard-0.gguf") continue;
    SCOPED_TRACE(entry.filename);
    EXPECT_FALSE(tessivar::answer_file_request(state, piece(hash, 0)).has_value());
    EXPECT_FALSE(tessivar::answer_file_request(state, torrent::TorrentMessage::RequestMetadata{hash}).has_value());
  }
}

// A name that is not UTF-8 is offered converted, and a link to a shard kept
// on another disk is offered under its own name: both are served from the
// file itself, not from a path rebuilt out of the wire name.
TEST(FileServing, ServesFilesByTheirRealPath) {
  // The Latin-1 name is offered with its 0xE9 replaced by U+FFFD. The symlink points at a 100-byte
  // file in another scratch directory.
  ScratchDir dir, other_disk;
  dir.write_size("caf\xe9.gguf", 70'000);
  fs::create_symlink(other_disk.write_size("stored.gguf", 100), dir.path() / "shard-2.gguf");
  const auto state = seeding(dir.path());
  const struct {
    std::string wire_name;
    std::size_t size;
  } cases[] = {{"caf\xef\xbf\xbd.gguf", 70'000}, {"shard-2.gguf", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire_name);
    // The hash is taken from the name as offered on the wire, not from the byte name on disk.
    const std::string hash = hash_of(c.wire_name, c.size);
    const auto content = ScratchDir::pattern_bytes(c.size);
    const auto meta = tessivar::answer_file_request(state, torrent::TorrentMessage::RequestMetadata{hash});
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->get_if<torrent::TorrentMessage::Metadata>()->metadata.pieces, *torrent::piece_hashes(content));
    const auto first = tessivar::answer_file_request(state, piece(hash, 0));
    ASSERT_TRUE(first.has_value());
    const auto& data = first->get_if<torrent::TorrentMessage::PieceData>()->data;
    // The first piece is the whole 100-byte linked file, but only the first 65,536 of the 70,000
    // bytes.
    EXPECT_EQ(data, std::vector<std::uint8_t>(content.begin(), content.begin() + std::min<std::size_t>(c.size, 65536)));
  }
}

// Runs a request through the loop entry. It then waits for the slot's signal, or 30 seconds,
// whichever comes first, and returns what slot->close() yields: the answer, or nothing when none
// was given.
asio::awaitable<std::optional<torrent::TorrentMessage>> serve(asio::any_io_executor ex, tessivar::SharedNodeState state,
                                                     torrent::TorrentMessage request) {
  auto slot = std::make_shared<tessivar::FileReplyChannel::Slot>(ex);
  tessivar::FileReplyChannel channel(slot);
  co_await tessivar::handle_file_request(std::move(state), std::move(request), std::move(channel));
  // A piece is answered from a reading thread, after the entry has returned.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer give_up(ex, std::chrono::seconds(30));
  (void)co_await (slot->signal.async_receive(asio::use_awaitable) || give_up.async_wait(asio::use_awaitable));
  co_return slot->close();
}

// A known piece arrives through the channel with the file's bytes. A hash of 64 zeros matches no
// file, so close() returns nothing.
TEST(FileServing, TheLoopEntryAnswersThroughTheChannel) {
  ScratchDir dir;
  dir.write_size("shard-0.gguf", 10);
  auto shared = tessivar::share_node_state(seeding(dir.path()));
  const torrent::TorrentMessage ask = piece(hash_of("shard-0.gguf", 10), 0);
  const torrent::TorrentMessage unknown = piece(std::string(64, '0'), 0);
  const auto answered = testsupport::run_async([&](asio::any_io_executor ex) { return serve(ex, shared, ask); });
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->get_if<torrent::TorrentMessage::PieceData>()->data, ScratchDir::pattern_bytes(10));
  const auto dropped = testsupport::run_async([&](asio::any_io_executor ex) { return serve(ex, shared, unknown); });
  EXPECT_FALSE(dropped.has_value());
}

}  // namespace
