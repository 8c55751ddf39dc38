// SPDX-License-Identifier: MIT
// Large text buffers on Linux: once use_large_buffers() has run, a large
// builder's buffer lies in a mapping of its own, made of whole huge pages,
// that the kernel may back with huge pages (THPeligible in
// /proc/self/smaps), and small buffers are left alone.
#include <gtest/gtest.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "io/io.h"
#include "text/text_ops.h"

namespace brindlex::io {
namespace {

// Whether transparent huge pages can be had at all ("never" turns them off).
bool huge_pages_available() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(in, modes) && modes.find("[never]") == std::string::npos;
}

// The mapping of /proc/self/smaps that holds an address.
struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  int huge_page_eligible = -1;  // THPeligible; -1 when not found
};

Mapping mapping_of(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  Mapping found;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
      if (inside) found = {.start = start, .end = end};
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      found.huge_page_eligible = std::stoi(line.substr(12));
      return found;
    }
  }
  return found;
}

int huge_page_eligible(const void* address) { return mapping_of(address).huge_page_eligible; }

// Whether blocks come from the GNU C library's allocator, whose layout
// expect_whole_huge_pages knows. A sanitizer's allocator, or another C
// library, places them its own way; the rounding then only costs a little
// memory, and the layout is not checked.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINDLEX_OTHER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
#define BRINDLEX_OTHER_ALLOCATOR 1
#endif
#ifdef BRINDLEX_OTHER_ALLOCATOR
constexpr bool kGnuAllocator = false;
#else
constexpr bool kGnuAllocator = true;
#endif

// The C library's mapping of a large block: a header of two words, then
// the block, and nothing else. The mapping is whole huge pages long, which
// is what lets the kernel place it on a huge-page boundary, and it is one
// mapping: a part left unadvised would split it, and the C library could
// then no longer grow it in place.
void expect_whole_huge_pages(const void* data, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const Mapping m = mapping_of(data);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) - m.start, 2 * sizeof(size_t));
  EXPECT_GE(m.end - m.start, size);
  EXPECT_EQ((m.end - m.start) % kHugePage, 0u) << std::hex << m.start << "-" << m.end;
#ifndef BRINDLEX_OTHER_ALLOCATOR
  // The block's own record of its mapping: one page more than the mapping
  // that holds it means the advice split it.
  EXPECT_EQ(m.end - m.start, ::malloc_usable_size(const_cast<void*>(data)) + 2 * sizeof(size_t));
#endif
}

TEST(LargeBuffers, LargeBuilderBuffersMayUseHugePages) {
  if (!huge_pages_available()) GTEST_SKIP() << "transparent huge pages are off";
  use_large_buffers();
  // An odd size, which the builder rounds to whole huge pages.
  TextBuilder large(kMaxTextLength, 8 * kLargeBuffer + 12345);
  EXPECT_EQ(huge_page_eligible(large.room(0)), 1);
  if (kGnuAllocator) expect_whole_huge_pages(large.room(0), 8 * kLargeBuffer + 12345);
  large.append(std::string(16 * kLargeBuffer + 777, 'x'));  // moved by growth: still so
  EXPECT_EQ(huge_page_eligible(large.room(0)), 1);
  const Text text = large.finish();
  if (kGnuAllocator) expect_whole_huge_pages(text.data(), 16 * kLargeBuffer + 777);
  EXPECT_EQ(text.length(), static_cast<int32_t>(16 * kLargeBuffer + 777));
  EXPECT_EQ(text.view().find_first_not_of('x'), std::string_view::npos);
  set_large_buffer_policy({});
}

// From a megabyte on, below kLargeBuffer too: a page of one to four
// megabytes is read and written in huge pages as a larger one is.
TEST(LargeBuffers, BuffersFromOneMegabyteUseHugePages) {
  if (!huge_pages_available()) GTEST_SKIP() << "transparent huge pages are off";
  use_large_buffers();
  constexpr size_t kMiB = size_t{1} << 20;
  // Below a megabyte the size stays as asked: the C library places it.
  EXPECT_EQ(large_buffer_size(kMiB - 4096), kMiB - 4096);
  // A sanitizer's allocator serves blocks of a few MiB from regions of its
  // own, whose advice is its business: only the C library's blocks are the
  // program's to place.
  if (!kGnuAllocator) {
    set_large_buffer_policy({});
    GTEST_SKIP() << "not the C library's allocator";
  }
  // Fresh buffers, not a spare grown: none is kept meanwhile.
  const SpareBuffers kept = spare_buffer_limits();
  keep_spare_buffers({});
  for (const size_t size : {kMiB, 3 * kMiB + 1}) {
    TextBuilder builder(kMaxTextLength, size);
    EXPECT_EQ(huge_page_eligible(builder.room(0)), 1) << size;
    expect_whole_huge_pages(builder.room(0), size);
  }
  keep_spare_buffers(kept);
  set_large_buffer_policy({});
}

}  // namespace
}  // namespace brindlex::io
