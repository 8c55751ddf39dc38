// SPDX-License-Identifier: MIT
// The byte text the engine takes and gives: a document's bytes, any value,
// NUL included, with a 32-bit length.
//
// Failure model: making a text longer than kMaxTextLength throws
// TextTooLong; memory that cannot be had throws std::bad_alloc.
#ifndef BRINDLEX_TEXT_H
#define BRINDLEX_TEXT_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brindlex {

// The longest text there can be: lengths, positions and counts are 32-bit.
inline constexpr int32_t kMaxTextLength = 0x7FFFFFFF;

// Thrown when a result would hold more than kMaxTextLength bytes.
class TextTooLong : public std::length_error {
 public:
  TextTooLong() : std::length_error("text longer than 2147483647 bytes") {}
};

// A sequence of bytes with an explicit length. Any byte value may occur,
// NUL included. A value type: copies own their bytes.
//
// Memory: the large buffer (256 KiB or more) of a text that is destroyed
// or assigned over is kept for the next large text made on any thread, up
// to 4 buffers and 64 MiB in all, the largest kept first, so that texts
// made one after the other (file contents, results) reuse memory already
// in place instead of asking the system for fresh pages each time.
class Text {
 public:
  Text() noexcept = default;
  // Copies the bytes. Throws TextTooLong above kMaxTextLength bytes.
  explicit Text(std::string_view bytes);
  Text(const Text& other);
  Text(Text&& other) noexcept;
  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept;
  ~Text();

  int32_t length() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Never null, even for the empty text.
  const char* data() const noexcept { return data_ ? data_ : ""; }
  std::string_view view() const noexcept { return {data(), static_cast<size_t>(size_)}; }
  std::string str() const { return std::string(view()); }
  // The byte at a 1-based position; the position must lie in 1..length().
  unsigned char at(int32_t position) const noexcept;

 private:
  friend class TextBuilder;                          // hands its buffer over without a copy
  friend size_t held_bytes(const Text& t) noexcept;  // what the buffer holds
  void release() noexcept;
  char* data_ = nullptr;  // malloc'd, exactly size_ bytes in use
  int32_t size_ = 0;
  // Nonzero for a large buffer that goes back to be reused: its capacity,
  // in whole 4 KiB units (rounded down), and in the top bit whether the
  // platform's own memory for large buffers holds it.
  uint32_t spare_units_ = 0;
};

}  // namespace brindlex

#endif  // BRINDLEX_TEXT_H
