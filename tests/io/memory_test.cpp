// Large text buffers on Linux: once use_large_buffers() has run, a large
// builder's buffer lies in a mapping the kernel may back with huge pages
// (THPeligible in /proc/self/smaps), and small buffers are left alone.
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

// Whether transparent huge pages can be had at all ("never" turns them off).
bool huge_pages_available() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(in, modes) && modes.find("[never]") == std::string::npos;
}

// The THPeligible field of the mapping that holds `address`, or -1.
int huge_page_eligible(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return std::stoi(line.substr(12));
    }
  }
  return -1;
}

TEST(LargeBuffers, LargeBuilderBuffersMayUseHugePages) {
  if (!huge_pages_available()) GTEST_SKIP() << "transparent huge pages are off";
  use_large_buffers();
  TextBuilder large(kMaxTextLength, 8 * kLargeBuffer);
  EXPECT_EQ(huge_page_eligible(large.room(0)), 1);
  large.append(std::string(16 * kLargeBuffer, 'x'));  // moved by growth: still eligible
  EXPECT_EQ(huge_page_eligible(large.room(0)), 1);
  const Text text = large.finish();
  EXPECT_EQ(text.length(), static_cast<int32_t>(16 * kLargeBuffer));
  EXPECT_EQ(text.view().find_first_not_of('x'), std::string_view::npos);
  set_large_buffer_advice(nullptr);
}

}  // namespace
}  // namespace brindlex::io
