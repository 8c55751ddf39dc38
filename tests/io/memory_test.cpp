// SPDX-License-Identifier: MIT
// Large text buffers on Linux: once use_large_buffers() has run, a large
// builder's buffer is a mapping of its own, of whole huge pages on a
// huge-page boundary, that the kernel may back with huge pages
// (THPeligible in /proc/self/smaps) from its first write on, and small
// buffers are left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "io/io.h"
#include "text/text_ops.h"

namespace brindlex::io {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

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
  long huge_kib = -1;           // AnonHugePages; -1 when not found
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
      if (inside) return found;
      inside = start <= at && at < end;
      if (inside) found = {.start = start, .end = end};
    } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
      found.huge_kib = std::stol(line.substr(14));
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      found.huge_page_eligible = std::stoi(line.substr(12));
    }
  }
  return found;
}

// A counter of /proc/vmstat; -1 when there is none.
long vm_counter(const std::string& name) {
  std::ifstream in("/proc/vmstat");
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == name) return value;
  }
  return -1;
}

// The buffer is the whole of its mapping, which may hold huge pages: whole
// huge pages long, at least `size`, and on a huge-page boundary when
// `aligned` (a buffer moved by growth lies where the kernel put it).
void expect_huge_page_mapping(const void* data, size_t size, bool aligned) {
  const Mapping m = mapping_of(data);
  EXPECT_EQ(m.start, reinterpret_cast<uintptr_t>(data));
  EXPECT_GE(m.end - m.start, size);
  EXPECT_EQ((m.end - m.start) % kHugePage, 0u) << std::hex << m.start << "-" << m.end;
  if (aligned) {
    EXPECT_EQ(m.start % kHugePage, 0u) << std::hex << m.start;
  }
  EXPECT_EQ(m.huge_page_eligible, 1);
}

class LargeBuffers : public ::testing::Test {
 protected:
  // Fresh buffers, not spares of earlier tests: none is kept meanwhile.
  void SetUp() override {
    if (!huge_pages_available()) GTEST_SKIP() << "transparent huge pages are off";
    keep_spare_buffers({});
    use_large_buffers();
  }
  void TearDown() override {
    set_large_buffer_policy({});
    keep_spare_buffers(kept_);
  }
  const SpareBuffers kept_ = spare_buffer_limits();
};

TEST_F(LargeBuffers, LargeBuilderBuffersAreHugePageMappings) {
  // An odd size, which the builder rounds to whole huge pages.
  TextBuilder large(kMaxTextLength, 8 * kLargeBuffer + 12345);
  expect_huge_page_mapping(large.room(0), 8 * kLargeBuffer + 12345, true);
  large.append(std::string(16 * kLargeBuffer + 777, 'x'));  // grown: still so
  const Text text = large.finish();
  expect_huge_page_mapping(text.data(), 16 * kLargeBuffer + 777, false);
  EXPECT_EQ(text.length(), static_cast<int32_t>(16 * kLargeBuffer + 777));
  EXPECT_EQ(text.view().find_first_not_of('x'), std::string_view::npos);
}

// From kSpareFrom on: the input or the text of a page of a few hundred
// kilobytes is read and written in huge pages as a larger one is.
TEST_F(LargeBuffers, BuffersFromTheSpareSizeOnAreHugePageMappings) {
  EXPECT_EQ(large_buffer_size(kSpareFrom - 1), kSpareFrom - 1);  // the C library places it
  constexpr size_t kMiB = size_t{1} << 20;
  for (const size_t size : {kSpareFrom, kMiB, 3 * kMiB + 1}) {
    TextBuilder builder(kMaxTextLength, size);
    expect_huge_page_mapping(builder.room(0), size, true);
  }
}

// The advice is in place before the first byte is written, so that byte
// brings a whole huge page, unless the kernel has none free just then (it
// counts a fallback).
TEST_F(LargeBuffers, FirstWriteTakesAHugePage) {
  const long fallbacks = vm_counter("thp_fault_fallback");
  if (fallbacks < 0) GTEST_SKIP() << "no huge-page counters in /proc/vmstat";
  TextBuilder builder(kMaxTextLength, kSpareFrom);
  char* const at = builder.room(1);
  at[0] = 'x';
  builder.commit(at + 1);
  if (vm_counter("thp_fault_fallback") != fallbacks) GTEST_SKIP() << "no huge page was free";
  EXPECT_EQ(mapping_of(at).huge_kib, static_cast<long>(kHugePage >> 10));
}

}  // namespace
}  // namespace brindlex::io
