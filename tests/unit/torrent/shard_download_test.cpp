/*
 * Tests a shard node's download of a shard from a peer by calling its handlers directly, with no
 * network. start_download creates a download under a key taken from the seeded file's info hash
 * when one is known, or else from a hash of the file name; ask_source then sends a file-list or a
 * metadata request, and the file-list, metadata and piece response handlers move the download on
 * until its temporary file is renamed into place and the shard registered. Every request goes
 * through an Outbox, which records it and returns ids counting from 1, so a test answers or fails
 * a given request by its id. Stdout and stderr are captured to check exact lines, and failures,
 * pauses, restarts and takeovers are checked through the download table.
 */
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

// A fixed peer per number: the keypair comes from a 32-byte seed whose first byte is n, so the
// same n always gives the same peer.
p2p::PeerId peer(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return p2p::Keypair::from_seed(seed).peer_id();
}

// The node of shard 0, with at most 32 piece requests in flight, seeding and downloading in dir;
// its startup lines are captured and thrown away.
ShardNodeState node_in(const fs::path& dir) {
  testing::internal::CaptureStdout();
  auto state = ShardNodeState::create(peer(1), 0, 4, 32, "m", "c", dir);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(state);
  return std::move(*state);
}

// SHA-256 of the bare file name in lowercase hex, the key start_download is expected to give when
// no info hash is known yet.
std::string name_hash(std::string_view name) {
  return torrent::to_lower_hex(*torrent::sha256(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
}

// Requests the handlers send, in order; request ids count from 1.
struct Outbox {
  std::vector<std::pair<p2p::PeerId, torrent::TorrentMessage>> sent;
  // The returned function captures this, so the Outbox must outlive every handler call that sends
  // through it; each id is the new count of sent messages.
  tessivar::SendTorrentRequest sender() {
    return [this](const p2p::PeerId& to, torrent::TorrentMessage m) {
      sent.emplace_back(to, std::move(m));
      return static_cast<p2p::OutboundRequestId>(sent.size());
    };
  }
  // The id of the last request for piece `index`.
  p2p::OutboundRequestId id_of(std::uint64_t index) const {
    // Searched from the end so the newest id of a re-sent piece request is found; 0 when the piece
    // was never asked, an id no request carries.
    for (std::size_t k = sent.size(); k > 0; --k) {
      const auto* piece = sent[k - 1].second.get_if<torrent::TorrentMessage::RequestPiece>();
      if (piece != nullptr && piece->piece_index == index) return k;
    }
    return 0;
  }
  // Counts piece requests only, leaving out metadata and file-list requests.
  std::size_t pieces_asked() const {
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const auto& m) {
      return m.second.template get_if<torrent::TorrentMessage::RequestPiece>() != nullptr;
    }));
  }
};

// A file of whole pieces, the last one `last` bytes long.
struct Sample {
  std::vector<std::uint8_t> content;
  std::vector<std::vector<std::uint8_t>> pieces;
  torrent::TorrentMetadata metadata;
};

// For example sample(h, 4, 1000) gives 3 * 65536 + 1000 = 197608 bytes in four pieces, the last of
// 1000 bytes.
Sample sample(std::string info_hash, std::size_t pieces, std::size_t last = torrent::TORRENT_PIECE_SIZE) {
  constexpr std::size_t kPiece = torrent::TORRENT_PIECE_SIZE;
  Sample s;
  // Needs pieces of at least 1, since the size is computed from pieces - 1.
  s.content = ScratchDir::pattern_bytes((pieces - 1) * kPiece + last);
  for (std::size_t i = 0; i < pieces; ++i) {
    const auto begin = s.content.begin() + static_cast<long>(i * kPiece);
    s.pieces.emplace_back(begin, begin + static_cast<long>(i + 1 == pieces ? last : kPiece));
    s.metadata.pieces.push_back(*torrent::piece_hash(s.pieces.back()));
  }
  s.metadata.info_hash = std::move(info_hash);
  // Every sample describes shard-3.gguf; a test about another shard overwrites the name.
  s.metadata.filename = "shard-3.gguf";
  s.metadata.file_size = s.content.size();
  s.metadata.piece_size = torrent::TORRENT_PIECE_SIZE;
  return s;
}

