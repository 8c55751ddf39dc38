#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "text/text_ops.h"

namespace brindlex {
namespace {

// Set once at start by the platform layer (and by tests), before any other
// thread starts, and only read after that, by every builder on any thread.
LargeBufferPolicy g_large_buffers;

// A buffer just obtained: advised when large.
char* fresh(char* data, size_t size) noexcept {
  if (size >= kLargeBuffer && g_large_buffers.advice != nullptr) g_large_buffers.advice(data, size);
  return data;
}

char* allocate(size_t size) {
  char* bytes = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (bytes == nullptr) throw std::bad_alloc();
  return bytes;
}

int32_t checked_length(size_t size) {
  if (size > static_cast<size_t>(kMaxTextLength)) throw TextTooLong();
  return static_cast<int32_t>(size);
}

// The critical factorisation of a two-way search: the start of the
// maximal suffix of `x` under one byte order (`reversed` flips it), minus
// one, and that suffix's period in `*period`.
ptrdiff_t maximal_suffix(std::string_view x, bool reversed, size_t* period) {
  const ptrdiff_t m = static_cast<ptrdiff_t>(x.size());
  ptrdiff_t ms = -1;  // the suffix starts at ms + 1
  ptrdiff_t j = 0;
  ptrdiff_t k = 1;
  ptrdiff_t p = 1;
  while (j + k < m) {
    const unsigned char a = static_cast<unsigned char>(x[static_cast<size_t>(j + k)]);
    const unsigned char b = static_cast<unsigned char>(x[static_cast<size_t>(ms + k)]);
    if (reversed ? a > b : a < b) {
      j += k;
      k = 1;
      p = j - ms;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      ms = j;
      j = ms + 1;
      k = p = 1;
    }
  }
  *period = static_cast<size_t>(p);
  return ms;
}

// 0-based index of the first occurrence of `needle` in `hay` at or after
// `from`, or npos. `needle` is not empty. A two-way search: linear in
// hay.size() + needle.size() on every input, with no allocation.
size_t find_bytes(std::string_view hay, std::string_view needle, size_t from) {
  assert(!needle.empty());
  if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
  const char* const y = hay.data() + from;
  const ptrdiff_t n = static_cast<ptrdiff_t>(hay.size() - from);
  const char* const x = needle.data();
  const ptrdiff_t m = static_cast<ptrdiff_t>(needle.size());
  if (m == 1) {
    const void* hit = std::memchr(y, x[0], static_cast<size_t>(n));
    return hit == nullptr ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
  }
  size_t p1 = 0;
  size_t p2 = 0;
  const ptrdiff_t i1 = maximal_suffix(needle, false, &p1);
  const ptrdiff_t i2 = maximal_suffix(needle, true, &p2);
  const ptrdiff_t ell = i1 > i2 ? i1 : i2;  // the critical position, minus one
  ptrdiff_t per = static_cast<ptrdiff_t>(i1 > i2 ? p1 : p2);
  const auto found = [&](ptrdiff_t j) { return from + static_cast<size_t>(j); };
  assert(ell + 1 + per <= m);  // the period of a suffix fits in it
  if (std::memcmp(x, x + per, static_cast<size_t>(ell + 1)) == 0) {
    // The needle is periodic: remember how much of its start matched.
    ptrdiff_t memory = -1;
    for (ptrdiff_t j = 0; j <= n - m;) {
      ptrdiff_t i = (ell > memory ? ell : memory) + 1;
      while (i < m && x[i] == y[i + j]) ++i;
      if (i < m) {
        j += i - ell;
        memory = -1;
        continue;
      }
      i = ell;
      while (i > memory && x[i] == y[i + j]) --i;
      if (i <= memory) return found(j);
      j += per;
      memory = m - per - 1;
    }
  } else {
    per = (ell + 1 > m - ell - 1 ? ell + 1 : m - ell - 1) + 1;
    for (ptrdiff_t j = 0; j <= n - m;) {
      ptrdiff_t i = ell + 1;
      while (i < m && x[i] == y[i + j]) ++i;
      if (i < m) {
        j += i - ell;
        continue;
      }
      i = ell;
      while (i >= 0 && x[i] == y[i + j]) --i;
      if (i < 0) return found(j);
      j += per;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Text::Text(std::string_view bytes) {
  size_ = checked_length(bytes.size());
  if (size_ == 0) return;
  data_ = allocate(bytes.size());
  std::memcpy(data_, bytes.data(), bytes.size());
}

Text::Text(const Text& other) : Text(other.view()) {}

Text::Text(Text&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

Text& Text::operator=(const Text& other) {
  if (this != &other) *this = Text(other);
  return *this;
}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

Text::~Text() { std::free(data_); }

unsigned char Text::at(int32_t position) const noexcept {
  assert(position >= 1 && position <= size_);
  return static_cast<unsigned char>(data_[position - 1]);
}

void set_large_buffer_policy(const LargeBufferPolicy& policy) noexcept {
  assert(policy.granule != 0 && policy.bookkeeping < policy.granule);
  g_large_buffers = policy;
}

size_t large_buffer_size(size_t size) noexcept {
  const size_t granule = g_large_buffers.granule;
  const size_t bookkeeping = g_large_buffers.bookkeeping;
  if (size < kLargeBuffer || granule == 1 || size > SIZE_MAX - 2 * granule) return size;
  return (size + bookkeeping + granule - 1) / granule * granule - bookkeeping;
}

TextBuilder::TextBuilder(int32_t limit, size_t capacity)
    : limit_(static_cast<size_t>(limit < 0 ? 0 : limit)) {
  assert(limit <= kMaxTextLength);
  if (capacity > limit_) capacity = limit_;
  if (capacity != 0) reallocate(capacity);
}

TextBuilder::~TextBuilder() { std::free(data_); }

// Growth through realloc: geometric while the buffer is small, so that the
// copies of a heap buffer cost linear time in all; then in steps of
// kLargeGrowthStep, since a large buffer is a mapping of its own that the C
// library resizes by moving pages, not bytes. So the address space held
// beyond the room last asked for stays under one step and one granule of
// the large-buffer rounding (2 MiB where large pages are used): 16 MiB in
// all, so that a limit on it (ulimit -v, strict overcommit) does not fail a
// text that fits.
void TextBuilder::grow(size_t extra) {
  constexpr size_t kLargeGrowthStep = size_t{14} << 20;
  if (extra > limit_ - size_) throw TextTooLong();
  size_t wanted = size_ + extra;
  size_t next = capacity_ < 4096 ? 4096 : capacity_ + std::min(capacity_ / 2, kLargeGrowthStep);
  if (next < wanted) next = wanted;
  if (next > limit_) next = limit_ < wanted ? wanted : limit_;
  reallocate(next);
}

void TextBuilder::make_room(size_t extra) {
  if (extra > limit_ - size_) {
    // Room past the limit may be asked for; only a commit past it fails.
    reallocate(size_ + extra);
    return;
  }
  grow(extra);
}

// The one place a builder's buffer changes size, so that every large one
// is rounded and advised alike: a large buffer whose mapping were not
// advised whole would be split in two, and could no longer grow in place.
void TextBuilder::reallocate(size_t capacity) {
  capacity = large_buffer_size(capacity);
  char* bigger = static_cast<char*>(std::realloc(data_, capacity == 0 ? 1 : capacity));
  if (bigger == nullptr) throw std::bad_alloc();
  data_ = fresh(bigger, capacity);
  capacity_ = capacity;
}

Text TextBuilder::finish() noexcept {
  assert(size_ <= limit_);
  Text result;
  if (size_ != 0) {
    // Give back the unused tail; a failed shrink keeps the larger buffer.
    if (capacity_ > size_ + size_ / 8 + 64) {
      if (char* exact = static_cast<char*>(std::realloc(data_, size_))) data_ = exact;
    }
    result.data_ = data_;
    result.size_ = static_cast<int32_t>(size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  return result;
}

int32_t length(const Text& t) noexcept { return t.length(); }

Text concat(const Text& a, const Text& b) {
  TextBuilder out(kMaxTextLength,
                  static_cast<size_t>(a.length()) + static_cast<size_t>(b.length()));
  out.append(a.view());
  out.append(b.view());
  return out.finish();
}

bool equals(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }

Text substring(const Text& t, int32_t start, int32_t count) {
  assert(start >= 1 && count >= 0);
  if (start > t.length()) return Text();
  const int32_t available = t.length() - start + 1;
  return Text(t.view().substr(static_cast<size_t>(start - 1),
                              static_cast<size_t>(count < available ? count : available)));
}

int32_t find(const Text& t, const Text& needle, int32_t start) noexcept {
  assert(start >= 1);
  if (t.empty()) return 0;
  if (needle.empty()) return start;
  if (start > t.length()) return 0;
  const size_t hit = find_bytes(t.view(), needle.view(), static_cast<size_t>(start - 1));
  return hit == std::string_view::npos ? 0 : static_cast<int32_t>(hit + 1);
}

int32_t find_any(const Text& t, const Text& set, int32_t start) noexcept {
  assert(start >= 1);
  if (t.empty()) return 0;
  if (set.empty()) return start;
  if (start > t.length()) return 0;
  bool member[256] = {};
  for (const char c : set.view()) member[static_cast<unsigned char>(c)] = true;
  const std::string_view bytes = t.view();
  for (size_t i = static_cast<size_t>(start - 1); i < bytes.size(); ++i) {
    if (member[static_cast<unsigned char>(bytes[i])]) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

// Two passes over t: one counts the occurrences so that the result is
// allocated once at its exact size, the second copies.
Text replace_all(const Text& t, const Text& match, const Text& replacement) {
  if (match.empty() || t.empty() || t.length() < match.length()) return t;
  const std::string_view hay = t.view();
  const std::string_view needle = match.view();
  int64_t occurrences = 0;
  for (size_t at = find_bytes(hay, needle, 0); at != std::string_view::npos;
       at = find_bytes(hay, needle, at + needle.size())) {
    ++occurrences;
  }
  if (occurrences == 0) return t;
  const int64_t size = static_cast<int64_t>(hay.size()) +
                       occurrences * (static_cast<int64_t>(replacement.length()) - match.length());
  if (size > kMaxTextLength) throw TextTooLong();
  TextBuilder out(kMaxTextLength, static_cast<size_t>(size));
  size_t done = 0;
  for (size_t at = find_bytes(hay, needle, 0); at != std::string_view::npos;
       at = find_bytes(hay, needle, at + needle.size())) {
    out.append(hay.substr(done, at - done));
    out.append(replacement.view());
    done = at + needle.size();
  }
  out.append(hay.substr(done));
  assert(out.size() == static_cast<size_t>(size));
  return out.finish();
}

Text to_lower(const Text& t) {
  TextBuilder out(kMaxTextLength, static_cast<size_t>(t.length()));
  for (const char c : t.view()) {
    const unsigned char byte = static_cast<unsigned char>(c);
    unsigned char lower = byte;
    if (byte >= 'A' && byte <= 'Z') {
      lower = static_cast<unsigned char>(byte + 32);
    } else {
      switch (byte) {
        case 0x80:
          lower = 0x87;
          break;
        case 0x8E:
          lower = 0x84;
          break;
        case 0x8F:
          lower = 0x86;
          break;
        case 0x90:
          lower = 0x82;
          break;
        case 0x99:
          lower = 0x94;
          break;
        case 0x9A:
          lower = 0x81;
          break;
        case 0xA5:
          lower = 0xA4;
          break;
        default:
          break;
      }
    }
    out.push_back(static_cast<char>(lower));
  }
  return out.finish();
}

WideText first_field(const WideText& w, const WideText& delimiter) {
  const size_t at = w.view().find(delimiter.view());
  return at == std::u16string_view::npos ? w : WideText(w.view().substr(0, at));
}

namespace {
bool in_set(char16_t unit, std::u16string_view set) {
  return set.find(unit) != std::u16string_view::npos;
}
}  // namespace

WideText trim_left_any(const WideText& w, const WideText& set) {
  std::u16string_view units = w.view();
  while (!units.empty() && in_set(units.front(), set.view())) units.remove_prefix(1);
  return WideText(units);
}

WideText trim_right_any(const WideText& w, const WideText& set) {
  std::u16string_view units = w.view();
  while (!units.empty() && in_set(units.back(), set.view())) units.remove_suffix(1);
  return WideText(units);
}

}  // namespace brindlex
