// SPDX-License-Identifier: MIT
// Large text buffers on POSIX systems. On Linux each one is sized to fill
// whole huge pages and advised to be backed by transparent huge pages, so
// that filling a buffer of a hundred megabytes takes a few dozen faults
// instead of tens of thousands, and its reads miss the TLB far less. The
// kernel places a mapping whose length is a whole number of huge pages on a
// huge-page boundary; the C library maps each large block with a header of
// two words in front of it and rounds the block to 16 bytes past one more
// word, so a block four words short of whole huge pages is one such
// mapping, advised whole. Where either does not hold, the buffer is only
// slightly larger and keeps whatever pages it gets. The advice changes no
// byte and reserves nothing; where the system has no huge pages, or
// refuses, the buffer simply keeps its small pages.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "io/io.h"
#include "text/text_ops.h"

namespace brindlex::io {
namespace {

#ifdef __GLIBC__
// The free memory at the top of a heap of the C library that it keeps for
// the next allocations: much more than the small buffers of a few files.
constexpr size_t kKeptHeapTop = size_t{16} << 20;
#endif

#ifdef MADV_HUGEPAGE
// The size of a transparent huge page on x86-64 and on arm64 with 4 KiB
// pages, the systems on which they are common.
constexpr size_t kHugePage = size_t{2} << 20;
// A buffer of half a huge page or more is given whole huge pages: a page
// of one or two megabytes then costs one fault where small pages cost
// hundreds, for at most a megabyte of memory more, touched only when
// written.
constexpr size_t kLargeFrom = kHugePage / 2;
// What the C library adds to a block it maps on its own: a mapping of whole
// huge pages holds a block of this much less.
constexpr size_t kBlockOverhead = 4 * sizeof(size_t);
static_assert(kHugePage <= kLargeBuffer, "a large buffer spans at least one huge page");

// Asks the kernel to make a range that already holds small pages one huge
// page now (Linux 6.1 on); older kernels refuse, and the range keeps its
// small pages.
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#elif defined(__linux__)
constexpr int kCollapse = 25;
#else
constexpr int kCollapse = -1;
#endif

void advise_huge_pages(void* data, size_t size) noexcept {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise takes whole pages: every page the buffer touches. The pages at
  // its two ends may hold other bytes of the heap too, which the advice
  // leaves as they are; advising them keeps a mapped buffer one mapping, so
  // that the C library can still grow it in place.
  const uintptr_t start = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size + page - 1) & ~(page - 1);
  if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) != 0) return;
  // The C library wrote its header before the advice, so the first huge
  // page of a new mapping already holds one small page, and the kernel
  // would fill the rest of it with small pages too, a fault each: made a
  // huge page now, it costs one call instead of 511 faults. A buffer that
  // has grown has this page as a huge page already, and the call finds it so.
  const uintptr_t first = start & ~(kHugePage - 1);
  if (kCollapse >= 0 && first == start && first + kHugePage <= end) {
    (void)::madvise(reinterpret_cast<void*>(first), kHugePage, kCollapse);
  }
}
#endif

}  // namespace

void use_large_buffers() noexcept {
#ifdef __GLIBC__
  // Every block that may become a spare is a mapping of its own, placed
  // as above; and the C library keeps the memory it has at the top of its
  // heaps instead of handing back each few hundred kilobytes freed: on a
  // run of small files, where the thread that tells a file frees what the
  // worker that read it allocated, that hand-back (an madvise that
  // interrupts every thread of the process) cost the telling thread a
  // tenth of its time. Either setting also fixes the other threshold,
  // which the C library would otherwise move with the sizes it sees.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSpareFrom));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptHeapTop));
#endif
#ifdef MADV_HUGEPAGE
  set_large_buffer_policy({.threshold = kLargeFrom,
                           .granule = kHugePage,
                           .bookkeeping = kBlockOverhead,
                           .advice = &advise_huge_pages});
#endif
}

}  // namespace brindlex::io
