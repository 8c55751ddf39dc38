// Reading a file whole and rewriting it in place on POSIX.
//
// A file is opened once, locked, read, and (in rewrite mode) changed through
// the same descriptor, so the bytes put back after a failed rewrite are
// exactly the bytes that were read.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>
#include <string>

#include "io/io.h"
#include "text/text_ops.h"

namespace brindlex::io {
namespace {

// Never block on open (a FIFO or device swapped in after the search), never
// take a controlling terminal, never leak the descriptor.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kCreateMode = 0666;  // narrowed by the umask
constexpr size_t kReadChunk = 64 * 1024;

Status system_failure(int error) noexcept { return {Failure::kSystem, error, 0}; }

// A name the system is never asked about: empty, a wildcard in it, or a NUL
// that would make the system see a shorter name than ours.
bool is_refused_name(std::string_view name) noexcept {
  return name.empty() || name.find_first_of(std::string_view("*?\0", 3)) != name.npos;
}

// Closes without caring about the result: for descriptors only read from.
void close_quietly(int fd) noexcept {
  if (fd >= 0) (void)::close(fd);
}

struct Opened {
  int fd = -1;
  bool for_writing = false;
  bool created = false;  // the file did not exist and was made empty
};

// Opens an existing file for reading and writing, else for reading only.
// On failure fd is -1 and errno tells why.
Opened open_existing(const char* path, int flags) noexcept {
  Opened opened;
  opened.fd = ::open(path, O_RDWR | flags);
  if (opened.fd >= 0) {
    opened.for_writing = true;
    return opened;
  }
  if (errno == ENOENT) return opened;
  opened.fd = ::open(path, O_RDONLY | flags);
  return opened;
}

// Opens `path`, creating it empty when it does not exist. The create is
// exclusive, so it never follows a symbolic link, dangling or not; losing a
// race to another creator just opens what that one made.
Opened open_or_create(const char* path, int flags) noexcept {
  Opened opened = open_existing(path, flags);
  if (opened.fd >= 0 || errno != ENOENT) return opened;
  opened.fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | flags, kCreateMode);
  if (opened.fd >= 0) {
    opened.for_writing = true;
    opened.created = true;
    return opened;
  }
  if (errno != EEXIST) return opened;
  return open_existing(path, flags);
}

// Writes all of `bytes` at `offset`, retrying partial writes and EINTR.
// Returns 0 or the errno value; `done` counts the bytes written.
int pwrite_all(int fd, std::string_view bytes, off_t offset, size_t& done) noexcept {
  done = 0;
  while (done < bytes.size()) {
    const ssize_t written =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;  // no progress: would loop forever
    done += static_cast<size_t>(written);
  }
  return 0;
}

int ftruncate_retrying(int fd, off_t length) noexcept {
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Makes sure the first `length` bytes of the file have their disk blocks,
// without changing its size, so that writing them cannot run out of space
// half way (holes of a sparse file included). Returns 0 when reserved or
// when the file system cannot reserve (the put-back then covers failures).
int reserve_space(int fd, off_t length) noexcept {
  if (length == 0) return 0;
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) != 0) {
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    return errno;
  }
  return 0;
}

// Whether a file of `length` bytes stays within the file-size limit.
bool within_size_limit(off_t length) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<rlim_t>(length) <= limit.rlim_cur;
}

