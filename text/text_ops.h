// SPDX-License-Identifier: MIT
// The operations on texts that the program and the engine are built from,
// with their exact edge behaviour, and the UTF-16 text used where the
// program meets the platform. (The naive model's own operations, such as
// find and replace_all, are in tests/strip/model_text.h.)
//
// Failure model: an operation whose result would be longer than
// kMaxTextLength throws TextTooLong; memory that cannot be had throws
// std::bad_alloc. Nothing else ever fails: positions outside a text are
// resolved by the rules of each operation, never reported.
#ifndef BRINDLEX_TEXT_TEXT_OPS_H
#define BRINDLEX_TEXT_TEXT_OPS_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <brindlex/text.h>

namespace brindlex {

// Large buffers. A text of many megabytes is written once, front to back,
// and the first touch of each small memory page costs a fault; the platform
// layer may install a policy for every buffer of at least `threshold` bytes
// (kLargeBuffer unless it says otherwise, and never below kSpareFrom) that
// a builder obtains or resizes:
// - `granule`: the buffer's size is rounded up to whole granules, so that
//   the system can back all of it with large pages and none of it shares a
//   large page with other memory. A granule of 1 (the default) rounds
//   nothing. The rounding adds less than one granule. With a memory of
//   the platform's own (below), a multiple of 4096.
// - `map`, `remap`, `unmap`: the platform's own memory for such buffers, in
//   place of the C library's, so that it can be prepared before its first
//   byte is written. `map` returns `size` bytes (whole granules), or null
//   when it cannot; `remap` resizes a buffer it gave, keeping the bytes the
//   two sizes share, and may move it, or returns null and leaves it as it
//   was; `unmap` takes it back. None of the three may throw. All null (the
//   default): the C library's. A buffer always goes back to the memory it
//   came from, whatever policy is in force by then: a policy with a memory
//   of its own may be followed by one with the same memory or with none.
inline constexpr size_t kLargeBuffer = size_t{4} << 20;
struct LargeBufferPolicy {
  size_t threshold = kLargeBuffer;
  size_t granule = 1;
  void* (*map)(size_t size) noexcept = nullptr;
  void* (*remap)(void* data, size_t old_size, size_t size) noexcept = nullptr;
  void (*unmap)(void* data, size_t size) noexcept = nullptr;
};
void set_large_buffer_policy(const LargeBufferPolicy& policy) noexcept;
// The size a buffer of `size` bytes is given under the policy in force:
// `size` itself when it is below the threshold or no rounding is asked for.
size_t large_buffer_size(size_t size) noexcept;

// Spare buffers. A builder that needs a buffer of kSpareFrom bytes or
// more takes the smallest spare that holds it, if one does, and a Text
// that lets go of such a buffer gives it back, so that a process making
// large texts one after the other, on any threads, writes into memory it
// already has: a fresh buffer costs a fault (and the kernel's zeroing) for
// every page, and on several threads at once each unmapping interrupts
// them all. The spares are bounded in number and in bytes; a buffer given
// back beyond the limits goes back to the memory it came from, the
// smallest first, so the largest stay (a buffer larger than the byte limit
// is never kept). Safe from any thread; a spare is taken as it is (its
// bytes are left as they were).
inline constexpr size_t kSpareFrom = size_t{256} << 10;
struct SpareBuffers {
  size_t buffers = 0;
  size_t bytes = 0;
};
// The limits a process starts with (include/brindlex/text.h says them).
// Under AddressSanitizer none are kept unless asked for, so that a buffer
// used after it was let go is caught, not handed to the next text.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINDLEX_SPARES_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(BRINDLEX_SPARES_OFF)
inline constexpr SpareBuffers kDefaultSpareLimits{};
#else
inline constexpr SpareBuffers kDefaultSpareLimits{.buffers = 4, .bytes = size_t{64} << 20};
#endif
// The most spares there can be, whatever the limits ask.
inline constexpr size_t kMostSpareBuffers = 160;
// Sets the limits, at most kMostSpareBuffers buffers; the spares beyond
// them are let go at once. {0, 0} keeps none.
void keep_spare_buffers(const SpareBuffers& limits) noexcept;
SpareBuffers spare_buffer_limits() noexcept;
// The spares held now.
SpareBuffers spare_buffers_held() noexcept;
// The bytes `t`'s buffer holds: its length, or the whole capacity of a
// large buffer that goes back to the spares.
size_t held_bytes(const Text& t) noexcept;

// Builds one Text by appending. Grows its buffer geometrically, in place where
// it can, so a large result is never copied twice, and refuses to grow past its
// limit: append throws TextTooLong when the result would exceed the limit.
class TextBuilder {
 public:
  // `limit` caps the finished length (at most kMaxTextLength); `capacity`
  // is a first reservation, a hint only.
  explicit TextBuilder(int32_t limit = kMaxTextLength, size_t capacity = 0);
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;
  ~TextBuilder();

