// A real tessivar downloads a shard that a real seeding program serves:
// another tessivar, or the quillon file server. A forwarding peer of ours
// sends the node "LOAD_SHARD" and passes the node's "/torrent/1.0" streams on
// to the seeder, so every piece comes from the seeder's own serving code.
// Once over clean loopback, once through a relay that loses, duplicates,
// reorders and delays datagrams between the node and the forwarder.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messages/command_protocol.h"
#include "p2p/quic/address.h"
#include "program_fixture.h"
#include "support/child_program.h"
#include "support/lossy_relay.h"
#include "support/pattern_file.h"
#include "support/peak_rss.h"
#include "support/run_until_done.h"
#include "support/torrent_forwarder.h"
#include "torrent/hash.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessivar_test::ScratchDir;
using testsupport::ChildProgram;
using testsupport::LinkFaults;
using testsupport::LossyUdpRelay;
using testsupport::peak_rss_kib;
using testsupport::write_pattern_file;
using testsupport::TorrentForwarder;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kShardFile = "shard-1.gguf";

// 5 % loss, 1 % duplication, 10 % held back behind later datagrams, and
// 20 ms (± 5 ms) added each way.
constexpr LinkFaults kPoorLink{0.05, 0.01, 0.10, 20ms, 5ms, 42};

enum class SeederKind { ShardNode, FileServer };

const char* name_of(SeederKind kind) { return kind == SeederKind::ShardNode ? "tessivar" : "quillon"; }

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto digest = torrent::sha256(bytes);
  return digest ? torrent::to_lower_hex(*digest) : std::string();
}

// Compares two files a slice at a time.
bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::vector<char> slice_a(kMiB), slice_b(kMiB);
  for (;;) {
    in_a.read(slice_a.data(), static_cast<std::streamsize>(slice_a.size()));
    in_b.read(slice_b.data(), static_cast<std::streamsize>(slice_b.size()));
    if (in_a.gcount() != in_b.gcount()) return false;
    if (!std::equal(slice_a.begin(), slice_a.begin() + in_a.gcount(), slice_b.begin())) return false;
    if (in_a.gcount() == 0) return true;
  }
}

// A program under test with where it is reached.
struct RunningProgram {
  std::unique_ptr<ChildProgram> program;
  p2p::PeerId id;
  p2p::Multiaddr address;
};

std::vector<std::string> shard_node_args(int shard_id, const fs::path& shards) {
  return {"--shard-id", std::to_string(shard_id), "--total-shards", "4", "--bootstrap", "", "--shards-dir",
          shards.string(), "--cluster", "dl"};
}

std::optional<RunningProgram> start_shard_node(const ScratchDir& dir, int shard_id, const fs::path& shards) {
  auto program = tessivar_test::start_node(dir, shard_node_args(shard_id, shards));
  auto at = tessivar_test::node_address(*program);
  if (!at) return std::nullopt;
  return RunningProgram{std::move(program), std::move(at->id), std::move(at->address)};
}

// A seeder offering the files of `files`, ready to answer for them.
std::optional<RunningProgram> start_seeder(SeederKind kind, const ScratchDir& dir, const fs::path& files) {
  if (kind == SeederKind::ShardNode) {
    auto seeder = start_shard_node(dir, 0, files);
    const auto ready = tessivar_test::equals("[TORRENT]   Total files available for seeding: 1");
    if (!seeder || !seeder->program->wait_stdout(ready)) return std::nullopt;
    return seeder;
  }
  ChildProgram::Options options;
  options.args = {"--bootstrap", "", "--share-dir", files.string(), "--port", "0"};
  options.cwd = dir.path();
  auto program = std::make_unique<ChildProgram>(CORVANE_QUILLON_EXE, std::move(options));
  const std::string id_prefix = "Peer ID: ";
  const std::string listen_prefix = "[TORRENT] Listening on: ";
  const auto id_line = program->wait_stdout(tessivar_test::starts_with(id_prefix));
  const auto listen_line = program->wait_stdout(tessivar_test::starts_with(listen_prefix + "/ip4/127.0.0.1/"));
  if (!id_line || !listen_line) return std::nullopt;
  auto id = p2p::PeerId::parse(id_line->substr(id_prefix.size()));
  auto address = p2p::Multiaddr::parse(listen_line->substr(listen_prefix.size()));
  if (!id || !address) return std::nullopt;
  return RunningProgram{std::move(program), std::move(*id), std::move(*address)};
}

