#pragma once

// The bytes of one shared file, held in one anonymous mapping for the life of
// the table. One mapping per file (rather than one allocation per piece) lets
// the kernel back it with huge pages: on virtual machines that fault in guest
// memory page by page this makes loading several times faster.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace quillon {

class FileContent {
 public:
  FileContent() = default;
  FileContent(FileContent&& other) noexcept { swap(other); }
  FileContent& operator=(FileContent&& other) noexcept {
    FileContent(std::move(other)).swap(*this);
    return *this;
  }
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  ~FileContent();

  // Room for `capacity` bytes, writable; the size starts at `capacity`.
  static std::expected<FileContent, std::error_code> allocate(std::size_t capacity);

  // Makes room for `capacity` bytes, keeping the first size() bytes.
  std::expected<void, std::error_code> grow(std::size_t capacity);

  // Drops the bytes past `size` from view (the mapping keeps its capacity).
  void truncate(std::size_t size) { size_ = size < size_ ? size : size_; }

  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  void swap(FileContent& other) noexcept;

  void* mapping_ = nullptr;
  std::size_t mapping_length_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quillon