// Holds off SIGINT, SIGTERM and SIGHUP for its lifetime; a signal that
// arrives meanwhile takes effect when the old mask is restored.
class SignalHold {
 public:
  SignalHold() noexcept {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    active_ = ::sigprocmask(SIG_BLOCK, &held, &previous_) == 0;
  }
  ~SignalHold() {
    if (active_) (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t previous_;
  bool active_;
};

}  // namespace

// The one place that sees OpenFile's inside.
struct FileAccess {
  static OpenFile make(int fd, bool writable) noexcept {
    OpenFile file;
    file.fd_ = fd;
    file.writable_ = writable;
    return file;
  }
  static int release(OpenFile& file) noexcept {
    const int fd = file.fd_;
    file.fd_ = -1;
    return fd;
  }
  static bool writable(const OpenFile& file) noexcept { return file.writable_; }
};

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), writable_(other.writable_) {
  other.fd_ = -1;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = other.fd_;
    writable_ = other.writable_;
    other.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() { close_quietly(fd_); }

ReadResult read_whole_file(const Text& path, const FileIdentity* expected) noexcept {
  ReadResult result;
  if (is_refused_name(path.view())) {
    result.status = {Failure::kInvalidName, 0, 0};
    return result;
  }
  try {
    const std::string c_path(path.view());
    // An entry that was itself a regular file must still be one: a link
    // put in its place is not followed.
    const bool no_links = expected != nullptr && !expected->through_links;
    const Opened opened = open_or_create(c_path.c_str(), kOpenFlags | (no_links ? O_NOFOLLOW : 0));
    if (opened.fd < 0) {
      result.status = no_links && errno == ELOOP ? Status{Failure::kChangedSinceSearch, 0, 0}
                                                 : system_failure(errno);
      return result;
    }
    // From here on the descriptor belongs to `file` and closes with it on
    // every early return.
    OpenFile file = FileAccess::make(opened.fd, false);

    struct stat info {};
    if (::fstat(opened.fd, &info) != 0) {
      result.status = system_failure(errno);
      return result;
    }
    if (!S_ISREG(info.st_mode)) {
      result.status = {Failure::kNotRegularFile, 0, 0};
      return result;
    }
    // A name swapped for a link elsewhere, or for another file, since the
    // search found it: that file is not ours to read or rewrite.
    if (expected != nullptr && expected->through_links && !opened.created &&
        (static_cast<uint64_t>(info.st_dev) != expected->device ||
         static_cast<uint64_t>(info.st_ino) != expected->inode)) {
      result.status = {Failure::kChangedSinceSearch, 0, 0};
      return result;
    }
    if (::flock(opened.fd, LOCK_EX | LOCK_NB) != 0) {
      result.status = errno == EWOULDBLOCK ? Status{Failure::kInUse, 0, 0} : system_failure(errno);
      return result;
    }
    if (info.st_size > static_cast<off_t>(kMaxTextLength)) {
      result.status = {Failure::kTooLarge, 0, 0};
      return result;
    }

    // Reserve the whole size at once, then read in chunks: the content is
    // held once, never twice. After `size` bytes one more read must find the
    // end, or the file grew under us and what we hold is not all of it.
    const size_t size = static_cast<size_t>(info.st_size);
    TextBuilder builder(kMaxTextLength, size);
    char chunk[kReadChunk];
    size_t total = 0;
    for (;;) {
      const size_t want = total < size ? std::min(kReadChunk, size - total) : 1;
      const ssize_t got = ::read(opened.fd, chunk, want);
      if (got < 0) {
        if (errno == EINTR) continue;
        result.status = system_failure(errno);
        return result;
      }
      if (got == 0) break;
      if (total >= size) {
        result.status = {Failure::kChangedWhileRead, 0, 0};
        return result;
      }
      builder.append(chunk, static_cast<size_t>(got));
      total += static_cast<size_t>(got);
    }
    // A file cut shorter than what was already read ends the reads early,
    // holding bytes it no longer has: what we hold must be all it holds now.
    struct stat after {};
    if (::fstat(opened.fd, &after) != 0) {
      result.status = system_failure(errno);
      return result;
    }
    if (after.st_size != static_cast<off_t>(total)) {
      result.status = {Failure::kChangedWhileRead, 0, 0};
      return result;
    }
    result.content = builder.finish();
    const bool owner_may_write = (info.st_mode & S_IWUSR) != 0;
    result.file =
        FileAccess::make(FileAccess::release(file), opened.for_writing && owner_may_write);
  } catch (const std::bad_alloc&) {
    result.status = {Failure::kOutOfMemory, 0, 0};
  } catch (const TextTooLong&) {
    result.status = {Failure::kTooLarge, 0, 0};
  }
  return result;
}

Status rewrite_file(OpenFile& file, const Text& original, const Text& replacement) noexcept {
  assert(file.is_open());
  const bool writable = FileAccess::writable(file);
  const int fd = FileAccess::release(file);
  if (!writable) {
    close_quietly(fd);
    return {Failure::kReadOnly, 0, 0};
  }

  const SignalHold hold;
  const off_t old_length = original.length();
  const off_t new_length = replacement.length();

  // Nothing has changed yet if one of these fails.
  if (!within_size_limit(new_length)) {
    close_quietly(fd);
    return system_failure(EFBIG);
  }
  if (const int error = reserve_space(fd, new_length); error != 0) {
    close_quietly(fd);
    return system_failure(error);
  }

  size_t written = 0;
  int error = pwrite_all(fd, replacement.view(), 0, written);
  if (error == 0) error = ftruncate_retrying(fd, new_length);

  Status status;
  if (error != 0) {
    // Put back the bytes that were overwritten (only those: refilling holes
    // of a sparse file could itself run out of space), then the old length.
    const size_t changed = std::min(written, static_cast<size_t>(old_length));
    size_t restored = 0;
    int restore_error = pwrite_all(fd, original.view().substr(0, changed), 0, restored);
    if (restore_error == 0) restore_error = ftruncate_retrying(fd, old_length);
    status = restore_error == 0 ? system_failure(error)
                                : Status{Failure::kNotRestored, error, restore_error};
  }
  if (::close(fd) != 0 && status.ok()) status = {Failure::kCloseFailed, errno, 0};
  return status;
}

}  // namespace brindlex::io
