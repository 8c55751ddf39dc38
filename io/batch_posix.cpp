// SPDX-License-Identifier: MIT
// What a run over several files at once asks of a POSIX system: how many
// processors it may use, and which files the standard streams are.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "io/io.h"
#include "io/platform_posix.h"

namespace brindlex::io {
namespace {

// The most processors an affinity set is asked about: the set is grown
// from the C library's fixed size until the system accepts it.
constexpr int kMostProcessors = 1 << 16;

// Only regular files: a terminal or pipe is never a file a search finds.
FileIdentity identity_of_stream(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return identity_of(info);
}

}  // namespace

unsigned usable_processors() noexcept {
  for (int count = CPU_SETSIZE; count <= kMostProcessors; count *= 2) {
    cpu_set_t* const set = CPU_ALLOC(count);
    if (set == nullptr) return 1;
    const size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    const int got = ::sched_getaffinity(0, size, set);
    const int usable = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return usable > 0 ? static_cast<unsigned>(usable) : 1;
    if (errno != EINVAL) return 1;  // EINVAL: the set is smaller than the system's
  }
  return 1;
}

StreamFiles standard_stream_files() noexcept {
  return {identity_of_stream(STDOUT_FILENO), identity_of_stream(STDERR_FILENO)};
}

}  // namespace brindlex::io
