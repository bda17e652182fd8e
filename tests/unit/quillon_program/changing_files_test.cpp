// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The real quillon program serving files that change after it started: the
// file list, the metadata and the pieces describe each file as it is now (a
// real shard node downloads a grown, a shrunk and a rewritten file byte for
// byte as they are now), an outdated info hash and a file that is gone get no
// data and a line, the DHT learns the new info hash, and a registration that
// the DHT store cannot hold whole is summarised by what was stored.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include "../torrent/scratch_dir.h"
#include "support/child_program.h"
#include "support/run_until_done.h"
#include "support/torrent_forwarder.h"
#include "test_node.h"
#include "torrent/hash.h"
#include "unit/tessivar_program/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProgram;
using torrent::TorrentMessage;
using torrent_test::ScratchDir;
using quillon_test::hash_of;
using quillon_test::joined;
using quillon_test::key_of;
using quillon_test::kProgram;
using quillon_test::starts_with;

constexpr std::size_t kListed = 300'000;  // five pieces

std::string short_of(const std::string& hash) { return hash.substr(0, 16); }

auto equals(std::string text) {
  return [text](const std::string& line) { return line == text; };
}

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Where a running program is reached.
struct Endpoint {
  p2p::PeerId id;
  p2p::Multiaddr address;
};

std::unique_ptr<ChildProgram> start_quillon(const fs::path& share, std::string bootstrap = "") {
  ChildProgram::Options options;
  options.args = {"--bootstrap", std::move(bootstrap), "--share-dir", share.string(), "--port", "0"};
  return std::make_unique<ChildProgram>(kProgram, std::move(options));
}

std::optional<Endpoint> endpoint_of(ChildProgram& quillon) {
  const std::string id_prefix = "Peer ID: ";
  const std::string listen_prefix = "[TORRENT] Listening on: ";
  const auto id_line = quillon.wait_stdout(starts_with(id_prefix));
  const auto listen_line = quillon.wait_stdout(starts_with(listen_prefix + "/ip4/127.0.0.1/"));
  if (!id_line || !listen_line) return std::nullopt;
  auto id = p2p::PeerId::parse(id_line->substr(id_prefix.size()));
  auto address = p2p::Multiaddr::parse(listen_line->substr(listen_prefix.size()));
  if (!id || !address) return std::nullopt;
  return Endpoint{std::move(*id), std::move(*address)};
}

// Ways a shared file changes after the server listed it; `now` is what the
// file holds afterwards, none when it is no file any more.
struct Change {
  std::string name;
  std::function<void(const fs::path&)> apply;
  std::optional<std::vector<std::uint8_t>> now;
  std::string gone_reason;  // in the "is no longer offered" line
};

std::vector<std::uint8_t> resized(std::size_t size) {
  auto bytes = ScratchDir::pattern_bytes(kListed);
  bytes.resize(size, 0);
  return bytes;
}

