// SPDX-License-Identifier: MIT
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "text/text_ops.h"

namespace brindlex {
namespace {

// Set once at start by the platform layer (and by tests), before any other
// thread starts, and only read after that, by every builder on any thread.
LargeBufferPolicy g_large_buffers;
// The memory of the last policy that had one of its own: a buffer from it
// goes back to it under any later policy.
struct LargeBufferMemory {
  void* (*remap)(void* data, size_t old_size, size_t size) noexcept = nullptr;
  void (*unmap)(void* data, size_t size) noexcept = nullptr;
};
LargeBufferMemory g_memory;

char* allocate(size_t size) {
  char* bytes = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (bytes == nullptr) throw std::bad_alloc();
  return bytes;
}

// The unit in which a Text records the capacity of a spare it holds, and
// the bit of that record that says the policy's memory holds it.
constexpr size_t kSpareUnit = 4096;
constexpr uint32_t kMappedSpare = uint32_t{1} << 31;
constexpr uint32_t kSpareUnits = kMappedSpare - 1;
static_assert(kSpareFrom % kSpareUnit == 0, "a spare holds whole units");
static_assert(sizeof(Text) == sizeof(char*) + 2 * sizeof(int32_t),
              "the spare's capacity fits where a Text had room to spare");
static_assert(size_t{kSpareUnits} * kSpareUnit > static_cast<size_t>(kMaxTextLength),
              "the record holds the capacity of any text's buffer");

// A large buffer, and where its memory came from: the policy's own
// (`mapped`) or the C library's. It goes back there, whatever policy is in
// force by then.
struct Spare {
  char* data = nullptr;
  size_t capacity = 0;
  bool mapped = false;
};

// Whether a large buffer of `size` bytes comes from the policy's own memory.
bool policy_maps(size_t size) noexcept {
  return size >= g_large_buffers.threshold && g_large_buffers.map != nullptr;
}

// A new large buffer of `size` bytes: the policy's memory from its
// threshold on, where it has its own, else the C library's.
Spare obtain(size_t size) {
  if (policy_maps(size)) {
    char* const data = static_cast<char*>(g_large_buffers.map(size));
    if (data == nullptr) throw std::bad_alloc();
    return {data, size, true};
  }
  char* const data = static_cast<char*>(std::malloc(size));
  if (data == nullptr) throw std::bad_alloc();
  return {data, size, false};
}

// Gives a large buffer back to the memory it came from.
void release(const Spare& buffer) noexcept {
  if (buffer.mapped) {
    g_memory.unmap(buffer.data, buffer.capacity);
  } else {
    std::free(buffer.data);
  }
}

// `buffer` resized to `size` bytes, its first `kept` bytes as they were (the
// rest undefined); on failure it throws and `buffer` is left as it was. The
// policy's memory resizes its own buffers by moving pages, not bytes; a
// buffer of the C library's that becomes large enough for the policy's is
// copied into one.
void resize(Spare& buffer, size_t size, size_t kept) {
  assert(kept <= buffer.capacity && kept <= size);
  if (buffer.mapped) {
    void* const moved = g_memory.remap(buffer.data, buffer.capacity, size);
    if (moved == nullptr) throw std::bad_alloc();
    buffer = {static_cast<char*>(moved), size, true};
    return;
  }
  if (policy_maps(size)) {
    const Spare bigger = obtain(size);
    if (kept != 0) std::memcpy(bigger.data, buffer.data, kept);
    std::free(buffer.data);
    buffer = bigger;
    return;
  }
  // Never asked for none, but realloc of zero bytes would free the buffer.
  char* const moved = static_cast<char*>(std::realloc(buffer.data, size == 0 ? 1 : size));
  if (moved == nullptr) throw std::bad_alloc();
  buffer = {moved, size, false};
}

// The spare buffers of the process, under one lock: a large buffer is
// taken or given back once per large text, so the lock is never held for
// long nor asked for often, and it is never held while memory is
// allocated or freed.
class SpareStore {
 public:
  // The smallest spare of at least `size` bytes, else the largest there
  // is, taken out; none when there are no spares.
  Spare take(size_t size) noexcept {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (count_ == 0) return {};
    size_t best = 0;
    for (size_t i = 1; i < count_; ++i) {
      const size_t capacity = spares_[i].capacity;
      const size_t best_capacity = spares_[best].capacity;
      const bool better = best_capacity < size ? capacity > best_capacity
                                               : capacity >= size && capacity < best_capacity;
      if (better) best = i;
    }
    return remove(best);
  }

