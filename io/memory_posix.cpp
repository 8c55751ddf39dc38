// SPDX-License-Identifier: MIT
// Large text buffers on POSIX systems. On Linux each one is a mapping of
// its own, of whole huge pages on a huge-page boundary, advised to be
// backed by transparent huge pages before any byte of it is written: so
// the first write to each two megabytes takes one fault that brings a whole
// huge page, where small pages cost 512, and the buffer's reads miss the
// TLB far less. (A block of the C library's would not do: the library
// writes its header into the mapping before the advice can be given, and
// the kernel then backs that first huge page with small pages.) Growth
// moves the pages, not the bytes. The advice changes no byte and reserves
// nothing; where the system has no huge pages, or refuses, the buffer
// simply keeps its small pages.
#include <sys/mman.h>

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

#if defined(MADV_HUGEPAGE) && defined(MREMAP_MAYMOVE)
#define BRINDLEX_HUGE_BUFFERS 1
// The size of a transparent huge page on x86-64 and on arm64 with 4 KiB
// pages, the systems on which they are common.
constexpr size_t kHugePage = size_t{2} << 20;
// Every spare-sized buffer is given whole huge pages: the input or the text
// of a page of a few hundred kilobytes or more then costs one fault per
// huge page where small pages cost hundreds, for at most two megabytes of
// address space more, touched only when written.
constexpr size_t kLargeFrom = kSpareFrom;
static_assert(kHugePage % 4096 == 0, "the granule holds whole pages, as a policy's memory must");

constexpr int kReadWrite = PROT_READ | PROT_WRITE;
constexpr int kPrivateMemory = MAP_PRIVATE | MAP_ANONYMOUS;

bool on_huge_page_boundary(const void* at) noexcept {
  return reinterpret_cast<uintptr_t>(at) % kHugePage == 0;
}

// `size` bytes (whole huge pages) on a huge-page boundary, advised; null
// when the system has no such memory to give.
void* map_huge_pages(size_t size) noexcept {
  // Linux places a mapping of whole huge pages on a boundary of its own
  // accord (6.7 on); an older kernel is asked for a huge page more, and the
  // ends beyond the boundaries given back.
  void* at = ::mmap(nullptr, size, kReadWrite, kPrivateMemory, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  if (!on_huge_page_boundary(at)) {
    (void)::munmap(at, size);
    if (size > SIZE_MAX - kHugePage) return nullptr;
    void* const wide = ::mmap(nullptr, size + kHugePage, kReadWrite, kPrivateMemory, -1, 0);
    if (wide == MAP_FAILED) return nullptr;
    // A head of less than a huge page before the boundary, and the rest of
    // that huge page after the buffer.
    const uintptr_t first = reinterpret_cast<uintptr_t>(wide);
    const uintptr_t aligned = (first + kHugePage - 1) & ~(kHugePage - 1);
    const size_t head = aligned - first;
    if (head != 0) (void)::munmap(wide, head);
    (void)::munmap(reinterpret_cast<void*>(aligned + size), kHugePage - head);
    at = reinterpret_cast<void*>(aligned);
  }
  (void)::madvise(at, size, MADV_HUGEPAGE);
  return at;
}

// The mapping grown or shrunk where it lies, else moved; the part it gains
// carries the advice the mapping has.
void* remap_huge_pages(void* data, size_t old_size, size_t size) noexcept {
  void* const moved = ::mremap(data, old_size, size, MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : moved;
}

void unmap_huge_pages(void* data, size_t size) noexcept { (void)::munmap(data, size); }
#endif

}  // namespace

void use_large_buffers() noexcept {
#ifdef __GLIBC__
  // Every block that may become a spare and that the policy below does
  // not map (all of them where it is not installed) is a mapping of its
  // own; and the C library keeps the memory it has at the top of its
  // heaps instead of handing back each few hundred kilobytes freed: on a
  // run of small files, where the thread that tells a file frees what the
  // worker that read it allocated, that hand-back (an madvise that
  // interrupts every thread of the process) cost the telling thread a
  // tenth of its time. Either setting also fixes the other threshold,
  // which the C library would otherwise move with the sizes it sees.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSpareFrom));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptHeapTop));
#endif
#ifdef BRINDLEX_HUGE_BUFFERS
  set_large_buffer_policy({.threshold = kLargeFrom,
                           .granule = kHugePage,
                           .map = &map_huge_pages,
                           .remap = &remap_huge_pages,
                           .unmap = &unmap_huge_pages});
#endif
}

}  // namespace brindlex::io
