// SPDX-License-Identifier: MIT
// The I/O floor: the least a program that turns a file into text on standard
// output must do. It reads the whole file into memory with one read and
// writes it to standard output with one write; brindlex is measured against
// it. The buffer is mapped once at its final size and backed by huge pages
// where the system has them (Linux: transparent huge pages on request), so
// the floor is the transfer itself rather than a fault per small page.
// Short transfers are continued (the kernel caps one transfer just below
// 2 GiB), so on ordinary files this is exactly one call each way.
//
// Usage: io_floor FILE > OUT. Exit status 0, or 1 with a message.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

constexpr int kExitFailure = 1;
constexpr size_t kHugePage = size_t{2} << 20;

int fail(const char* what) {
  const char* const reason = std::strerror(errno);
  const char* const parts[] = {"io_floor: ", what, ": ", reason, "\n"};
  for (const char* part : parts) {
    if (::write(STDERR_FILENO, part, std::strlen(part)) < 0) break;
  }
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    errno = EINVAL;
    return fail("usage: io_floor FILE");
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(argv[1]);
  struct stat info;
  if (::fstat(fd, &info) != 0) return fail(argv[1]);
  const size_t size = static_cast<size_t>(info.st_size);
  const size_t mapped = size == 0 ? kHugePage : (size + kHugePage - 1) / kHugePage * kHugePage;
  void* const map =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return fail("mmap");
#ifdef MADV_HUGEPAGE
  (void)::madvise(map, mapped, MADV_HUGEPAGE);
#endif
  char* const buffer = static_cast<char*>(map);

  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(argv[1]);
    if (n == 0) break;  // the file shrank
    got += static_cast<size_t>(n);
  }
  ::close(fd);

  size_t put = 0;
  while (put < got) {
    const ssize_t n = ::write(STDOUT_FILENO, buffer + put, got - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("standard output");
    put += static_cast<size_t>(n);
  }
  ::munmap(map, mapped);
  return 0;
}
