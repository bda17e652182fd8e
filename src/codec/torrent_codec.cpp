#include "codec/torrent_codec.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/text_buffers.h"
#include "p2p/io/stream_io.h"
#include "torrent/hot_message_json.h"
#include "torrent/limits.h"
#include "torrent/message_json.h"
#include "torrent/metadata_reader.h"

namespace torrent {
namespace {

using p2p::IoError;
using p2p::IoResult;

// What answers larger than a piece hold, over every exchange of the process.
std::atomic<std::size_t> large_answers_held{0};

// A share of kLargeAnswersBytes that grows with the answer it is for, given
// back when the answer is read. An answer that would grow past what is left
// is refused: the others go on, so some answer always finishes.
class LargeAnswerHold {
 public:
  LargeAnswerHold() = default;
  LargeAnswerHold(const LargeAnswerHold&) = delete;
  LargeAnswerHold& operator=(const LargeAnswerHold&) = delete;
  ~LargeAnswerHold() {
    if (bytes_ != 0) large_answers_held -= bytes_;
  }

  // Makes the share `bytes`; false when there is no room left for it.
  bool grow_to(std::size_t bytes) {
    if (bytes <= bytes_) return true;
    const std::size_t more = bytes - bytes_;
    std::size_t held = large_answers_held.load();
    do {
      if (held + more > kLargeAnswersBytes) return false;
    } while (!large_answers_held.compare_exchange_weak(held, held + more));
    bytes_ = bytes;
    return true;
  }

 private:
  std::size_t bytes_ = 0;
};

IoError no_room() {
  return IoError::invalid_data(
      fmt::format("answer of more than {} bytes refused: other long answers are being read", kMaxPieceMessageBytes));
}

// What an answer of `text` bytes is counted as while it is read: a metadata
// text and the digests taken from it (32 bytes for each 67 of text), or a
// file list's text and the tree the general reader builds from it.
std::size_t cost_of(std::size_t text, bool metadata) { return metadata ? text + text / 2 : 5 * text; }

// A long text in pages of its own: nothing is copied as it grows, and the
// pages go back to the system when it is dropped, where heap blocks of that
// size could stay with the process.
class MappedText {
 public:
  static constexpr std::size_t kPartBytes = 8 * 1024 * 1024;

  MappedText() = default;
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText() {
    for (const auto& part : parts_) ::munmap(part.data, kPartBytes);
  }

  // Free room at the end, a new part when the last is full; empty when no
  // memory is left.
  std::span<char> room() {
    if (parts_.empty() || parts_.back().used == kPartBytes) {
      void* page = ::mmap(nullptr, kPartBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) return {};
      parts_.push_back(Part{static_cast<char*>(page), 0});
    }
    Part& last = parts_.back();
    return {last.data + last.used, kPartBytes - last.used};
  }
  void grow(std::size_t n) {
    parts_.back().used += n;
    size_ += n;
  }
  bool append(std::string_view text) {
    while (!text.empty()) {
      const auto free = room();
      if (free.empty()) return false;
      const std::size_t n = std::min(free.size(), text.size());
      std::memcpy(free.data(), text.data(), n);
      grow(n);
      text.remove_prefix(n);
    }
    return true;
  }
  std::size_t size() const { return size_; }
  std::vector<std::string_view> views() const {
    std::vector<std::string_view> out;
    for (const auto& part : parts_) out.emplace_back(part.data, part.used);
    return out;
  }

