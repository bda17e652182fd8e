/*
 * Checks the torrent codec over an in-memory pipe. Every message kind survives a write and a read.
 * Reads past a per-kind byte cap, or of malformed JSON, fail with InvalidData, and a reset
 * stream's error comes through unchanged. read_raw feeds hand-made bytes to a reader, while the
 * round-trip test writes with the codec itself. Each exchange runs under run_async, and the writer
 * is spawned as its own coroutine so writing and reading proceed together.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "p2p/io/memory_stream.h"
#include "p2p/io/stream_io.h"
#include "support/run_async.h"
#include "codec/torrent_codec.h"
#include "torrent/limits.h"
#include "torrent/message_json.h"

namespace {

using namespace torrent;
using M = torrent::TorrentMessage;
using p2p::IoErrorKind;
using testsupport::run_async;

// Chooses between read_request and read_response, which the cases below show apply different size
// caps.
enum class Side { Request, Response };

// Writes raw bytes on one end of a pipe, closes it, and reads with the codec
// on the other end. The writer owns its end: a reader that gives up early
// leaves it to finish (or fail) on its own.
p2p::IoResult<torrent::TorrentMessage> read_raw(std::string text, Side side) {
  // The text and side are captured by value because the coroutine runs later, inside run_async.
  return run_async([text = std::move(text), side](auto ex) -> asio::awaitable<p2p::IoResult<torrent::TorrentMessage>> {
    auto [a, b] = p2p::make_memory_pipe(ex);
    // Shared ownership lets the spawned writer keep its end alive after this coroutine has
    // returned.
    std::shared_ptr<p2p::Stream> writer = std::move(a);
    asio::co_spawn(
        ex,
        [writer, text]() -> asio::awaitable<void> {
          const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
          // The write end is closed only after a complete write, so the reader sees end of stream
          // right after the last byte.
          if (co_await p2p::write_all(*writer, bytes)) co_await writer->close_write();
        },
        asio::detached);
    // No co_await inside a conditional expression: g++ 12 miscompiles it.
    torrent::TorrentCodec codec;
    if (side == Side::Request) co_return co_await codec.read_request(*b);
    co_return co_await codec.read_response(*b);
  });
}

// Each message is written and read back both as a request and as a response, where the request cap
// allows it, and must compare equal to the original.
TEST(TorrentCodec, RoundTripsEveryVariantBothWays) {
  const torrent::TorrentMessage messages[] = {
      M::ListFiles{},
      M::RequestPiece{std::string(64, 'c'), 12},
      M::RequestMetadata{std::string(64, 'd')},
      M::PieceData{std::string(64, 'e'), 1, std::vector<std::uint8_t>(torrent::TORRENT_PIECE_SIZE, 200)},
      M::Metadata{{std::string(64, 'f'),
                   "shard-1.gguf",
                   3 * torrent::TORRENT_PIECE_SIZE,
                   torrent::TORRENT_PIECE_SIZE,
                   std::vector<std::string>(3, std::string(64, '0')),
                   {}}},
      M::FileList{{{std::string(64, 'a'), "model.gguf", 99}}},
  };
  for (const auto& message : messages) {
    // Answers too big for a request are covered by the size test.
    const bool small = message.get_if<M::PieceData>() == nullptr && message.get_if<M::Metadata>() == nullptr;
    for (const bool as_request : {true, false}) {
      // Pieces and metadata are only tried as responses.
      if (as_request && !small) continue;
      auto got = run_async([&message, as_request](auto ex) -> asio::awaitable<p2p::IoResult<torrent::TorrentMessage>> {
        auto [a, b] = p2p::make_memory_pipe(ex, 4096);
        // Spawned rather than awaited, so the reader can drain the pipe while the writer is still
        // writing.
        asio::co_spawn(
            ex,
            [&a, message, as_request]() -> asio::awaitable<void> {
              torrent::TorrentCodec codec;
              if (as_request) {
                EXPECT_TRUE(co_await codec.write_request(*a, message));
              } else {
                EXPECT_TRUE(co_await codec.write_response(*a, message));
              }
              co_await a->close_write();
            },
            asio::detached);
        torrent::TorrentCodec codec;
        if (as_request) co_return co_await codec.read_request(*b);
        co_return co_await codec.read_response(*b);
      });
      // On failure this prints the first 80 characters of the message's JSON and the error.
      ASSERT_TRUE(got) << torrent::write_torrent_message(message).substr(0, 80) << ": " << fmt::format("{}", got.error());
      EXPECT_EQ(*got, message);
    }
  }
}

// Each case feeds raw bytes to one side, then checks whether the read succeeds and, if it fails,
// that the kind is InvalidData.
TEST(TorrentCodec, ReadsAreBoundedByKind) {
  const std::string full_piece =
      torrent::write_torrent_message(M::PieceData{"h", 0, std::vector<std::uint8_t>(torrent::TORRENT_PIECE_SIZE, 255)});
  // 12,000 pieces: a metadata answer well past the piece cap.
  const std::string big_metadata =
      torrent::write_torrent_message(M::Metadata{{"h",
                                         "f",
                                         12000 * torrent::TORRENT_PIECE_SIZE,
                                         torrent::TORRENT_PIECE_SIZE,
                                         std::vector<std::string>(12000, std::string(64, '0')),
                                         {}}});
  // Guards the metadata case below: without this the case would not show that metadata answers
  // escape the piece cap.
  ASSERT_GT(big_metadata.size(), torrent::kMaxPieceMessageBytes);
  struct Case {
    std::string name;
    std::string text;
    Side side;
    bool ok;
  };
  // The quoted word "ListFiles" is 11 bytes. So the first case is exactly kMaxTorrentRequestBytes
  // long and accepted, and the second is one byte longer and refused.
  const Case cases[] = {
      {"request padded to the cap", std::string(torrent::kMaxTorrentRequestBytes - 11, ' ') + "\"ListFiles\"", Side::Request,
       true},
      {"request past the cap", std::string(torrent::kMaxTorrentRequestBytes - 10, ' ') + "\"ListFiles\"", Side::Request, false},
      {"full piece answer", full_piece, Side::Response, true},
      {"full piece as a request", full_piece, Side::Request, false},
      {"piece answer past its cap", full_piece + std::string(torrent::kMaxPieceMessageBytes, ' '), Side::Response, false},
      {"metadata answer past the piece cap", big_metadata, Side::Response, true},
      {"empty stream", "", Side::Request, false},
      {"bad json", "{", Side::Response, false},
      {"implausible metadata",
       R"({"Metadata":{"metadata":{"info_hash":"h","filename":"f","file_size":65537,"piece_size":65536,)"
       R"("pieces":["a"],"announce":[]}}})",
       Side::Response, false},
  };
  for (const auto& c : cases) {
    auto got = read_raw(c.text, c.side);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // A case that wrongly succeeds is already reported above, so only real failures have their
    // kind checked.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData) << c.name;
    }
  }
}

// Resetting the far end before any read must surface as ConnectionReset, not be turned into
// InvalidData.
TEST(TorrentCodec, StreamErrorsPassThroughUnchanged) {
  auto got = run_async([](auto ex) -> asio::awaitable<p2p::IoResult<torrent::TorrentMessage>> {
    auto [a, b] = p2p::make_memory_pipe(ex);
    a->reset();
    torrent::TorrentCodec codec;
    co_return co_await codec.read_response(*b);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::ConnectionReset);
}

}  // namespace
