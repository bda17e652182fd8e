/*
 * Turns one torrent request into a TorrentAnswer. It visits the message's variant with Answerer,
 * which looks at the file on disk through the table's SeedCatalog before it answers. Piece,
 * metadata and list requests each fill a request line and the follow-up lines the catalog adds.
 * They then set either an answer or a pending flag. Any other alternative falls to a template and
 * gets an empty answer. A second visitor, DebugWriter, writes any message as nested records
 * through overloaded append functions, all writing into one string.
 */
#include "quillon/torrent_answer.h"

#include <fmt/format.h>

#include <iterator>

#include "console/debug_text.h"
#include "console/log_text.h"
#include "torrent/log_text.h"

namespace quillon {
namespace {

using torrent::TorrentMessage;

// The requested hash as the request line shows it: a peer's text, so cut
// and escaped.
std::string shown_hash(const std::string& info_hash) { return corvane::log_text(torrent::short_hash(info_hash)); }

// Holds the table by reference, so an Answerer must not outlive the table it was given.
struct Answerer {
  const Quillon& table;
  PieceReading reading;

  TorrentAnswer operator()(const torrent::TorrentMessage::RequestPiece& r) const {
    TorrentAnswer out{fmt::format("[TORRENT] 📥 Piece {} requested for: {}", r.piece_index, shown_hash(r.info_hash)),
                      {}, std::nullopt};
    // The catalog is reached through a shared pointer, which allows its non-const calls even
    // though the table here is const.
    torrent::SeedCatalog& files = *table.files();
    // Checks the file on disk first. If the file is unknown, gone or resized, the result is null
    // and the reason is added to out.lines.
    const auto offered = files.offered_now(r.info_hash, &out.lines);
    // The bound is the piece count of the size offered now. For example, a file of exactly two
    // pieces accepts indexes 0 and 1 only.
    if (offered && r.piece_index < torrent::piece_count(offered->size)) {
      // In Deferred mode the request is only flagged. Nothing is read here, and answer stays empty
      // for the caller to fill.
      if (reading == PieceReading::Deferred) {
        out.piece_pending = true;
      } else if (auto data = files.read_piece(r.info_hash, r.piece_index, &out.lines)) {
        out.answer = torrent::TorrentMessage::PieceData{r.info_hash, r.piece_index, std::move(*data)};
      }
    }
    return out;
  }
  TorrentAnswer operator()(const torrent::TorrentMessage::RequestMetadata& r) const {
    TorrentAnswer out{fmt::format("[TORRENT] 📥 Metadata requested for: {}", shown_hash(r.info_hash)), {},
                      std::nullopt};
    torrent::SeedCatalog& files = *table.files();
    // A file not offered now gets neither an answer nor the pending flag.
    if (!files.offered_now(r.info_hash, &out.lines)) return out;
    // Cached metadata is answered at once. Without it, the request waits for the table's hashing
    // to produce the metadata.
    if (auto metadata = files.cached_metadata(r.info_hash, &out.lines)) {
      out.answer = torrent::TorrentMessage::Metadata{std::move(*metadata)};
    } else {
      out.metadata_pending = true;
    }
    return out;
  }
  TorrentAnswer operator()(const torrent::TorrentMessage::ListFiles&) const {
    TorrentAnswer out{"[TORRENT] 📥 File list requested", {}, std::nullopt};
    // The list is always answered, even when it is empty.
    out.answer = torrent::TorrentMessage::FileList{table.files()->list_files_now(&out.lines)};
    return out;
  }
  // Any alternative without its own overload, including every response variant, gets a fully empty
  // answer with no request line.
  template <class Response>
  TorrentAnswer operator()(const Response&) const {
    return {};
  }
};

using Out = std::back_insert_iterator<std::string>;

// Texts are quoted and escaped, while numbers print bare.
void append(Out out, const std::string& text) { fmt::format_to(out, "{}", corvane::debug_quoted(text)); }
void append(Out out, std::uint64_t n) { fmt::format_to(out, "{}", n); }
void append(Out out, std::uint8_t n) { fmt::format_to(out, "{}", n); }
// These two are declared ahead because the vector template's unqualified call finds overloads in
// this namespace only if they are declared before the template. Argument-dependent lookup searches
// torrent and std, not here.
void append(Out out, const torrent::TorrentFileInfo& f);
void append(Out out, const torrent::TorrentMetadata& m);

// Writes the items between brackets, separated by commas, so an empty vector prints [].
template <class T>
void append(Out out, const std::vector<T>& items) {
  *out++ = '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) fmt::format_to(out, ", ");
    append(out, items[i]);
  }
  *out++ = ']';
}

// Name { a: x, b: y }
template <class... Fields>
void append_record(Out out, std::string_view name, const Fields&... fields) {
  // A doubled brace prints a single one, so this writes, for example, "Metadata { ".
  fmt::format_to(out, "{} {{ ", name);
  bool first = true;
  // Writes the separator before every field except the first.
  auto one = [&](const auto& field) {
    if (!first) fmt::format_to(out, ", ");
    first = false;
    fmt::format_to(out, "{}: ", field.first);
    append(out, field.second);
  };
  (one(fields), ...);
  fmt::format_to(out, " }}");
}

// Pairs a field name with a reference to its value, not a copy. append_record uses the pair within
// the same full expression.
template <class T>
std::pair<std::string_view, const T&> f(std::string_view name, const T& value) {
  return {name, value};
}

void append(Out out, const torrent::TorrentFileInfo& v) {
  append_record(out, "TorrentFileInfo", f("info_hash", v.info_hash), f("filename", v.filename), f("size", v.size));
}

void append(Out out, const torrent::TorrentMetadata& v) {
  append_record(out, "TorrentMetadata", f("info_hash", v.info_hash), f("filename", v.filename),
                f("file_size", v.file_size), f("piece_size", v.piece_size), f("pieces", v.pieces),
                f("announce", v.announce));
}

// Appends to the caller's string through a back inserter, writing one record per alternative.
struct DebugWriter {
  Out out;
  void operator()(const torrent::TorrentMessage::RequestPiece& v) const {
    append_record(out, "RequestPiece", f("info_hash", v.info_hash), f("piece_index", v.piece_index));
  }
  void operator()(const torrent::TorrentMessage::PieceData& v) const {
    append_record(out, "PieceData", f("info_hash", v.info_hash), f("piece_index", v.piece_index), f("data", v.data));
  }
  void operator()(const torrent::TorrentMessage::RequestMetadata& v) const {
    append_record(out, "RequestMetadata", f("info_hash", v.info_hash));
  }
  void operator()(const torrent::TorrentMessage::Metadata& v) const {
    append_record(out, "Metadata", f("metadata", v.metadata));
  }
  // ListFiles has no fields, so only its name is written.
  void operator()(const torrent::TorrentMessage::ListFiles&) const { fmt::format_to(out, "ListFiles"); }
  void operator()(const torrent::TorrentMessage::FileList& v) const { append_record(out, "FileList", f("files", v.files)); }
};

}  // namespace

TorrentAnswer answer_torrent_request(const Quillon& table, const torrent::TorrentMessage& request,
                                     PieceReading reading) {
  // Builds a new Answerer for each request, holding the table by reference for the length of this
  // call.
  return std::visit(Answerer{table, reading}, request.value);
}

std::string debug_text(const torrent::TorrentMessage& message) {
  std::string out;
  // Every alternative has an overload in DebugWriter, so every message produces text.
  std::visit(DebugWriter{std::back_inserter(out)}, message.value);
  return out;
}

}  // namespace quillon
