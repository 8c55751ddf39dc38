// Large text buffers on POSIX systems: on Linux each one is advised to be
// backed by transparent huge pages, so that filling a buffer of a hundred
// megabytes takes a few hundred faults instead of tens of thousands. The
// advice changes no byte and reserves nothing; where the system has no huge
// pages, or refuses, the buffer simply keeps its small pages.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "io/io.h"
#include "text/text_ops.h"

namespace brindlex::io {
namespace {

#ifdef MADV_HUGEPAGE
void advise_huge_pages(void* data, size_t size) noexcept {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise takes whole pages: every page the buffer touches. The pages at
  // its two ends may hold other bytes of the heap too, which the advice
  // leaves as they are; advising them keeps a mapped buffer one mapping, so
  // that the C library can still grow it in place.
  const uintptr_t start = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}
#endif

}  // namespace

void use_large_buffers() noexcept {
#ifdef MADV_HUGEPAGE
  set_large_buffer_advice(&advise_huge_pages);
#endif
}

}  // namespace brindlex::io
