// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <latch>
#include <memory>

#include "../torrent/scratch_dir.h"
#include "quillon/event_loop.h"
#include "quillon/torrent_answer.h"
#include "torrent/hash.h"
#include "torrent/hashing_pool.h"

namespace {

using quillon::Quillon;
using torrent::TorrentMessage;
using torrent_test::ScratchDir;
using Channel = p2p::ResponseChannel<torrent::TorrentMessage>;

// Quillon::create prints while it scans the directory; that output is captured and discarded to
// keep test output quiet.
Quillon quiet_table(const ScratchDir& dir) {
  testing::internal::CaptureStdout();
  auto table = Quillon::create(dir.path().string());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(table) << table.error().message();
  return std::move(*table);
}

// The info hash depends on the name and size, so tests can compute what the table will list.
std::string hash_of(const std::string& name, std::uint64_t size) { return *torrent::info_hash(name, size); }

class TorrentAnswerTest : public testing::Test {
 protected:
  TorrentAnswerTest() {
    // 65537 bytes make one full 65536-byte piece plus a one-byte piece 1; the empty file has no
    // pieces. The files are written before the table is created, so its scan sees them.
    dir.write_size("two.bin", 65537);
    dir.write_size("empty.dat", 0);
    table.emplace(quiet_table(dir));
  }
  ScratchDir dir;
  std::optional<Quillon> table;
  const std::string two = hash_of("two.bin", 65537);
  const std::string empty = hash_of("empty.dat", 0);
};

TEST_F(TorrentAnswerTest, PiecesAreAnsweredUpToTheLastOne) {
  const auto bytes = ScratchDir::pattern_bytes(65537);
  // Without a PieceReading argument, the piece is read and answered within the call.
  auto first = quillon::answer_torrent_request(*table, torrent::TorrentMessage::RequestPiece{two, 0});
  ASSERT_TRUE(first.answer);
  const auto* data = first.answer->get_if<torrent::TorrentMessage::PieceData>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->info_hash, two);
  EXPECT_EQ(data->piece_index, 0u);
  EXPECT_EQ(data->data, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 65536));
  // The request line shows only the first 16 characters of the hash.
  EXPECT_EQ(first.request_line, "[TORRENT] 📥 Piece 0 requested for: " + two.substr(0, 16));

  auto last = quillon::answer_torrent_request(*table, torrent::TorrentMessage::RequestPiece{two, 1});
  ASSERT_TRUE(last.answer);
  // The final piece holds only the one byte past the first 65536.
  EXPECT_EQ(last.answer->get_if<torrent::TorrentMessage::PieceData>()->data, std::vector<std::uint8_t>{bytes.back()});

  struct Case {
    std::string hash;
    std::uint64_t index;
  };
  // Index 2 lies past two.bin's last piece. UINT64_MAX is far past it. The empty file has no piece
  // 0, and "0123" is no known hash. None gets an answer, but each still gets its request line with
  // the index.
  for (const auto& c : {Case{two, 2}, Case{two, UINT64_MAX}, Case{empty, 0}, Case{"0123", 0}}) {
    auto none = quillon::answer_torrent_request(*table, torrent::TorrentMessage::RequestPiece{c.hash, c.index});
    EXPECT_FALSE(none.answer) << c.hash << " " << c.index;
    EXPECT_EQ(none.request_line, fmt::format("[TORRENT] 📥 Piece {} requested for: {}", c.index,
                                             c.hash.substr(0, 16)));
  }
}

TEST_F(TorrentAnswerTest, MetadataOfKnownFilesOnly) {
  auto meta = quillon::answer_torrent_request(*table, torrent::TorrentMessage::RequestMetadata{empty});
  ASSERT_TRUE(meta.answer);
  const auto& m = meta.answer->get_if<torrent::TorrentMessage::Metadata>()->metadata;
  EXPECT_EQ(m.info_hash, empty);
  EXPECT_EQ(m.filename, "empty.dat");
  EXPECT_EQ(m.file_size, 0u);
  // The piece size is reported even for an empty file, whose piece list is empty.
  EXPECT_EQ(m.piece_size, 65536u);
  EXPECT_TRUE(m.pieces.empty());
  EXPECT_EQ(meta.request_line, "[TORRENT] 📥 Metadata requested for: " + empty.substr(0, 16));

  // Look-up is exact: case and length matter.
  std::string upper = two;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case, one character short and one character too many: each fails to match.
  for (const auto& other : {upper, two.substr(0, 63), two + "0"}) {
    auto none = quillon::answer_torrent_request(*table, torrent::TorrentMessage::RequestMetadata{other});
    EXPECT_FALSE(none.answer) << other;
  }
}

