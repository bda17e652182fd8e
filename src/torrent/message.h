#pragma once

// The records of "/torrent/1.0": one message type serves as both request and
// response. A file is named on the wire only by its info hash.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "torrent/hash.h"

namespace torrent {

// The description of one file, as `Metadata` carries it.
struct TorrentMetadata {
  std::string info_hash;
  std::string filename;  // no directory part
  std::uint64_t file_size = 0;
  std::uint64_t piece_size = 0;       // TORRENT_PIECE_SIZE in everything we send
  std::vector<std::string> pieces;    // piece hash of piece i at position i
  std::vector<std::string> announce;  // always empty; nobody fills or reads it
  // The downloading side's form of `pieces`: a `Metadata` answer may list two
  // million hashes, which as digests take 32 bytes each instead of a string
  // apiece. Filled, in place of `pieces`, only by the answer reader a
  // downloader asks for (read_compact_metadata); written out as `pieces`.
  std::vector<Sha256Digest> piece_digests{};

  // The number of piece hashes, in whichever form they are held.
  std::size_t piece_hash_count() const { return pieces.size() + piece_digests.size(); }

  bool operator==(const TorrentMetadata&) const = default;
};

// One entry of a file list.
struct TorrentFileInfo {
  std::string info_hash;
  std::string filename;  // no directory part
  std::uint64_t size = 0;

  bool operator==(const TorrentFileInfo&) const = default;
};

// The variants of TorrentMessage. They live outside it because a nested
// type's member initialisers are not usable until the enclosing class is
// complete, which would leave the variant without a default constructor.
namespace wire {

struct RequestPiece {
  std::string info_hash;
  std::uint64_t piece_index = 0;  // zero-based
  bool operator==(const RequestPiece&) const = default;
};
// Repeats the info hash and index of the request it answers.
struct PieceData {
  std::string info_hash;
  std::uint64_t piece_index = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const PieceData&) const = default;
};
struct RequestMetadata {
  std::string info_hash;
  bool operator==(const RequestMetadata&) const = default;
};
struct Metadata {
  TorrentMetadata metadata;
  bool operator==(const Metadata&) const = default;
};
struct ListFiles {
  bool operator==(const ListFiles&) const = default;
};
struct FileList {
  std::vector<TorrentFileInfo> files;
  bool operator==(const FileList&) const = default;
};

}  // namespace wire

using wire::FileList;
using wire::ListFiles;
using wire::Metadata;
using wire::PieceData;
using wire::RequestMetadata;
using wire::RequestPiece;

struct TorrentMessage {
  using RequestPiece = wire::RequestPiece;
  using PieceData = wire::PieceData;
  using RequestMetadata = wire::RequestMetadata;
  using Metadata = wire::Metadata;
  using ListFiles = wire::ListFiles;
  using FileList = wire::FileList;

  // Alternatives in the protocol's variant order.
  using Variant = std::variant<RequestPiece, PieceData, RequestMetadata, Metadata, ListFiles, FileList>;

  Variant value;

  TorrentMessage() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, TorrentMessage>)TorrentMessage(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  bool operator==(const TorrentMessage&) const = default;
};

}  // namespace torrent