 private:
  struct Part {
    char* data;
    std::size_t used;
  };
  std::vector<Part> parts_;
  std::size_t size_ = 0;
};

IoError too_long(std::size_t cap) {
  return IoError::invalid_data(fmt::format("message exceeds the limit of {} bytes", cap));
}

IoResult<TorrentMessage> decoded(std::expected<TorrentMessage, std::string> message) {
  if (message) {
    if (auto plausible = check_torrent_message(*message); !plausible) {
      message = std::unexpected(std::move(plausible.error()));
    }
  }
  if (!message) return std::unexpected(IoError::invalid_data(std::move(message.error())));
  return std::move(*message);
}

// The rest of a `Metadata` answer whose first `head` bytes are read, for a
// downloader: read into pages, then into digests.
asio::awaitable<IoResult<TorrentMessage>> read_long_metadata(p2p::Stream& stream, std::string_view head,
                                                             std::size_t cap, LargeAnswerHold& hold) {
  MappedText text;
  if (!text.append(head)) co_return std::unexpected(IoError::invalid_data("no memory left for the answer"));
  for (;;) {
    if (text.size() > cap) co_return std::unexpected(too_long(cap));
    auto room = text.room();
    if (room.empty()) co_return std::unexpected(IoError::invalid_data("no memory left for the answer"));
    const std::size_t want = std::min(room.size(), cap + 1 - text.size());
    auto n = co_await stream.read_some(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(room.data()), want));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    text.grow(*n);
    if (!hold.grow_to(cost_of(text.size(), true))) co_return std::unexpected(no_room());
  }
  const auto views = text.views();
  co_return decoded(read_compact_metadata(views));
}

// Reads to end of stream while the text stays within its cap, reading at
// most one byte past it, and decodes it. The text goes into a reused buffer,
// grown only for a response larger than any piece; such a response's cap
// is chosen by its leading variant key, and it must find room among
// kLargeAnswersBytes.
asio::awaitable<IoResult<TorrentMessage>> read_message(p2p::Stream& stream, bool response, bool compact) {
  PooledText buffer;
  std::string& text = buffer.text();
  text.resize(text.capacity());  // written only by the reads below
  std::size_t used = 0;
  std::size_t cap = response ? kMaxPieceMessageBytes : kMaxTorrentRequestBytes;
  std::optional<LargeAnswerHold> hold;
  bool metadata = false;
  for (;;) {
    if (used > cap) {
      const std::string_view head(text.data(), used);
      const std::size_t long_cap = response && !hold ? torrent_response_cap(head) : cap;
      if (long_cap <= cap) co_return std::unexpected(too_long(cap));
      metadata = leading_key(head) == "Metadata";
      hold.emplace();
      if (!hold->grow_to(cost_of(used, metadata))) co_return std::unexpected(no_room());
      cap = long_cap;
      if (metadata && compact) co_return co_await read_long_metadata(stream, head, cap, *hold);
    }
    if (used == text.size()) text.resize(std::min(std::max(2 * text.size(), kPooledTextBytes), cap + 1));
    const std::size_t want = std::min(text.size() - used, cap + 1 - used);
    auto n = co_await stream.read_some(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()) + used, want));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    used += *n;
    if (hold && !hold->grow_to(cost_of(used, metadata))) co_return std::unexpected(no_room());
  }
  const std::string_view whole(text.data(), used);
  if (response && compact && leading_key(whole) == "Metadata") co_return decoded(read_compact_metadata(whole));
  co_return decoded(decode_torrent_message(whole));
}

// Takes the message by value: the callers return this coroutine unstarted, so
// nothing it uses may live in their frames.
asio::awaitable<IoResult<void>> write_message(p2p::Stream& stream, TorrentMessage message) {
  PooledText buffer;
  std::string& text = buffer.text();
  text.clear();
  if (!write_hot_message(text, message)) text = write_torrent_message(message);
  co_return co_await p2p::write_all(
      stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

asio::awaitable<IoResult<TorrentMessage>> TorrentCodec::read_request(p2p::Stream& stream) {
  return read_message(stream, false, false);
}

asio::awaitable<IoResult<TorrentMessage>> TorrentCodec::read_response(p2p::Stream& stream) {
  return read_message(stream, true, compact_metadata_);
}

asio::awaitable<IoResult<void>> TorrentCodec::write_request(p2p::Stream& stream, TorrentMessage request) {
  return write_message(stream, std::move(request));
}

asio::awaitable<IoResult<void>> TorrentCodec::write_response(p2p::Stream& stream, TorrentMessage response) {
  return write_message(stream, std::move(response));
}

}  // namespace torrent
