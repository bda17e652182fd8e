// Hashing as the file transfer protocol does it: one piece, one info hash, and
// the file-seeding server's whole table build (read, cut, hash every piece).
//
// The table build runs on the directory named by CORVANE_BENCH_SHARE_DIR, or
// on a scratch directory holding one 64 MiB file; bench/hashing_vs_openssl.sh
// points it at a 1 GiB file and compares the rate with `openssl dgst`.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "quillon/file_table.h"
#include "torrent/hash.h"

namespace {

namespace fs = std::filesystem;

void BM_PieceHash(benchmark::State& state) {
  const std::vector<std::uint8_t> piece(torrent::TORRENT_PIECE_SIZE, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(torrent::piece_hash(piece));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}
BENCHMARK(BM_PieceHash);

void BM_InfoHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(torrent::info_hash("shard-0.gguf", 4'000'000'000));
}
BENCHMARK(BM_InfoHash);

class ShareDir {
 public:
  ShareDir() {
    if (const char* dir = std::getenv("CORVANE_BENCH_SHARE_DIR")) {
      path_ = dir;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "bench-share-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    owned_ = true;
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(path_ / "data.bin", std::ios::binary);
    for (int i = 0; i < 64; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  ~ShareDir() {
    std::error_code ec;
    if (owned_) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool owned_ = false;
};

void BM_FileTableBuild(benchmark::State& state) {
  const ShareDir dir;
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  for (auto _ : state) {
    auto table = quillon::Quillon::create(dir.path().string());
    if (!table) state.SkipWithError("the share directory could not be read");
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FileTableBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
