#include "tessivar/torrent_file_name.h"

#include <cstdint>

namespace tessivar {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or, negated, the
// number of bytes that form the invalid maximal subpart to replace (at least 1).
int utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  int need = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    const std::uint8_t b = byte(k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
    if (!ok) return -k;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xef\xbf\xbd");
      bytes.remove_prefix(-n);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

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
  return utf8_lossy(last);
}

std::optional<std::string> plain_file_name(std::string_view peer_name) {
  if (peer_name.empty() || peer_name.size() > kMaxPeerFileNameBytes) return std::nullopt;
  if (peer_name == "." || peer_name == "..") return std::nullopt;
  if (peer_name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return std::nullopt;
  return std::string(peer_name);
}

}  // namespace tessivar
