// An entry of a seeded directory that cannot be served is skipped with a
// line saying why, by the file-seeding server's table and by the shard
// node's seeding scan alike; a subdirectory is passed over without one.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quillon/file_table.h"
#include "scratch_dir.h"
#include "tessivar/seeding_scan.h"
#include "torrent/seed_catalog.h"

namespace {

namespace fs = std::filesystem;
using torrent_test::ScratchDir;

// Binds a Unix socket at `path`; the descriptor is closed, the socket file
// stays.
void make_socket(const fs::path& path) {
  // The socket is created only to give bind something to attach the path to; the test needs the
  // file, not a listening socket.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less than, so at least one zero byte of the zero-filled structure stays after the
  // copied path and ends the name; a longer path would be cut off.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// One directory entry to plant: its file name, how to create it at a given path, and the reason
// text expected after the skipping prefix.
struct Entry {
  std::string name;
  std::function<void(const ScratchDir&, const fs::path&)> make;
  // After "[TORRENT] Skipping <path>: "; empty for no line.
  std::string reason;
};

const std::vector<Entry>& entries() {
  // A function-local static, so the setup loop and both checking passes walk the same entries in
  // the same order.
  static const std::vector<Entry> all = {
      {"loop.gguf", [](const ScratchDir&, const fs::path& p) { fs::create_symlink(p, p); }, "symbolic link loop"},
      {"dangling.gguf", [](const ScratchDir& d, const fs::path& p) { fs::create_symlink(d.path() / "absent", p); },
       "dangling symbolic link"},
      {"pipe.gguf", [](const ScratchDir&, const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file (FIFO)"},
      {"socket.gguf", [](const ScratchDir&, const fs::path& p) { make_socket(p); }, "not a regular file (socket)"},
      {"device.gguf", [](const ScratchDir&, const fs::path& p) { fs::create_symlink("/dev/null", p); },
       "not a regular file (character device)"},
      {"locked.gguf",
       [](const ScratchDir& d, const fs::path& p) {
         // The file is first written with readable content, then every permission bit is cleared,
         // so only opening it for reading fails.
         d.write_size(p.filename().string(), 10);
         fs::permissions(p, fs::perms::none);
       },
       "cannot read it (Permission denied)"},
      {"folder.gguf", [](const ScratchDir&, const fs::path& p) { fs::create_directory(p); }, ""},
  };
  return all;
}

TEST(SeedSkipLines, EveryUnservableEntryIsSkippedWithItsLine) {
  ScratchDir dir;
  for (const auto& e : entries()) e.make(dir, dir.path() / e.name);
  dir.write_size("fine.gguf", 100);
  // Decides both whether the locked entry expects a line and whether the counts at the end are
  // checked.
  const bool root = ::geteuid() == 0;  // root reads a locked file

  // Stdout is captured around each program's load separately, so each output is checked on its
  // own.
  testing::internal::CaptureStdout();
  auto table = quillon::Quillon::create(dir.path().string());
  const std::string quillon_out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(table);

  torrent::SeedCatalog seeded;
  testing::internal::CaptureStdout();
  // The same directory is scanned a second time by the shard node's scan into a catalog of its
  // own.
  const auto shard_files = tessivar::seeding_scan(dir.path(), seeded);
  const std::string tessivar_out = testing::internal::GetCapturedStdout();

  // Both outputs are held to the same table of entries, so the two programs must word every skip
  // line alike.
  for (const auto& [program, out] : {std::pair{"quillon", quillon_out}, std::pair{"tessivar", tessivar_out}}) {
    SCOPED_TRACE(program);
    for (const auto& e : entries()) {
      SCOPED_TRACE(e.name);
      const std::string prefix = "[TORRENT] Skipping " + (dir.path() / e.name).string() + ": ";
      const auto at = out.find(prefix);
      // The subdirectory has an empty reason and must give no line at all; under root the locked
      // file is readable and so is not skipped either.
      if (e.reason.empty() || (root && e.name == "locked.gguf")) {
        EXPECT_EQ(at, std::string::npos) << out;
        continue;
      }
      // The reason must end the line, so a longer reason that only starts with the expected text
      // does not match.
      EXPECT_NE(out.find(prefix + e.reason + "\n"), std::string::npos) << out;
      // Searching again from just past the first hit shows the skip line appears once per program.
      EXPECT_EQ(out.find(prefix, at + 1), std::string::npos) << "said once: " << out;
    }
  }
  if (!root) {
    // Only fine.gguf remains servable; under root locked.gguf would be served too, which is why
    // these counts are not checked then.
    EXPECT_EQ(table->list_files().size(), 1u);
    EXPECT_NE(quillon_out.find("[TORRENT] Loaded 1 file(s) for sharing\n"), std::string::npos) << quillon_out;
    EXPECT_EQ(shard_files.size(), 1u);
  }
}

}  // namespace