TEST_F(TorrentAnswerTest, RequestLineCutsAndEscapesThePeersText) {
  struct Case {
    std::string requested;
    std::string shown;
  };
  // Cutting is by characters: each é is two UTF-8 bytes, so 17 of them show as 16 (32 bytes).
  // Newline and ESC are printed as visible escapes.
  const Case cases[] = {
      {"abc", "abc"},
      {"0123456789abcdefXYZ", "0123456789abcdef"},
      // Sixteen characters, not sixteen bytes.
      {"ééééééééééééééééé", "éééééééééééééééé"},
      {"a\nb\x1b[2J", "a\\nb\\x1b[2J"},
  };
  for (const auto& c : cases) {
    auto a = quillon::answer_torrent_request(*table, torrent::TorrentMessage::RequestMetadata{c.requested});
    EXPECT_EQ(a.request_line, "[TORRENT] 📥 Metadata requested for: " + c.shown);
  }
}

TEST_F(TorrentAnswerTest, FileListAndResponsesSentAsRequests) {
  auto list = quillon::answer_torrent_request(*table, torrent::TorrentMessage::ListFiles{});
  EXPECT_EQ(list.request_line, "[TORRENT] 📥 File list requested");
  ASSERT_TRUE(list.answer);
  EXPECT_EQ(list.answer->get_if<torrent::TorrentMessage::FileList>()->files, table->list_files());

  // Response messages that arrive as requests get neither a request line nor an answer.
  const torrent::TorrentMessage responses[] = {torrent::TorrentMessage::PieceData{two, 0, {1}}, torrent::TorrentMessage::Metadata{},
                                      torrent::TorrentMessage::FileList{}};
  for (const auto& r : responses) {
    auto a = quillon::answer_torrent_request(*table, r);
    EXPECT_FALSE(a.request_line);
    EXPECT_FALSE(a.answer);
  }
}

TEST(TorrentAnswer, EmptyTableListsNothing) {
  ScratchDir dir;
  auto table = quiet_table(dir);
  auto list = quillon::answer_torrent_request(table, torrent::TorrentMessage::ListFiles{});
  ASSERT_TRUE(list.answer);
  EXPECT_TRUE(list.answer->get_if<torrent::TorrentMessage::FileList>()->files.empty());
}

TEST(TorrentDebugText, EveryVariant) {
  // Field order in the expected text follows the initialiser: info_hash, filename, file_size,
  // piece_size, pieces, announce. Quotes and newlines in strings are escaped.
  torrent::TorrentMetadata m{"h", "a\"b", 70000, 65536, {"p0", "p1"}, {}};
  const std::pair<torrent::TorrentMessage, std::string> cases[] = {
      {torrent::TorrentMessage::RequestPiece{"ab", 3}, R"(RequestPiece { info_hash: "ab", piece_index: 3 })"},
      {torrent::TorrentMessage::PieceData{"ab", 1, {0, 7, 255}}, R"(PieceData { info_hash: "ab", piece_index: 1, data: [0, 7, 255] })"},
      {torrent::TorrentMessage::PieceData{"", 0, {}}, R"(PieceData { info_hash: "", piece_index: 0, data: [] })"},
      {torrent::TorrentMessage::RequestMetadata{"x\ny"}, R"(RequestMetadata { info_hash: "x\ny" })"},
      {torrent::TorrentMessage::Metadata{m},
       R"(Metadata { metadata: TorrentMetadata { info_hash: "h", filename: "a\"b", file_size: 70000, piece_size: 65536, pieces: ["p0", "p1"], announce: [] } })"},
      {torrent::TorrentMessage::ListFiles{}, "ListFiles"},
      {torrent::TorrentMessage::FileList{}, "FileList { files: [] }"},
      {torrent::TorrentMessage::FileList{{{"h1", "f1", 1}, {"h2", "f2", 2}}},
       R"(FileList { files: [TorrentFileInfo { info_hash: "h1", filename: "f1", size: 1 }, TorrentFileInfo { info_hash: "h2", filename: "f2", size: 2 }] })"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(quillon::debug_text(message), text);
}

