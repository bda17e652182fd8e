#include "torrent/file_name.h"

#include "base/utf8.h"

namespace torrent {

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  // Component rules of a normalised path: empty components and "." vanish, so
  // the name is the last remaining component, unless that one is "..".
  std::string_view rest(path.native());
  std::string_view last;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return std::nullopt;
  return corvane::to_valid_utf8(last);
}

std::optional<std::string> plain_file_name(std::string_view peer_name) {
  if (peer_name.empty() || peer_name.size() > kMaxPeerFileNameBytes) return std::nullopt;
  if (peer_name == "." || peer_name == "..") return std::nullopt;
  if (peer_name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return std::nullopt;
  return std::string(peer_name);
}

}  // namespace torrent
