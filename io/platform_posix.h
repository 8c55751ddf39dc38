// SPDX-License-Identifier: MIT
// What the POSIX files of the OS layer share. Included by io/*_posix.cpp
// only; the rest of the program sees io/io.h alone.
#ifndef BRINDLEX_IO_PLATFORM_POSIX_H
#define BRINDLEX_IO_PLATFORM_POSIX_H

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "io/io.h"

namespace brindlex::io {

// The directory a bare name is in.
inline constexpr char kCurrentDirectory[] = ".";

// A name as this system gives it, in bytes, one unit per byte.
inline NativeName from_bytes(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size());
  for (const char byte : bytes) units.push_back(static_cast<unsigned char>(byte));
  return NativeName(std::move(units));
}

// strerror_r in either of its forms: the GNU one returns the message (in
// `buffer` or a fixed string), the POSIX one fills `buffer` and returns 0.
inline const char* error_message(const char* message, const char* /*buffer*/) noexcept {
  return message;
}
inline const char* error_message(int result, const char* buffer) noexcept {
  return result == 0 ? buffer : "unknown error";
}

// The system's message for `error` (an errno value), as the words of a
// message. strerror_r, not strerror, which may share one buffer among
// threads: files are processed on several at once.
inline SystemReason reason_of(int error) noexcept {
  char buffer[SystemReason::kCapacity + 1] = {};
  return SystemReason::from_message(
      error_message(::strerror_r(error, buffer, sizeof buffer), buffer));
}

inline Status system_failure(int error, Failure kind = Failure::kSystem) noexcept {
  return {kind, reason_of(error), {}};
}

// The system's answer when what was asked for is just not there: no match,
// not a failure.
inline bool is_absence(int error) noexcept { return error == ENOENT || error == ENOTDIR; }

inline FileIdentity identity_of(const struct stat& info) noexcept {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// Calls `call` again for as long as it fails with EINTR: a call that
// reports EINTR has done nothing, and a signal deferred while a file
// changes must not fail the file.
template <typename Call>
auto retrying(Call call) noexcept {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Writes all of `bytes` at `offset` (or at the current position when
// `offset` is negative), retrying partial writes and EINTR. Returns 0 or the
// errno value; `done` counts the bytes written.
inline int write_all(int fd, std::string_view bytes, off_t offset, size_t& done) noexcept {
  done = 0;
  while (done < bytes.size()) {
    const char* const from = bytes.data() + done;
    const size_t size = bytes.size() - done;
    const ssize_t written = retrying([&] {
      return offset < 0 ? ::write(fd, from, size)
                        : ::pwrite(fd, from, size, offset + static_cast<off_t>(done));
    });
    if (written < 0) return errno;
    if (written == 0) return EIO;  // no progress: would loop forever
    done += static_cast<size_t>(written);
  }
  return 0;
}

// The same at the current position, for streams.
inline int write_all(int fd, std::string_view bytes) noexcept {
  size_t done = 0;
  return write_all(fd, bytes, -1, done);
}

}  // namespace brindlex::io

#endif  // BRINDLEX_IO_PLATFORM_POSIX_H