// What one download through the forwarder showed.
struct Transfer {
  std::optional<corvane::CommandResponse> load;
  bool complete = false;
  double seconds = 0;  // from the command to the completion line
  std::optional<corvane::CommandResponse> load_again;
  std::uint64_t streams = 0;
  std::uint64_t broken = 0;
  std::uint64_t relayed_datagrams = 0;
  std::uint64_t downloader_kib = 0;
  std::uint64_t seeder_kib = 0;
};

asio::awaitable<void> fetch_through_forwarder(asio::any_io_executor ex, const RunningProgram* node,
                                              const RunningProgram* seeder, std::optional<LinkFaults> faults,
                                              std::chrono::seconds bound, Transfer* t) {
  TorrentForwarder forwarder(ex, seeder->id, seeder->address);
  std::optional<LossyUdpRelay> relay;
  p2p::Multiaddr target = node->address;
  if (faults) {
    relay.emplace(*p2p::quic_endpoint(node->address), *faults);
    target = *p2p::Multiaddr::parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", relay->port()));
  }
  const auto start = std::chrono::steady_clock::now();
  t->load = co_await forwarder.load_shard(node->id, target, 1);
  if (t->load) {
    const std::string completed = "[TORRENT] \u2713\u2713\u2713 Download complete: ";
    const ChildProgram::Match done = [completed](const std::string& line) { return line.starts_with(completed); };
    t->complete = (co_await node->program->next_line(done, bound)).has_value();
    t->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t->downloader_kib = peak_rss_kib(node->program->pid());
    t->seeder_kib = peak_rss_kib(seeder->program->pid());
    if (t->complete) t->load_again = co_await forwarder.load_shard(node->id, target, 1);
  }
  t->streams = forwarder.counts().streams;
  t->broken = forwarder.counts().broken;
  if (relay) t->relayed_datagrams = relay->counts().forwarded;
  forwarder.node.swarm.close();
  asio::steady_timer settle(ex, 200ms);
  co_await settle.async_wait(asio::use_awaitable);
}

// A seeder of `kind` offers a shard file of `size` bytes; a shard node
// downloads it through the forwarder, over `faults` when given.
struct Download {
  Download(SeederKind kind, std::uint64_t size, std::optional<LinkFaults> faults, std::chrono::seconds bound) {
    fs::create_directories(seeder_dir.path() / "files");
    source = seeder_dir.path() / "files" / kShardFile;
    write_pattern_file(source, size);
    target = node_dir.path() / kShardFile;
    seeder = start_seeder(kind, seeder_dir, source.parent_path());
    node = start_shard_node(node_dir, 1, node_dir.path());
    if (!seeder || !node) return;
    testing::internal::CaptureStdout();  // the forwarder's own lines
    testsupport::run_until_done(
        [&](asio::any_io_executor ex) {
          return fetch_through_forwarder(ex, &*node, &*seeder, faults, bound, &transfer);
        },
        bound + std::chrono::seconds(60));
    testing::internal::GetCapturedStdout();
  }

  std::string output() const {
    std::string text;
    for (const auto* p : {&node, &seeder}) {
      if (*p) text += (*p)->program->stdout_text() + (*p)->program->stderr_text();
    }
    return text;
  }

  ScratchDir seeder_dir, node_dir;
  fs::path source, target;
  std::optional<RunningProgram> seeder, node;
  Transfer transfer;
};