  void append(const char* bytes, size_t count) {
    if (count > capacity_ - size_) {
      // grow() refuses anything past the limit, so no copy can be larger.
      if (count > limit_) throw TextTooLong();
      grow(count);
    }
    if (count != 0) std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char byte) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = byte;
  }
  // Direct writing, for loops that produce bytes faster than append calls:
  // room() makes space for at least `count` more bytes and returns where
  // they go; commit() then takes the end of what was actually written. The
  // limit applies to what is committed, not to the room asked for.
  char* room(size_t count) {
    if (count > capacity_ - size_) make_room(count);
    return data_ + size_;
  }
  void commit(const char* end) {
    const size_t size = static_cast<size_t>(end - data_);
    assert(size <= capacity_);
    if (size > limit_) throw TextTooLong();
    size_ = size;
  }
  size_t size() const noexcept { return size_; }
  // Hands the bytes over as a Text; the builder is empty afterwards.
  Text finish() noexcept;

 private:
  void grow(size_t extra);
  void make_room(size_t extra);
  void reallocate(size_t capacity);
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t limit_;
  bool spare_ = false;   // data_ is a large buffer that goes back to the spares
  bool mapped_ = false;  // and the policy's memory holds it
};

// Same length and the same byte at every position.
bool equals(const Text& a, const Text& b) noexcept;
// A to Z made small, and seven fixed code page 437 pairs; nothing else.
Text to_lower(const Text& t);

// A sequence of UTF-16 code units with an explicit length, used where the
// program meets the platform: command tail, patterns, names.
class WideText {
 public:
  WideText() = default;
  explicit WideText(std::u16string_view units) : units_(units) {}
  int32_t length() const noexcept { return static_cast<int32_t>(units_.size()); }
  bool empty() const noexcept { return units_.empty(); }
  std::u16string_view view() const noexcept { return units_; }

 private:
  std::u16string units_;
};

// The units before the first whole occurrence of `delimiter`; w itself when
// it does not occur; empty when w is empty or begins with it.
WideText first_field(const WideText& w, const WideText& delimiter);
// w without its longest leading (trailing) run of units found in `set`.
WideText trim_left_any(const WideText& w, const WideText& set);
WideText trim_right_any(const WideText& w, const WideText& set);

// Conversions between bytes and UTF-16 in the platform's 8-bit character
// set: the ANSI code page on Windows (bytes it does not define and units it
// lacks are replaced by the system's own rules, a lacking unit often by
// "?"), ISO-8859-1 elsewhere (every byte is the unit of the same value, a
// unit above 255 becomes "?"). ASCII maps to itself both ways; NUL is
// converted like any other byte; the empty text gives the empty text.
// to_narrow reads exactly the units of `w` (a view may end inside a longer
// string) and throws TextTooLong when they are more than kMaxTextLength.
WideText to_wide(const Text& t);
Text to_narrow(std::u16string_view w);

}  // namespace brindlex

#endif  // BRINDLEX_TEXT_TEXT_OPS_H