struct Printed {
  std::string out;
  std::string err;
};

// As if the source's file list had told the key of shard-<id>.gguf: a file
// of `size` bytes. Returns that key.
std::string listed(ShardNodeState& state, const std::string& key, std::uint64_t size) {
  tessivar::DownloadState& d = state.active_downloads.at(key);
  d.key_known = true;
  d.wire_hash = *torrent::info_hash(d.filename, size);
  d.listed_size = size;
  return d.wire_hash;
}

template <class F>
Printed printed(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  return {testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Searching from one past each hit counts overlapping matches as well.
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
  // The second start prints nothing and the later source, peer 9, does not replace peer 2.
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
  // The file was seeded when the node was made and is removed before the download starts, so its
  // key can only come from what the node recorded at startup.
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

// A connection from a source asks it again for every download that waits
// on it, and for nothing else.
TEST(ShardDownload, EveryDownloadWaitingOnTheSourceAsksAtItsConnection) {
  ScratchDir dir;
  dir.write_size("shard-2.gguf", 10);
  auto shared = tessivar::share_node_state(node_in(dir.path()));
  std::string known;
  {
    // Runs the coroutine to completion; the pointer is used while the lock is no longer held.
    auto* state = testsupport::run_async([&](asio::any_io_executor) { return unlocked(shared); });
    fs::remove(dir.path() / "shard-2.gguf");
    printed([&] {
      // Two downloads wait on peer 2: shard 2 with its key known, which asks for metadata, and
      // shard 3 without, which asks for the file list.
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
  // Peer 7 is no download's source, so its connection sends and prints nothing.
  EXPECT_EQ(ask(peer(7)).out, "");
  EXPECT_TRUE(outbox.sent.empty());
  const auto asked = ask(peer(2));
  ASSERT_EQ(outbox.sent.size(), 2u);
  EXPECT_EQ(outbox.sent[0].first, peer(2));
  EXPECT_EQ(outbox.sent[1].first, peer(2));
  EXPECT_EQ(count_of(asked.out, fmt::format("[TORRENT] Requested metadata for {} from {}\n", known.substr(0, 16),
                                            peer(2).to_string())),
            1u);
  EXPECT_EQ(count_of(asked.out, fmt::format("[TORRENT] Requested file list from {} to find shard-3.gguf\n",
                                            peer(2).to_string())),
            1u);
  // Their requests still wait for answers: a second connection asks nothing.
  ask(peer(2));
  EXPECT_EQ(outbox.sent.size(), 2u);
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
  printed([&] { tessivar::ask_source(state, stand_in, outbox.sender()); });
  ASSERT_EQ(outbox.sent.size(), 1u);
  EXPECT_EQ(outbox.sent[0].second, torrent::TorrentMessage(torrent::TorrentMessage::ListFiles{}));
  // Id 7 was never issued by this outbox, so the answer is ignored.
  printed([&] { tessivar::handle_file_list_response(state, peer(2), 7, files, outbox.sender()); });
  EXPECT_EQ(outbox.sent.size(), 1u) << "only the answer to our request counts";
  // Id 1 is the file-list request ask_source just sent.
  const auto shown = printed([&] { tessivar::handle_file_list_response(state, peer(2), 1, files, outbox.sender()); });
  ASSERT_EQ(outbox.sent.size(), 2u);
  EXPECT_EQ(outbox.sent[1].second, torrent::TorrentMessage(torrent::TorrentMessage::RequestMetadata{real}));
  // The download keeps the name "LOAD_SHARD" gave it; the source's key is
  // what goes on the wire.
  ASSERT_EQ(state.active_downloads.size(), 1u);
  ASSERT_TRUE(state.active_downloads.contains(stand_in));
  EXPECT_EQ(state.active_downloads.at(stand_in).info_hash, stand_in);
  EXPECT_EQ(state.active_downloads.at(stand_in).wire_hash, real);
  EXPECT_TRUE(state.active_downloads.at(stand_in).key_known);
  EXPECT_NE(shown.out.find("[TORRENT] Requested metadata for " + real.substr(0, 16)), std::string::npos);
}

// Once the source's list has replaced the stand-in key, asking for the same
// shard again finds the download under way instead of starting another.
TEST(ShardDownload, StartingAgainAfterTheKeyIsKnownKeepsTheDownload) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  std::string first;
  printed([&] { first = *state.start_download(3, peer(2)); });
  const std::string real = *torrent::info_hash("shard-3.gguf", 1234);
  Outbox outbox;
  printed([&] {
    tessivar::ask_source(state, first, outbox.sender());
    tessivar::handle_file_list_response(state, peer(2), 1, {{real, "shard-3.gguf", 1234}}, outbox.sender());
  });
  std::string again;
  // Silent, same key, same source: the download is found though it now goes by its wire hash on
  // the wire.
  EXPECT_EQ(printed([&] { again = *state.start_download(3, peer(9)); }).out, "");
  EXPECT_EQ(again, first);
  ASSERT_EQ(state.active_downloads.size(), 1u);
  EXPECT_EQ(state.active_downloads.at(first).source_peer, peer(2));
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
  // A download with its key known asks for metadata directly.
  const auto asked = ask(peer(2), known);
  ASSERT_EQ(outbox.sent.size(), 1u);
  EXPECT_EQ(outbox.sent[0], std::make_pair(peer(2), torrent::TorrentMessage(torrent::TorrentMessage::RequestMetadata{known})));
  EXPECT_EQ(asked.out, fmt::format("[TORRENT] Requested metadata for {} from {}\n", known.substr(0, 16),
                                   peer(2).to_string()));
  // A download without a known key asks for the file list first.
  ask(peer(2), stand_in);
  ASSERT_EQ(outbox.sent.size(), 2u);
  EXPECT_EQ(outbox.sent[1], std::make_pair(peer(2), torrent::TorrentMessage(torrent::TorrentMessage::ListFiles{})));

  outbox.sent.clear();
  EXPECT_EQ(ask(peer(7), known).out, "");
  // A key no download has sends nothing.
  EXPECT_EQ(ask(peer(2), std::string(64, 'e')).out, "");
  {
    auto* state = testsupport::run_async([&](asio::any_io_executor) { return unlocked(shared); });
    // Once fetching, the download no longer waits for metadata and is not asked again.
    state->active_downloads.at(known).phase = tessivar::DownloadPhase::Fetching;
  }
  EXPECT_EQ(ask(peer(2), known).out, "");
  EXPECT_TRUE(outbox.sent.empty());
}

TEST(ShardDownload, PiecesAreCheckedWrittenAndTheFileRenamed) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  std::string key;
  printed([&] { key = *state.start_download(3, peer(2)); });
  // 3 * 65536 + 1000 = 197608 bytes in four pieces, the last one 1000 bytes.
  const std::string wire = listed(state, key, 3 * torrent::TORRENT_PIECE_SIZE + 1000);
  const Sample s = sample(wire, 4, 1000);
  Outbox asker, outbox;
  // ask_source sends the metadata request through a separate outbox, so its id is 1 and the piece
  // requests in outbox are 1 to 4.
  printed([&] { tessivar::ask_source(state, key, asker.sender()); });

  const auto meta =
      printed([&] { tessivar::handle_metadata_response(state, peer(2), 1, s.metadata, outbox.sender()); });
  EXPECT_NE(meta.out.find("[TORRENT] \U0001f4e5 Received metadata for: shard-3.gguf\n"), std::string::npos);
  EXPECT_NE(meta.out.find("[TORRENT]   Piece size: 64.00 KB\n"), std::string::npos);
  EXPECT_NE(meta.out.find(fmt::format("[TORRENT]   \u2713 4 piece requests sent to peer {} (at most 32 at a time)\n",
                                      peer(2).to_string())),
            std::string::npos)
      << meta.out;
  // Four pieces are well under the window of 32, so all go out at once, in order.
  ASSERT_EQ(outbox.sent.size(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(outbox.sent[i].second, torrent::TorrentMessage(torrent::TorrentMessage::RequestPiece{wire, i}));
  }
  const fs::path part = dir.path() / ".shard-3.gguf.part";
  // The temporary file is sized to the whole file before any piece arrives.
  EXPECT_EQ(fs::file_size(part), s.content.size());
  const auto send = outbox.sender();
  const auto answer = [&](p2p::PeerId from, p2p::OutboundRequestId id, std::uint64_t index, std::vector<std::uint8_t> data) {
    return printed([&] { tessivar::handle_piece_response(state, from, id, wire, index, std::move(data), send); });
  };

  // A corrupt piece is dropped and asked for again; so is an answer naming
  // another piece than the one asked for. Answers from another peer, or to
  // requests never made, are dropped without a word.
  auto corrupt = s.pieces[1];
  corrupt[0] ^= 1;
  const auto bad = answer(peer(2), outbox.id_of(1), 1, corrupt);
  EXPECT_NE(bad.err.find("[TORRENT] \u2717 Piece 1 hash mismatch! Expected: " + s.metadata.pieces[1].substr(0, 16)),
            std::string::npos);
  EXPECT_NE(bad.err.find("[TORRENT]   Discarding corrupted piece, will re-request\n"), std::string::npos);
  // The corrupt piece 1 is asked for again as the fifth request.
  ASSERT_EQ(outbox.sent.size(), 5u);
  EXPECT_EQ(outbox.sent[4].second, torrent::TorrentMessage(torrent::TorrentMessage::RequestPiece{wire, 1}));
  const auto other = answer(peer(2), outbox.id_of(0), 3, s.pieces[3]);
  EXPECT_NE(other.err.find("[TORRENT] \u2717 Answer to the request for piece 0 names piece 3 of "), std::string::npos);
  ASSERT_EQ(outbox.sent.size(), 6u);
  // The mismatched answer makes piece 0 go out again as the sixth request.
  EXPECT_EQ(outbox.sent[5].second, torrent::TorrentMessage(torrent::TorrentMessage::RequestPiece{wire, 0}));
  EXPECT_EQ(answer(peer(2), 99, 2, s.pieces[2]).err, "");
  // None of the answers so far counted as a received piece.
  EXPECT_EQ(state.active_downloads.at(key).pieces_received, 0u);

  // Pieces 3, 0 and 2 are answered on their newest requests, ids 4, 6 and 3.
  for (std::uint64_t i : {3u, 0u, 2u}) answer(peer(2), outbox.id_of(i), i, s.pieces[i]);
  const auto twice = answer(peer(2), outbox.id_of(0), 0, s.pieces[0]);
  EXPECT_EQ(twice.out, "") << "an answered request is not answered again";
  EXPECT_EQ(state.active_downloads.at(key).pieces_received, 3u);
  EXPECT_FALSE(fs::exists(dir.path() / "shard-3.gguf")) << "nothing under the final name before the end";
  // Piece 1 completes the file through its re-sent request, id 5.
  const auto last = answer(peer(2), outbox.id_of(1), 1, s.pieces[1]);
  const fs::path target = dir.path() / "shard-3.gguf";
  EXPECT_NE(last.out.find("[TORRENT] \u2713\u2713\u2713 Download complete: " + target.string()), std::string::npos);
  EXPECT_NE(last.out.find("| Source Peer ID: Some(" + peer(2).to_string() + ") |"), std::string::npos);
  EXPECT_NE(last.out.find("[TORRENT] \u2713 Tensor file registered for shard 3: " + target.string()), std::string::npos);
  EXPECT_NE(last.out.find("[TORRENT] \u2713 Verified completed tensor file in queue: " + target.string()),
            std::string::npos);
  // 197608 bytes is about 0.19 MB, shown for both done and total.
  EXPECT_NE(last.out.find("[TORRENT] \U0001f4e5 Progress: [\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588"
                          "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588] 100% (0.19 MB / 0.19 MB) - Piece 4/4"),
            std::string::npos)
      << last.out;
  std::ifstream in(target, std::ios::binary);
  const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, s.content);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(state.loaded_shards.at(3), target);
  EXPECT_TRUE(state.active_downloads.empty());
}

// A download with its key known, its metadata received.
struct Fetching {
  // Declared before state, since state's initializer uses dir and members are built in declaration
  // order.
  ScratchDir dir;
  ShardNodeState state = node_in(dir.path());
  Outbox outbox;
  std::string key;
  Sample s;

  std::string wire;
  Outbox asker;

  // with_metadata false lets a test plant a temporary file, spoil the metadata or limit disk room
  // before the first answer.
  explicit Fetching(std::size_t pieces, bool with_metadata = true) {
    printed([&] { key = *state.start_download(3, peer(2)); });
    // Every piece is full: pieces * 65536 bytes.
    wire = listed(state, key, pieces * torrent::TORRENT_PIECE_SIZE);
    s = sample(wire, pieces);
    if (with_metadata) describe(s.metadata);
  }
  // The source's answer to a metadata request made for it.
  Printed describe(TorrentMetadata m) {
    return printed([&] {
      tessivar::ask_source(state, key, asker.sender());
      tessivar::handle_metadata_response(state, peer(2), asker.sent.size(), std::move(m), outbox.sender());
    });
  }
  // Answers the newest request for piece i with its true bytes.
  Printed answer(std::uint64_t i) {
    return printed(
        [&] { tessivar::handle_piece_response(state, peer(2), outbox.id_of(i), wire, i, s.pieces[i], outbox.sender()); });
  }
  // Fails the newest request for piece i with the given kind and an empty message.
  Printed fail(std::uint64_t i, p2p::OutboundFailureKind kind) {
    return printed([&] {
      tessivar::handle_request_failure(state, peer(2), outbox.id_of(i), p2p::OutboundFailure{kind, ""}, outbox.sender());
    });
  }
};

// At most 32 requests are in flight; each answer lets one more go.
TEST(ShardDownload, RequestsGoThroughAWindow) {
  Fetching f(100);
  EXPECT_EQ(f.outbox.pieces_asked(), 32u);
  // Answering piece 5 frees one place, which goes to piece 32, the first not yet asked.
  f.answer(5);
  EXPECT_EQ(f.outbox.pieces_asked(), 33u);
  EXPECT_EQ(f.outbox.sent.back().second, torrent::TorrentMessage(torrent::TorrentMessage::RequestPiece{f.wire, 32}));
}

TEST(ShardDownload, ProgressLinesAreThinned) {
  Fetching f(100);
  std::vector<std::uint64_t> shown_after;
  for (std::uint64_t i = 0; i < 100; ++i) {
    const auto p = f.answer(i);
    if (p.out.find("Progress: [") != std::string::npos) shown_after.push_back(i + 1);
  }
  std::vector<std::uint64_t> expected;
  // A progress line after every fifth piece: 20 lines for 100 pieces.
  for (std::uint64_t n = 5; n <= 100; n += 5) expected.push_back(n);
  EXPECT_EQ(shown_after, expected);
  EXPECT_TRUE(f.state.active_downloads.empty());
}

// A piece that keeps failing is asked again four times, then the download
// ends with a line and leaves the table; its verified pieces stay in the
// temporary file. A failure to reach the source costs the piece no attempt:
// the download pauses, then asks again.
TEST(ShardDownload, APieceThatKeepsFailingEndsTheDownload) {
  Fetching f(3);
  f.answer(0);
  // All three pieces went out at once; piece 0 is answered, 1 and 2 are in flight.
  const std::size_t asked = f.outbox.pieces_asked();
  // A dial failure pauses the whole download for 1 s and counts a pause attempt out of four, not
  // an attempt for the piece.
  EXPECT_NE(f.fail(1, p2p::OutboundFailureKind::DialFailure)
                .err.find("[TORRENT] \u26a0\ufe0f  Piece requests for shard-3.gguf from peer Some(" +
                          peer(2).to_string() + ") failed: DialFailure (attempt 1/4); asking again in 1 s\n"),
            std::string::npos);
  EXPECT_FALSE(f.state.active_downloads.at(f.key).source_connected);
  EXPECT_EQ(f.outbox.pieces_asked(), asked) << "nothing goes out while the download pauses";
  const auto token = f.state.active_downloads.at(f.key).pause_token;
  ASSERT_TRUE(token.has_value());
  // Ending the pause with its token sends piece 1 again.
  tessivar::end_pause(f.state, f.key, *token, f.outbox.sender());
  Printed last;
  // Piece 2 times out five times; the first four mark the download stalled and ask again, the
  // fifth ends it.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    last = f.fail(2, p2p::OutboundFailureKind::Timeout);
    if (attempt == 5) break;
    EXPECT_NE(last.err.find(fmt::format(
                  "[TORRENT] \u26a0\ufe0f  Piece 2 of shard-3.gguf not received: Timeout (attempt {}/5)", attempt)),
              std::string::npos)
        << last.err;
    ASSERT_TRUE(f.state.active_downloads.contains(f.key));
    EXPECT_TRUE(f.state.active_downloads.at(f.key).stalled);
  }
  // Pieces 1 and 2 went out again; 2 five times in all.
  EXPECT_EQ(f.outbox.pieces_asked(), asked + 1 + 4);
  EXPECT_NE(last.err.find("[TORRENT] \u2717 Download of shard-3.gguf failed: piece 2 failed 5 times (last: Timeout"),
            std::string::npos)
      << last.err;
  EXPECT_NE(last.err.find("[TORRENT]   Send LOAD_SHARD again to restart it; verified pieces stay in "), std::string::npos);
  EXPECT_TRUE(f.state.active_downloads.empty());
  EXPECT_TRUE(fs::exists(f.dir.path() / ".shard-3.gguf.part"));
  EXPECT_FALSE(fs::exists(f.dir.path() / "shard-3.gguf"));
}

// A "LOAD_SHARD" from another peer takes over a download whose source is gone
// or stopped answering, under the same key; while the source answers, it
// keeps the download.
TEST(ShardDownload, AnotherPeerTakesOverFromALostSource) {
  Fetching f(3);
  const std::uint64_t started = f.state.downloads_started;
  // While its source still answers, another peer's start keeps the download with peer 2.
  EXPECT_EQ(*f.state.start_download(3, peer(9)), f.key);
  EXPECT_EQ(f.state.active_downloads.at(f.key).source_peer, peer(2));
  // A timeout marks the source as no longer answering, so the next start may take over.
  f.fail(1, p2p::OutboundFailureKind::Timeout);
  std::string again;
  const auto shown = printed([&] { again = *f.state.start_download(3, peer(9)); });
  EXPECT_EQ(again, f.key);
  EXPECT_NE(shown.out.find("[TORRENT] \U0001f504 Restarting download of shard 3 from peer " + peer(9).to_string() +
                           " (its source Some(" + peer(2).to_string() + ") stopped answering)"),
            std::string::npos)
      << shown.out;
  const tessivar::DownloadState& d = f.state.active_downloads.at(f.key);
  EXPECT_EQ(d.source_peer, peer(9));
  EXPECT_EQ(d.phase, tessivar::DownloadPhase::WaitingMetadata);
  // A takeover counts as a new download started, under the same key.
  EXPECT_EQ(f.state.downloads_started, started + 1);
}

// A restarted download (after a failure, a restart of the node or a new
// source) trusts only the pieces of its temporary file that match their
// hashes, and asks for the rest.
TEST(ShardDownload, ARestartedDownloadKeepsItsVerifiedPieces) {
  Fetching f(5, false);
  std::vector<std::uint8_t> old = f.s.content;
  // One flipped byte in piece 2, and piece 4 all zeros, leave pieces 0, 1 and 3 verified.
  old[2 * torrent::TORRENT_PIECE_SIZE + 7] ^= 1;                    // piece 2 damaged
  std::fill(old.begin() + 4 * torrent::TORRENT_PIECE_SIZE, old.end(), 0);  // piece 4 never written
  f.dir.write(".shard-3.gguf.part", old);
  const auto meta = f.describe(f.s.metadata);
  EXPECT_NE(meta.out.find("[TORRENT] \U0001f501 Resuming shard-3.gguf: 3/5 pieces already verified in "),
            std::string::npos)
      << meta.out;
  // Only pieces 2 and 4 are asked for.
  ASSERT_EQ(f.outbox.pieces_asked(), 2u);
  f.answer(2);
  const auto last = f.answer(4);
  EXPECT_NE(last.out.find("[TORRENT] \u2713\u2713\u2713 Download complete: "), std::string::npos);
  std::ifstream in(f.dir.path() / "shard-3.gguf", std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), f.s.content);
}

// A description that cannot be that of the file asked for is refused: the
// download pauses and asks again, and ends with the reason at the bound.
TEST(ShardDownload, ImpossibleMetadataIsRefusedUntilTheDownloadEnds) {
  const struct {
    const char* name;
    void (*spoil)(TorrentMetadata&);
    const char* reason;
  } cases[] = {
      {"piece size", [](TorrentMetadata& m) { m.piece_size = 1024; }, "metadata refused: piece size 1024 is not 65536"},
      {"piece count", [](TorrentMetadata& m) { m.pieces.pop_back(); }, "metadata refused: 2 piece hashes for a file"},
      {"file size", [](TorrentMetadata& m) { m.file_size += torrent::TORRENT_PIECE_SIZE; },
       "metadata refused: shard-3.gguf of 262144 bytes does not have the info hash "},
      {"empty file", [](TorrentMetadata& m) {
         m.file_size = 0;
         m.pieces.clear();
       }, "metadata refused: shard-3.gguf of 0 bytes does not have the info hash "},
      {"another file", [](TorrentMetadata& m) { m.info_hash = *torrent::info_hash("shard-3.gguf", 5); },
       "metadata refused: the answer describes "},
      {"malformed key", [](TorrentMetadata& m) { m.info_hash = "x"; }, "metadata refused: the answer describes x, "},
      {"hash text", [](TorrentMetadata& m) { m.pieces[1] = std::string(64, 'Z'); },
       "metadata refused: piece hash 1 is not a SHA-256 in lowercase hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetching f(3, false);
    TorrentMetadata m = f.s.metadata;
    c.spoil(m);
    // Attempts 1 to 3 each refuse and pause, waiting 1, 2 and 4 s in turn.
    for (int attempt = 1; attempt < 4; ++attempt) {
      const auto p = f.describe(m);
      EXPECT_NE(p.err.find(fmt::format("[TORRENT] \u26a0\ufe0f  Metadata request for shard-3.gguf from peer Some({}) "
                                       "failed: {}",
                                       peer(2).to_string(), c.reason)),
                std::string::npos)
          << p.err;
      EXPECT_NE(p.err.find(fmt::format("(attempt {}/4); asking again in {} s\n", attempt, 1 << (attempt - 1))),
                std::string::npos)
          << p.err;
      ASSERT_TRUE(f.state.active_downloads.contains(f.key));
      // Without this the next answer would find the download still paused.
      f.state.active_downloads.at(f.key).pause_token.reset();  // as when the pause ends
    }
    // The fourth refusal ends the download, sends no request and leaves no temporary file.
    const auto p = f.describe(m);
    EXPECT_NE(p.err.find(std::string("[TORRENT] \u2717 Download of shard-3.gguf failed: ") + c.reason), std::string::npos)
        << p.err;
    EXPECT_NE(p.err.find(" (4 attempts)\n"), std::string::npos) << p.err;
    EXPECT_TRUE(f.state.active_downloads.empty());
    EXPECT_TRUE(f.outbox.sent.empty());
    EXPECT_FALSE(fs::exists(f.dir.path() / ".shard-3.gguf.part"));
  }
}

TEST(ShardDownload, ADiskWithoutRoomIsRefused) {
  Fetching f(3, false);
  // Only 1000 bytes free, against 196608 needed; the shortfall is shown as 0.19 MB and the room as
  // 0.00 MB.
  f.state.disk_room = [](const fs::path&) -> std::optional<std::uint64_t> { return 1000; };
  const auto p = f.describe(f.s.metadata);
  EXPECT_NE(p.err.find("[TORRENT] \u2717 Download of shard-3.gguf failed: not enough disk space: 0.19 MB more needed, "
                       "0.00 MB free in " + f.dir.path().string()),
            std::string::npos)
      << p.err;
  EXPECT_TRUE(f.outbox.sent.empty());
  EXPECT_TRUE(f.state.active_downloads.empty());
}

// A file that cannot take its final name ends the download; the pieces stay
// in the temporary file and nothing is registered.
TEST(ShardDownload, AFileThatCannotTakeItsNameEndsTheDownload) {
  Fetching f(1);
  fs::create_directory(f.dir.path() / "shard-3.gguf");
  // A non-empty directory at the final name, which the rename cannot replace.
  fs::create_directory(f.dir.path() / "shard-3.gguf" / "x");
  const auto p = f.answer(0);
  EXPECT_NE(p.err.find("[TORRENT] \u2717 Download of shard-3.gguf failed: renaming to "), std::string::npos) << p.err;
  EXPECT_TRUE(f.state.active_downloads.empty());
  EXPECT_FALSE(f.state.loaded_shards.contains(3));
  // The temporary file keeps its whole size after the failed rename.
  EXPECT_EQ(fs::file_size(f.dir.path() / ".shard-3.gguf.part"), f.s.content.size());
}

TEST(ShardDownload, AnswersForNoDownloadChangeNothing) {
  ScratchDir dir;
  auto state = node_in(dir.path());
  Outbox outbox;
  const Sample s = sample(std::string(64, 'c'), 2);
  const auto p = printed([&] {
    tessivar::handle_metadata_response(state, peer(2), 1, s.metadata, outbox.sender());
    tessivar::handle_piece_response(state, peer(2), 1, s.metadata.info_hash, 0, s.pieces[0], outbox.sender());
  });
  // Both answers print lines to stdout, eight in all, but nothing to stderr and no request.
  EXPECT_EQ(count_of(p.out, "\n"), 8u);
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(outbox.sent.empty());
  EXPECT_TRUE(state.active_downloads.empty());
}

// Our own shard, once downloaded, is marked loaded in the announcement and
// announced again; another shard changes neither.
TEST(ShardDownload, OurOwnShardIsAnnouncedOnceDownloaded) {
  // Shard 0 is the node's own shard; shard 3 is not.
  for (const std::uint32_t shard : {0u, 3u}) {
    ScratchDir dir;
    auto state = node_in(dir.path());  // the node of shard 0
    std::string key;
    printed([&] { key = *state.start_download(shard, peer(2)); });
    // One full piece of 65536 bytes, so a single answer completes the file.
    const std::string wire = listed(state, key, torrent::TORRENT_PIECE_SIZE);
    Sample s = sample(wire, 1);
    s.metadata.filename = fmt::format("shard-{}.gguf", shard);
    Outbox asker, outbox;
    printed([&] {
      tessivar::ask_source(state, key, asker.sender());
      tessivar::handle_metadata_response(state, peer(2), 1, s.metadata, outbox.sender());
      tessivar::handle_piece_response(state, peer(2), outbox.id_of(0), wire, 0, s.pieces[0], outbox.sender());
    });
    ASSERT_TRUE(state.loaded_shards.contains(shard)) << shard;
    // Only the node's own shard sets the loaded flag and asks for a new announcement.
    EXPECT_EQ(state.announcement.capabilities.shard_loaded, shard == 0) << shard;
    EXPECT_EQ(state.reannounce_pending, shard == 0) << shard;
  }
}

}  // namespace