// The node registered the file it wrote, byte for byte the seeder's.
void expect_loaded_identical(const Download& d) {
  ASSERT_TRUE(d.seeder && d.node) << d.output();
  const Transfer& t = d.transfer;
  ASSERT_TRUE(t.load.has_value()) << d.output();
  EXPECT_EQ(t.load->result->at("status"), "downloading");
  ASSERT_TRUE(t.complete) << d.output();
  EXPECT_EQ(file_sha256(d.target), file_sha256(d.source));
  EXPECT_FALSE(fs::exists(d.node_dir.path() / ("." + kShardFile + ".part")));
  ASSERT_TRUE(t.load_again.has_value()) << d.output();
  EXPECT_EQ(t.load_again->result->at("status"), "already_loaded");
  EXPECT_EQ(t.load_again->result->at("path"), d.target.string());
  EXPECT_NE(d.node->program->stdout_text().find(
                fmt::format("[TORRENT] \u2713 Tensor file registered for shard 1: {}\n", d.target.string())),
            std::string::npos);
  // The metadata and every piece passed through the forwarder.
  EXPECT_GT(t.streams, torrent::piece_count(fs::file_size(d.source)));
}

TEST(TessivarDownloadFromProgram, ARealSeederServesTheShardByteIdentical) {
  for (const auto kind : {SeederKind::ShardNode, SeederKind::FileServer}) {
    SCOPED_TRACE(name_of(kind));
    const Download d(kind, 6 * kMiB + 12'345, std::nullopt, 120s);
    expect_loaded_identical(d);
    EXPECT_EQ(d.transfer.broken, 0u) << d.output();
  }
}

TEST(TessivarDownloadFromProgram, ADownloadOverALossyLinkIsByteIdentical) {
  const std::uint64_t size = 4 * kMiB + 999;
  const Download d(SeederKind::ShardNode, size, kPoorLink, 200s);
  expect_loaded_identical(d);
  // The pieces crossed the relay: about three bytes of JSON per byte of file.
  EXPECT_GT(d.transfer.relayed_datagrams, size / 1500) << d.output();
  std::printf("%llu bytes over the lossy link in %.1f s\n", static_cast<unsigned long long>(size), d.transfer.seconds);
}

// Not a test: bench/shard_download.sh runs it (it is disabled otherwise) to
// time one download of CORVANE_BENCH_MIB MiB from the seeder named by
// CORVANE_BENCH_SEEDER (tessivar or quillon), over the lossy link when
// CORVANE_BENCH_LINK is "lossy", and report both programs' peak resident
// memory and this process's (the forwarder's).
TEST(TessivarDownloadFromProgram, DISABLED_Benchmark) {
  const auto env = [](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : fallback);
  };
  const std::uint64_t mib = std::stoull(env("CORVANE_BENCH_MIB", "64"));
  const auto kind = env("CORVANE_BENCH_SEEDER", "tessivar") == "quillon" ? SeederKind::FileServer
                                                                          : SeederKind::ShardNode;
  const bool lossy = env("CORVANE_BENCH_LINK", "clean") == "lossy";
  const Download d(kind, mib * kMiB, lossy ? std::optional<LinkFaults>(kPoorLink) : std::nullopt, 3000s);
  ASSERT_TRUE(d.transfer.complete) << d.output();
  ASSERT_TRUE(same_content(d.source, d.target));
  std::printf(
      "{\"seeder\": \"%s\", \"link\": \"%s\", \"mib\": %llu, \"seconds\": %.2f, \"mib_s\": %.1f, "
      "\"downloader_peak_rss_mib\": %.1f, \"seeder_peak_rss_mib\": %.1f, \"forwarder_peak_rss_mib\": %.1f}\n",
      name_of(kind), lossy ? "lossy" : "clean", static_cast<unsigned long long>(mib), d.transfer.seconds,
      static_cast<double>(mib) / d.transfer.seconds, d.transfer.downloader_kib / 1024.0,
      d.transfer.seeder_kib / 1024.0, peak_rss_kib(::getpid()) / 1024.0);
}

}  // namespace