std::vector<std::uint8_t> rewritten() {
  auto bytes = ScratchDir::pattern_bytes(kListed);
  bytes[70'000] ^= 0xff;
  return bytes;
}

void rewrite(const fs::path& path) {
  const auto bytes = rewritten();
  std::ofstream(path, std::ios::binary | std::ios::in)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The clock may not have moved since the file was listed.
  set_mtime(path, 2'000'000'000);
}

const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"grown.bin", [](const fs::path& p) { fs::resize_file(p, 460'000); }, resized(460'000), ""},
      {"shrunk.bin", [](const fs::path& p) { fs::resize_file(p, 100'000); }, resized(100'000), ""},
      {"rewritten.bin", rewrite, rewritten(), ""},
      {"deleted.bin", [](const fs::path& p) { fs::remove(p); }, std::nullopt,
       "cannot read it (No such file or directory)"},
      {"fifo.bin",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       std::nullopt, "not a regular file (FIFO)"},
  };
  return all;
}

TEST(QuillonChangingFiles, EveryAnswerDescribesTheFileAsItIsNow) {
  ScratchDir share;
  for (const auto& c : changes()) {
    share.write_size(c.name, kListed);
    set_mtime(share.path() / c.name, 1'000'000'000);
  }
  quillon_test::TestNode node;
  auto quillon = start_quillon(share.path(), node.address().to_string());
  ASSERT_TRUE(quillon->wait_stdout(equals("✓ Registered 5 file(s) in DHT"))) << joined(quillon->stdout_lines());
  const auto program = endpoint_of(*quillon);
  ASSERT_TRUE(program);
  for (const auto& c : changes()) c.apply(share.path() / c.name);

  // The list names what is there now.
  const auto list = node.request(program->id, program->address, TorrentMessage::ListFiles{});
  ASSERT_TRUE(list && list->get_if<TorrentMessage::FileList>());
  std::set<std::tuple<std::string, std::string, std::uint64_t>> listed, expected;
  for (const auto& f : list->get_if<TorrentMessage::FileList>()->files) listed.insert({f.info_hash, f.filename, f.size});
  for (const auto& c : changes()) {
    if (c.now) expected.insert({hash_of(c.name, c.now->size()), c.name, c.now->size()});
  }
  EXPECT_EQ(listed, expected);

  for (const auto& c : changes()) {
    SCOPED_TRACE(c.name);
    const fs::path path = share.path() / c.name;
    const std::string old_hash = hash_of(c.name, kListed);
    if (c.now) {
      // Metadata and pieces agree with each other and with the file now.
      const std::string hash = hash_of(c.name, c.now->size());
      const auto meta = node.request(program->id, program->address, TorrentMessage::RequestMetadata{hash});
      ASSERT_TRUE(meta && meta->get_if<TorrentMessage::Metadata>());
      const auto& m = meta->get_if<TorrentMessage::Metadata>()->metadata;
      EXPECT_EQ(m.info_hash, hash);
      EXPECT_EQ(m.file_size, c.now->size());
      EXPECT_EQ(m.pieces, *torrent::piece_hashes(*c.now));
      std::vector<std::uint8_t> bytes;
      for (std::uint64_t i = 0; i <= m.pieces.size(); ++i) {
        const auto piece = node.request(program->id, program->address, TorrentMessage::RequestPiece{hash, i});
        if (i == m.pieces.size()) {
          EXPECT_FALSE(piece) << "a piece past the end";
          break;
        }
        ASSERT_TRUE(piece && piece->get_if<TorrentMessage::PieceData>()) << i;
        const auto& data = piece->get_if<TorrentMessage::PieceData>()->data;
        bytes.insert(bytes.end(), data.begin(), data.end());
      }
      EXPECT_TRUE(bytes == *c.now);
      if (hash == old_hash) continue;
      // The DHT learns the new info hash.
      EXPECT_TRUE(node.wait_kad([&](const p2p::kad::KadEvent&) { return node.kad().local_record(key_of(hash)); }));
    } else {
      const std::string gone = fmt::format("[TORRENT] {} is no longer offered: {}", path.string(), c.gone_reason);
      EXPECT_TRUE(quillon->wait_stdout(equals(gone))) << joined(quillon->stdout_lines());
    }
    // The old info hash gets no data, and the log says why.
    EXPECT_FALSE(node.request(program->id, program->address, TorrentMessage::RequestMetadata{old_hash}));
    EXPECT_FALSE(node.request(program->id, program->address, TorrentMessage::RequestPiece{old_hash, 0}));
    const std::string why =
        c.now ? fmt::format("[TORRENT] \u2717 No data for {}: {} has changed (now {} bytes, hash: {})",
                            short_of(old_hash), path.string(), c.now->size(), short_of(hash_of(c.name, c.now->size())))
              : fmt::format("[TORRENT] \u2717 No data for {}: {} is gone", short_of(old_hash), path.string());
    std::size_t first = 0;
    EXPECT_TRUE(quillon->wait_stdout(equals(why), ChildProgram::kBound, 0, &first)) << joined(quillon->stdout_lines());
    EXPECT_TRUE(quillon->wait_stdout(equals(why), ChildProgram::kBound, first + 1)) << "once per request";
  }
  ASSERT_TRUE(quillon->stop());
  EXPECT_EQ(joined(quillon->stderr_lines()), "");
}

// More files than the DHT's local store holds: the refusals are summed up in
// one line and the summary counts what was stored.
TEST(QuillonChangingFiles, RegistrationSummaryCountsWhatWasStored) {
  constexpr int kFiles = 1030;  // the store holds 1024 records of our own
  ScratchDir share;
  for (int i = 0; i < kFiles; ++i) share.write_size(fmt::format("f{:04}.bin", i), 1);
  tessivar_test::BootstrapServer server;
  ASSERT_FALSE(server.address.empty());
  auto quillon = start_quillon(share.path(), server.address);
  const std::string summary = fmt::format("⚠️  Registered 1024 of {} file(s) in DHT", kFiles);
  ASSERT_TRUE(quillon->wait_stdout(equals(summary))) << joined(quillon->stdout_lines());
  // Written before the summary, on the other stream.
  EXPECT_TRUE(quillon->wait_stderr(starts_with(
      "[WARN] Failed to register 6 files in DHT: the local store cannot store any more records (the first: f")))
      << joined(quillon->stderr_lines());
  const auto err = quillon->stderr_lines();
  EXPECT_EQ(std::count_if(err.begin(), err.end(), starts_with("[WARN] Failed to register")), 1) << joined(err);
  const auto out = quillon->stdout_lines();
  EXPECT_EQ(std::count_if(out.begin(), out.end(), starts_with("✓ Registered")), 0);
}

// The shard node downloads from the server through a forwarder of ours,
// which sends "LOAD_SHARD" and passes the node's "/torrent/1.0" streams on.
asio::awaitable<void> download(asio::any_io_executor ex, const Endpoint* seeder, const Endpoint* node,
                               ChildProgram* node_program, bool* complete) {
  testsupport::TorrentForwarder forwarder(ex, seeder->id, seeder->address);
  const auto load = co_await forwarder.load_shard(node->id, node->address, 1);
  if (load) {
    const ChildProgram::Match done = starts_with("[TORRENT] \u2713\u2713\u2713 Download complete: ");
    *complete = (co_await node_program->next_line(done, 120s)).has_value();
  }
  forwarder.node.swarm.close();
  asio::steady_timer settle(ex, 200ms);
  co_await settle.async_wait(asio::use_awaitable);
}

TEST(QuillonChangingFiles, AShardNodeDownloadsTheFileAsItIsNow) {
  const std::string shard = "shard-1.gguf";
  const std::vector<Change> cases = {
      {"grown", [](const fs::path& p) { fs::resize_file(p, 460'000); }, resized(460'000), ""},
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 100'000); }, resized(100'000), ""},
      {"rewritten", rewrite, rewritten(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir share;
    const fs::path source = share.write_size(shard, kListed);
    auto quillon = start_quillon(share.path());
    const auto seeder = endpoint_of(*quillon);
    ASSERT_TRUE(seeder);
    c.apply(source);

    tessivar_test::ScratchDir node_dir;
    auto node_program = tessivar_test::start_node(
        node_dir, {"--shard-id", "1", "--total-shards", "4", "--bootstrap", "", "--shards-dir",
                   node_dir.path().string(), "--cluster", "changing"});
    const auto at = tessivar_test::node_address(*node_program);
    ASSERT_TRUE(at);
    const Endpoint node{at->id, at->address};
    bool complete = false;
    testing::internal::CaptureStdout();  // the forwarder's own lines
    testsupport::run_until_done(
        [&](asio::any_io_executor ex) { return download(ex, &*seeder, &node, node_program.get(), &complete); },
        180s);
    testing::internal::GetCapturedStdout();
    // A mismatch line goes to standard error, which may lag behind the
    // completion line read from standard output: the node is ended first so
    // that all it wrote is read.
    EXPECT_TRUE(node_program->stop());
    const std::string output = joined(node_program->stdout_lines()) + joined(node_program->stderr_lines()) +
                               joined(quillon->stdout_lines()) + joined(quillon->stderr_lines());
    ASSERT_TRUE(complete) << output;
    EXPECT_TRUE(read_all(node_dir.path() / shard) == *c.now);
    EXPECT_EQ(output.find("hash mismatch"), std::string::npos) << output;
  }
}

}  // namespace