  // Keeps `spare` (none: keeps nothing new), then lets the smallest go
  // until the spares are within the limits.
  void give_back(Spare spare) noexcept {
    for (;;) {
      Spare dropped;
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (spare.data != nullptr) {
          if (count_ < spares_.size() && spare.capacity <= limits_.bytes && limits_.buffers != 0) {
            spares_[count_++] = spare;
            bytes_ += spare.capacity;
          } else {
            dropped = spare;
          }
          spare = {};
        }
        if (dropped.data == nullptr && (count_ > limits_.buffers || bytes_ > limits_.bytes)) {
          size_t smallest = 0;
          for (size_t i = 1; i < count_; ++i) {
            if (spares_[i].capacity < spares_[smallest].capacity) smallest = i;
          }
          dropped = remove(smallest);
        }
      }
      if (dropped.data == nullptr) return;
      release(dropped);
    }
  }

  void set_limits(const SpareBuffers& limits) noexcept {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      limits_ = {.buffers = std::min(limits.buffers, kMostSpareBuffers), .bytes = limits.bytes};
    }
    give_back({});
  }
  SpareBuffers limits() noexcept {
    const std::lock_guard<std::mutex> hold(mutex_);
    return limits_;
  }
  SpareBuffers held() noexcept {
    const std::lock_guard<std::mutex> hold(mutex_);
    return {.buffers = count_, .bytes = bytes_};
  }

 private:
  Spare remove(size_t at) noexcept {
    assert(at < count_);
    const Spare spare = spares_[at];
    spares_[at] = spares_[--count_];
    bytes_ -= spare.capacity;
    return spare;
  }

  std::mutex mutex_;
  std::array<Spare, kMostSpareBuffers> spares_{};
  size_t count_ = 0;
  size_t bytes_ = 0;
  SpareBuffers limits_ = kDefaultSpareLimits;
};

// Made in place on first use and never destroyed: a text may be let go
// while the process exits, after static objects are gone.
SpareStore& spares() noexcept {
  alignas(SpareStore) static unsigned char storage[sizeof(SpareStore)];
  static SpareStore* const store = new (storage) SpareStore;
  return *store;
}

// A buffer of at least `size` bytes (size >= kSpareFrom) that will go back
// to the spares: the smallest spare that holds it, else the largest grown
// to `size` (its pages stay, only the rest is new), else a fresh one.
Spare spare_of_at_least(size_t size) {
  assert(size >= kSpareFrom);
  if (Spare spare = spares().take(size); spare.data != nullptr) {
    if (spare.capacity >= size) return spare;
    try {
      resize(spare, size, 0);
    } catch (const std::bad_alloc&) {
      spares().give_back(spare);
      throw;
    }
    return spare;
  }
  return obtain(size);
}

// Lets go of a builder's or a text's buffer: a large one back to the
// spares, any other to the memory it came from.
void let_go(const Spare& buffer, bool spare) noexcept {
  if (spare) {
    spares().give_back(buffer);
  } else {
    release(buffer);
  }
}

int32_t checked_length(size_t size) {
  if (size > static_cast<size_t>(kMaxTextLength)) throw TextTooLong();
  return static_cast<int32_t>(size);
}

}  // namespace

Text::Text(std::string_view bytes) {
  size_ = checked_length(bytes.size());
  if (size_ == 0) return;
  data_ = allocate(bytes.size());
  std::memcpy(data_, bytes.data(), bytes.size());
}

Text::Text(const Text& other) : Text(other.view()) {}

Text::Text(Text&& other) noexcept
    : data_(other.data_), size_(other.size_), spare_units_(other.spare_units_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.spare_units_ = 0;
}

Text& Text::operator=(const Text& other) {
  if (this != &other) *this = Text(other);
  return *this;
}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    spare_units_ = other.spare_units_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.spare_units_ = 0;
  }
  return *this;
}

Text::~Text() { release(); }

void Text::release() noexcept {
  const Spare buffer{data_, size_t{spare_units_ & kSpareUnits} * kSpareUnit,
                     (spare_units_ & kMappedSpare) != 0};
  let_go(buffer, spare_units_ != 0);
}

unsigned char Text::at(int32_t position) const noexcept {
  assert(position >= 1 && position <= size_);
  return static_cast<unsigned char>(data_[position - 1]);
}

