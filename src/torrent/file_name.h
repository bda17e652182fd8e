#pragma once

// File names on the torrent protocol: how a local path becomes the name that
// enters the info hash, and how a name that came from a peer may (or may not)
// become a path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torrent {

// The last component of the path as lossy UTF-8 text: "a/b/" gives "b",
// "a/." gives "a"; nothing when the path ends in ".." or has no component.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// Longest name a peer may hand us for a file (the usual NAME_MAX).
inline constexpr std::size_t kMaxPeerFileNameBytes = 255;

// A name received from a peer, accepted only when it already is one plain
// file name: not empty, not "." or "..", no '/' or NUL, not longer than
// kMaxPeerFileNameBytes. Anything else is refused rather than rewritten, so a
// peer can never steer a path out of the directory it is joined to.
std::optional<std::string> plain_file_name(std::string_view peer_name);

}  // namespace torrent
