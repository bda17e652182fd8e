#include "codec/text_buffers.h"

#include <mutex>
#include <vector>

namespace torrent {
namespace {

// Enough for the messages of a few downloads' and uploads' windows at once;
// more are made and freed as needed.
constexpr std::size_t kMaxKept = 64;

struct Kept {
  std::mutex mutex;
  std::vector<std::string> buffers;
};

Kept& kept() {
  // Never destroyed: exchanges may still end while the process exits.
  static auto* k = new Kept;
  return *k;
}

}  // namespace

PooledText::PooledText() {
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    if (!k.buffers.empty()) {
      text_ = std::move(k.buffers.back());
      k.buffers.pop_back();
      return;
    }
  }
  text_.reserve(kPooledTextBytes);
}

PooledText::~PooledText() {
  // A buffer grown for a large message (a file list, a metadata) goes.
  if (text_.capacity() < kPooledTextBytes || text_.capacity() > 2 * kPooledTextBytes) return;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.buffers.size() < kMaxKept) k.buffers.push_back(std::move(text_));
}

}  // namespace torrent
