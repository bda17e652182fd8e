#pragma once

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends, plus helpers to lay out files in it.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace testsupport {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-inference-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Canonical, so that paths compared in tests match what resolution yields.
    path_ = std::filesystem::canonical(pattern);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path file(std::string_view relative, std::string_view content = "gguf",
                             std::filesystem::perms mode = std::filesystem::perms(0644)) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    std::filesystem::permissions(p, mode);
    return p;
  }

  std::filesystem::path dir(std::string_view relative) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p);
    return p;
  }

  // A copy of the llama-cli stand-in, executable, at `relative`.
  std::filesystem::path fake_cli(std::string_view relative) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::copy_file(fake_cli_binary(), p, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(p, std::filesystem::perms(0755));
    return p;
  }

  static std::filesystem::path fake_cli_binary() { return std::filesystem::path(CORVANE_BINARY_DIR) / "fake_llama_cli"; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
