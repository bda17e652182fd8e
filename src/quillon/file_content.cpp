/*
 * Holds one file's bytes in a private anonymous mapping that is released when the object is
 * destroyed. allocate maps the memory, and for 2 MiB or more it over-maps so the data can start on
 * a huge-page boundary. grow moves the kept bytes into a larger allocation and swaps it in. Moves
 * use swap, so a moved-from object ends up empty or holding the target's old mapping, which its
 * destructor then unmaps.
 */
#include "quillon/file_content.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillon {
namespace {

// 2 << 20 is 2 MiB, the huge-page size used for alignment.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

FileContent::~FileContent() {
  // The whole mapping is unmapped from its own start, not from the aligned data_.
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_length_);
}

void FileContent::swap(FileContent& other) noexcept {
  std::swap(mapping_, other.mapping_);
  std::swap(mapping_length_, other.mapping_length_);
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

std::expected<FileContent, std::error_code> FileContent::allocate(std::size_t capacity) {
  FileContent out;
  // Zero capacity gives an empty object with no mapping and a null data pointer.
  if (capacity == 0) return out;
  // Huge pages need 2 MiB alignment: map one extra huge page and start at
  // the first boundary inside.
  const bool huge = capacity >= kHugePage;
  // For a 3 MiB capacity, 5 MiB are mapped; aligning up skips less than 2 MiB, so at least 3 MiB
  // remain past the boundary.
  const std::size_t length = huge ? capacity + kHugePage : capacity;
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return std::unexpected(std::error_code(errno, std::generic_category()));
  out.mapping_ = mapping;
  out.mapping_length_ = length;
  auto address = reinterpret_cast<std::uintptr_t>(mapping);
  if (huge) {
    // Rounds up to the next 2 MiB multiple, for example 0x7f0000100000 becomes 0x7f0000200000, and
    // an address already aligned stays as it is.
    address = (address + kHugePage - 1) & ~(kHugePage - 1);
    // Both are hints: where they are refused the mapping works with small pages.
    ::madvise(reinterpret_cast<void*>(address), capacity, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    ::madvise(reinterpret_cast<void*>(address), capacity, MADV_POPULATE_WRITE);
#endif
  }
  out.data_ = reinterpret_cast<std::uint8_t*>(address);
  out.size_ = capacity;
  out.capacity_ = capacity;
  return out;
}

std::expected<void, std::error_code> FileContent::grow(std::size_t capacity) {
  // Within the current capacity only the size changes, so this can also lengthen the view back
  // over bytes already in the mapping.
  if (capacity <= capacity_) {
    size_ = capacity;
    return {};
  }
  auto bigger = allocate(capacity);
  if (!bigger) return std::unexpected(bigger.error());
  // Only the first size_ bytes are copied; the rest of the new anonymous mapping reads as zero.
  if (size_ > 0) std::memcpy(bigger->data_, data_, size_);
  // After the swap, `bigger` holds the old mapping and unmaps it when it is destroyed.
  swap(*bigger);
  return {};
}

}  // namespace quillon
