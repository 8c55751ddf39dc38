// SPDX-License-Identifier: MIT
// Reading standard input on POSIX, under read_standard_input.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "io/file_primitives.h"
#include "io/io.h"
#include "io/platform_posix.h"

namespace brindlex::io {
namespace {

// Waits until standard input, handed over without blocking by whoever
// started us, has bytes or its end to give. Returns 0 or the errno value.
int wait_readable() noexcept {
  pollfd watched{STDIN_FILENO, POLLIN, 0};
  while (::poll(&watched, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

uint64_t standard_input_left() noexcept {
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  const off_t position = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  return position >= 0 && position < info.st_size ? static_cast<uint64_t>(info.st_size - position)
                                                  : 0;
}

Status read_standard_input_part(char* into, size_t size, size_t& got) noexcept {
  got = 0;
  for (;;) {
    const ssize_t read = ::read(STDIN_FILENO, into, size);
    if (read >= 0) {
      got = static_cast<size_t>(read);
      return {};
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) error = wait_readable();
    if (error != 0 && error != EINTR) return system_failure(error);
  }
}

}  // namespace brindlex::io
