#pragma once

// Reusable text buffers for the torrent codec. A piece travels as a quarter
// megabyte of JSON; a fresh buffer per message would go to mmap and back
// (with its page faults) for every piece, and growing one by doubling would
// copy and clear it several times over. A buffer taken here is given back
// when its holder ends, and a bounded number of them are kept.

#include <cstddef>
#include <string>

namespace torrent {

// Large enough for the JSON of any full piece.
inline constexpr std::size_t kPooledTextBytes = 272 * 1024;

class PooledText {
 public:
  PooledText();
  ~PooledText();
  PooledText(const PooledText&) = delete;
  PooledText& operator=(const PooledText&) = delete;

  // Its capacity is at least kPooledTextBytes; its content is whatever the
  // holder puts in (the last holder's bytes may still be there).
  std::string& text() { return text_; }

 private:
  std::string text_;
};

}  // namespace torrent