// An answer whose exchange has already ended (the requester gave up or went
// away) is reported with its debug form and dropped.
TEST_F(TorrentAnswerTest, AnswerToAClosedExchangeIsReported) {
  asio::io_context io;
  quillon::SharedTable shared(quiet_table(dir));
  // Closing the slot before serving makes the later send fail.
  auto slot = std::make_shared<Channel::Slot>(io.get_executor());
  (void)slot->close();
  quillon::TorrentRequest request{{}, 1, torrent::TorrentMessage::RequestMetadata{empty}, Channel(slot)};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A metadata request is answered within this call, so both streams can be read right after it.
  quillon::serve_torrent_request(shared, std::move(request));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[TORRENT] 📥 Metadata requested for: " + empty.substr(0, 16) + "\n");
  // The dropped answer is printed in full with debug_text, and the doubled braces are literal
  // braces.
  EXPECT_EQ(err, fmt::format("[ERROR] Failed to send response: Metadata {{ metadata: TorrentMetadata {{ info_hash: "
                             "\"{}\", filename: \"empty.dat\", file_size: 0, piece_size: 65536, pieces: [], "
                             "announce: [] }} }}\n",
                             empty));
}

// Returns once every task posted to `pool` before the call has ended: one
// task per thread, each held until every thread has taken one.
void drain(torrent::HashingPool& pool) {
  // The latch counts one arrival per pool thread plus this thread. Each task blocks until all have
  // arrived, so no thread can take two. The shared_ptr keeps the latch alive for tasks that are
  // still returning.
  auto all = std::make_shared<std::latch>(pool.size() + 1);
  for (unsigned i = 0; i < pool.size(); ++i) pool.post([all] { all->arrive_and_wait(); });
  all->arrive_and_wait();
}

TEST_F(TorrentAnswerTest, PieceRequestsAreLeftToTheCallerWhenDeferred) {
  auto piece = quillon::answer_torrent_request(*table, TorrentMessage::RequestPiece{two, 1},
                                               quillon::PieceReading::Deferred);
  // Deferred mode only marks an existing piece as pending and leaves the reading to the caller.
  EXPECT_TRUE(piece.piece_pending);
  EXPECT_FALSE(piece.answer);
  // Past-the-end and empty-file requests are neither pending nor answered, so deferral happens
  // only for pieces that exist.
  for (const auto& past : {TorrentMessage::RequestPiece{two, 2}, TorrentMessage::RequestPiece{empty, 0}}) {
    auto none = quillon::answer_torrent_request(*table, past, quillon::PieceReading::Deferred);
    EXPECT_FALSE(none.piece_pending);
    EXPECT_FALSE(none.answer);
  }
}

// The piece is read on the piece-reading threads, which answer.
TEST_F(TorrentAnswerTest, OpenExchangeGetsTheAnswer) {
  asio::io_context io;
  quillon::SharedTable shared(quiet_table(dir));
  auto slot = std::make_shared<Channel::Slot>(io.get_executor());
  quillon::TorrentRequest request{{}, 1, torrent::TorrentMessage::RequestPiece{two, 1}, Channel(slot)};
  testing::internal::CaptureStdout();
  quillon::serve_torrent_request(shared, std::move(request));
  // The piece is read and sent on a reader thread; draining waits until that task has ended before
  // the output is checked.
  drain(torrent::HashingPool::readers());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[TORRENT] 📥 Piece 1 requested for: " + two.substr(0, 16) + "\n[TORRENT] ✓ Response sent\n");
  // Closing the slot returns the answer that was delivered into it.
  auto answer = slot->close();
  ASSERT_TRUE(answer);
  // Piece 1 of two.bin is the single trailing byte.
  EXPECT_EQ(answer->get_if<torrent::TorrentMessage::PieceData>()->data.size(), 1u);
}

}  // namespace
