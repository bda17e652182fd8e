// Not a test: bench/metadata_memory.sh runs it (it is disabled otherwise).
// A peer of ours tells a real tessivar (CORVANE_BENCH_TESSIVAR, else the one
// built here) to load four shards at once and answers each metadata request
// with the largest `Metadata` the protocol allows (2^21 piece hashes, about
// 142 MB of JSON). The files are far too large for the disk, so each
// download ends after its metadata is read; the node's peak resident memory
// (VmHWM) and what stays resident afterwards (VmRSS) are reported.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec/torrent_codec.h"
#include "p2p/io/stream_io.h"
#include "program_fixture.h"
#include "support/command_client.h"
#include "support/peak_rss.h"
#include "support/run_until_done.h"
#include "torrent/hash.h"
#include "torrent/limits.h"
#include "torrent/message_json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessivar_test::ScratchDir;
using testsupport::ChildProgram;

constexpr std::uint32_t kFirstShard = 4;
constexpr std::uint32_t kShards = 4;

std::uint64_t status_kib(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

std::string shard_name(std::uint32_t id) { return fmt::format("shard-{}.gguf", id); }

// The answers, written once: the file list, and per shard the text of its
// largest possible metadata.
struct Answers {
  std::string file_list;
  std::vector<std::string> metadata;  // by shard - kFirstShard
  Answers() {
    torrent::TorrentMessage::FileList list;
    const std::string piece_hash(64, 'a');
    for (std::uint32_t i = 0; i < kShards; ++i) {
      const std::string name = shard_name(kFirstShard + i);
      const std::string key = *torrent::info_hash(name, torrent::kMaxTorrentFileSize);
      list.files.push_back({key, name, torrent::kMaxTorrentFileSize});
      std::string text = fmt::format(
          R"({{"Metadata":{{"metadata":{{"info_hash":"{}","filename":"{}","file_size":{},"piece_size":65536,"pieces":[)",
          key, name, torrent::kMaxTorrentFileSize);
      text.reserve(text.size() + torrent::kMaxTorrentPieces * 67 + 32);
      for (std::uint64_t p = 0; p < torrent::kMaxTorrentPieces; ++p) {
        if (p > 0) text += ',';
        text += '"';
        text += piece_hash;
        text += '"';
      }
      text += "],\"announce\":[]}}}";
      metadata.push_back(std::move(text));
    }
    file_list = torrent::write_torrent_message(list);
  }
};

asio::awaitable<void> answer(std::shared_ptr<const Answers> answers, p2p::InboundStream in) {
  std::string request;
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (;;) {
    auto n = co_await in.stream->read_some(buffer);
    if (!n || *n == 0) break;
    request.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  const std::string* text = nullptr;
  auto message = torrent::parse_torrent_message(request);
  if (message && message->get_if<torrent::TorrentMessage::ListFiles>()) text = &answers->file_list;
  if (auto* m = message ? message->get_if<torrent::TorrentMessage::RequestMetadata>() : nullptr) {
    for (std::uint32_t i = 0; i < kShards; ++i) {
      if (answers->metadata[i].find(m->info_hash) != std::string::npos) text = &answers->metadata[i];
    }
  }
  if (text == nullptr) {
    in.stream->reset();
    co_return;
  }
  (void)co_await p2p::write_all(*in.stream, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  (void)co_await in.stream->close_write();
}

struct Figures {
  bool loaded = false;
  bool ended = false;
  std::uint64_t peak_kib = 0;
  std::uint64_t resident_kib = 0;
};

asio::awaitable<void> four_at_once(asio::any_io_executor ex, ChildProgram* node, tessivar_test::NodeAddress at,
                                   Figures* f) {
  auto answers = std::make_shared<const Answers>();
  testsupport::QuicNodeConfig config;
  config.swarm.idle_connection_timeout = std::chrono::seconds(86'400);
  testsupport::QuicNode peer(ex, config);
  peer.listen();
  peer.swarm.set_stream_handler(std::string(torrent::kTorrentProtocol),
                                [answers](p2p::InboundStream in) { return answer(answers, std::move(in)); });
  const std::string name = "LOAD_SHARD";
  f->loaded = true;
  for (std::uint32_t i = 0; i < kShards; ++i) {
    const std::string params = fmt::format(R"({{"shard_id":{}}})", kFirstShard + i);
    auto loaded = co_await testsupport::send_command(&peer, at.id, at.address, name, params);
    f->loaded = f->loaded && loaded.has_value();
  }
  // Each download ends for want of disk space (or, on a node that waits for
  // ever after a time-out, with that time-out's line).
  const auto until = std::chrono::steady_clock::now() + 600s;
  asio::steady_timer tick(ex);
  while (std::chrono::steady_clock::now() < until && !f->ended) {
    const auto lines = node->stderr_lines();
    std::uint32_t done = 0;
    for (std::uint32_t i = 0; i < kShards; ++i) {
      const std::string file = shard_name(kFirstShard + i);
      for (const auto& line : lines) {
        if (line.find("Download of " + file + " failed") != std::string::npos ||
            line.find("for " + file + " failed: Timeout;") != std::string::npos) {
          ++done;
          break;
        }
      }
    }
    f->ended = done == kShards;
    tick.expires_after(200ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  f->peak_kib = status_kib(node->pid(), "VmHWM:");
  f->resident_kib = status_kib(node->pid(), "VmRSS:");
  peer.swarm.close();
  asio::steady_timer settle(ex, 200ms);
  co_await settle.async_wait(asio::use_awaitable);
}

TEST(TessivarMetadataMemory, DISABLED_Benchmark) {
  const char* exe = std::getenv("CORVANE_BENCH_TESSIVAR");
  ScratchDir dir;
  ChildProgram::Options options;
  options.args = {"--shard-id", "1", "--total-shards", "8", "--bootstrap", "", "--shards-dir", dir.path().string(),
                  "--cluster", "mem"};
  options.unset = tessivar_test::kNodeEnv;
  options.cwd = dir.path();
  ChildProgram node(exe != nullptr ? fs::path(exe) : tessivar_test::kTessivar, std::move(options));
  const auto at = tessivar_test::node_address(node);
  ASSERT_TRUE(at);
  const std::uint64_t start_kib = status_kib(node.pid(), "VmRSS:");
  Figures f;
  testsupport::run_until_done([&](asio::any_io_executor ex) { return four_at_once(ex, &node, *at, &f); }, 900s);
  ASSERT_TRUE(f.loaded && f.ended) << node.stdout_text() << node.stderr_text();
  // How many of the four answers were read whole (each then refused for
  // want of disk space).
  std::size_t read_whole = 0;
  for (const auto& line : node.stderr_lines()) read_whole += line.find("not enough disk space") != std::string::npos;
  std::printf("{\"node\": \"%s\", \"start_rss_mib\": %.1f, \"peak_rss_mib\": %.1f, \"rss_after_mib\": %.1f, "
              "\"answers_read\": %zu}\n",
              exe != nullptr ? exe : tessivar_test::kTessivar.c_str(), start_kib / 1024.0, f.peak_kib / 1024.0,
              f.resident_kib / 1024.0, read_whole);
}

}  // namespace