void set_large_buffer_policy(const LargeBufferPolicy& policy) noexcept {
  assert(policy.granule != 0 && policy.threshold >= kSpareFrom);
  assert((policy.map == nullptr) == (policy.remap == nullptr) &&
         (policy.map == nullptr) == (policy.unmap == nullptr));
  // A buffer of the policy's memory is recorded in whole units, and given
  // back at exactly the size it was given.
  assert(policy.map == nullptr || policy.granule % kSpareUnit == 0);
  if (policy.map != nullptr) {
    assert(g_memory.unmap == nullptr ||
           (g_memory.remap == policy.remap && g_memory.unmap == policy.unmap));
    g_memory = {.remap = policy.remap, .unmap = policy.unmap};
  }
  g_large_buffers = policy;
}

size_t large_buffer_size(size_t size) noexcept {
  const size_t granule = g_large_buffers.granule;
  if (size < g_large_buffers.threshold || granule == 1 || size > SIZE_MAX - granule) return size;
  return (size + granule - 1) / granule * granule;
}

TextBuilder::TextBuilder(int32_t limit, size_t capacity)
    : limit_(static_cast<size_t>(limit < 0 ? 0 : limit)) {
  assert(limit <= kMaxTextLength);
  if (capacity > limit_) capacity = limit_;
  if (capacity != 0) reallocate(capacity);
}

TextBuilder::~TextBuilder() { let_go({data_, capacity_, mapped_}, spare_); }

void keep_spare_buffers(const SpareBuffers& limits) noexcept { spares().set_limits(limits); }
SpareBuffers spare_buffer_limits() noexcept { return spares().limits(); }
SpareBuffers spare_buffers_held() noexcept { return spares().held(); }

size_t held_bytes(const Text& t) noexcept {
  return t.spare_units_ != 0 ? size_t{t.spare_units_ & kSpareUnits} * kSpareUnit
                             : static_cast<size_t>(t.size_);
}

// Growth: geometric while the buffer is small, so that the copies of a heap
// buffer cost linear time in all; then in steps of kLargeGrowthStep, since a
// large buffer is a mapping of its own, which its memory (the platform's or
// the C library's) resizes by moving pages, not bytes. So the address space held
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
// is rounded alike and comes from the memory the policy gives. A buffer
// that becomes large is a spare, or one that will be: the bytes so far
// (fewer than kSpareFrom) are copied over. A spare that must grow grows in
// place where its memory can.
void TextBuilder::reallocate(size_t capacity) {
  capacity = large_buffer_size(capacity);
  if (!spare_ && capacity >= kSpareFrom) {
    const Spare spare = spare_of_at_least(capacity);
    if (size_ != 0) std::memcpy(spare.data, data_, size_);
    std::free(data_);
    data_ = spare.data;
    capacity_ = spare.capacity;
    spare_ = true;
    mapped_ = spare.mapped;
    return;
  }
  if (spare_) {
    Spare buffer{data_, capacity_, mapped_};
    resize(buffer, capacity, std::min(size_, capacity));
    data_ = buffer.data;
    capacity_ = buffer.capacity;
    mapped_ = buffer.mapped;
    return;
  }
  char* bigger = static_cast<char*>(std::realloc(data_, capacity == 0 ? 1 : capacity));
  if (bigger == nullptr) throw std::bad_alloc();
  data_ = bigger;
  capacity_ = capacity;
}

Text TextBuilder::finish() noexcept {
  assert(size_ <= limit_);
  Text result;
  if (size_ != 0 && spare_) {
    // Kept whole, to go back to the spares whole.
    assert(!mapped_ || capacity_ % kSpareUnit == 0);
    result.spare_units_ =
        static_cast<uint32_t>(std::min<size_t>(capacity_ / kSpareUnit, kSpareUnits)) |
        (mapped_ ? kMappedSpare : 0);
  } else if (size_ != 0) {
    // Give back the unused tail; a failed shrink keeps the larger buffer.
    if (capacity_ > size_ + size_ / 8 + 64) {
      if (char* exact = static_cast<char*>(std::realloc(data_, size_))) data_ = exact;
    }
  } else {
    let_go({data_, capacity_, mapped_}, spare_);
    data_ = nullptr;
  }
  // The analyzer loses a buffer handed to the spares (kept in storage that
  // is never destroyed) and reports it lost here.
  result.data_ = data_;  // NOLINT(clang-analyzer-unix.Malloc)
  result.size_ = static_cast<int32_t>(size_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  spare_ = false;
  mapped_ = false;
  return result;
}

bool equals(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }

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
