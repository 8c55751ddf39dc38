// Reading a file whole and rewriting it in place on POSIX.
//
// A file is opened once, locked, read, and (in rewrite mode) changed through
// the same descriptor, so the bytes put back after a failed rewrite are
// exactly the bytes that were read. Before its first byte changes, those
// bytes are saved in the file's journal, which appears under its name only
// once it is complete, so that a process killed at any instant leaves the
// original either in the file or in the journal.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "io/io.h"
#include "text/text_ops.h"

namespace brindlex::io {
namespace {

// Never block on open (a FIFO or device swapped in after the search), never
// take a controlling terminal, never leak the descriptor.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr char16_t kSeparator = u'/';
constexpr char kCurrentDirectory[] = ".";
constexpr char kDescriptorLinks[] = "/proc/self/fd/";
// Where a journal is written before it has its name, on file systems
// without unnamed files.
constexpr char kPartialSuffix[] = "-partial";
// A journal gets the file's own read and write bits (narrowed by the umask)
// and, where allowed, its owner, so that whoever may read the file may read
// its journal and no one else.
constexpr mode_t kPermissionBits = 0666;

Status failure(Failure kind) noexcept { return {kind, {}, {}}; }
SystemReason reason_of(int error) noexcept {
  return SystemReason::from_message(std::strerror(error));
}
Status system_failure(int error, Failure kind = Failure::kSystem) noexcept {
  return {kind, reason_of(error), {}};
}

// The bytes of a name whose units are bytes; a unit above 255 cannot come
// from this system's names and is refused like a wildcard.
bool to_path(const NativeName& name, std::string& path) {
  path.clear();
  path.reserve(name.units().size());
  for (const char16_t unit : name.units()) {
    if (unit > 0xFF) return false;
    path.push_back(static_cast<char>(unit));
  }
  return true;
}

void close_quietly(int fd) noexcept {
  if (fd >= 0) (void)::close(fd);
}

FileIdentity identity_of(const struct stat& info) noexcept {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

bool same_times(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file is still as it was read: another process that wrote it
// changed its modification or change time, or its size.
bool unchanged_since(const struct stat& then, const struct stat& now) noexcept {
  return then.st_size == now.st_size && same_times(then.st_mtim, now.st_mtim) &&
         same_times(then.st_ctim, now.st_ctim);
}

// Calls `call` again for as long as it fails with EINTR: a call that
// reports EINTR has done nothing, and a signal deferred by the critical
// section must not fail the file.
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
int write_all(int fd, std::string_view bytes, off_t offset, size_t& done) noexcept {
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

int ftruncate_retrying(int fd, off_t length) noexcept {
  return retrying([&] { return ::ftruncate(fd, length); }) == 0 ? 0 : errno;
}

// Makes sure the first `length` bytes of the file have their disk blocks,
// without changing its size, so that writing them cannot run out of space
// half way (holes of a sparse file included). Returns 0 when reserved or
// when the file system cannot reserve (the put-back then covers failures).
int reserve_space(int fd, off_t length) noexcept {
  if (length == 0) return 0;
  if (retrying([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length); }) == 0) return 0;
  return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// Whether some bytes of the file may lie in holes: its blocks (counted in
// units of 512 bytes) do not cover its size. Blocks held past the end can
// hide a hole from this; the put-back then covers a write that fails.
bool may_have_holes(const struct stat& info) noexcept {
  constexpr uintmax_t kBlockUnit = 512;
  return static_cast<uintmax_t>(info.st_blocks) * kBlockUnit < static_cast<uintmax_t>(info.st_size);
}

// Whether a file of `length` bytes stays within the file-size limit, asked
// of the system once per run.
bool within_size_limit(off_t length) noexcept {
  static const rlim_t limit = [] {
    rlimit current{};
    return ::getrlimit(RLIMIT_FSIZE, &current) == 0 ? current.rlim_cur : RLIM_INFINITY;
  }();
  return limit == RLIM_INFINITY || static_cast<rlim_t>(length) <= limit;
}

// Signals during critical sections: a file's, from before its journal is
// written until the file is complete and closed. Several files may be in
// theirs at once, each on its own thread. Every signal that would end the
// process and can be caught gets, once per run, a handler that holds a
// signal arriving while any section is under way; the end of the last one
// under way then ends the process by it, with its default action, as if it
// had arrived just then. While none is under way the handler ends the
// process at once. So a section costs no system call: it counts itself in
// and out of memory shared with the handler.
//
// The handler may run on any thread, at any instant, also inside another
// thread's section, so the two share only two lock-free atomics (safe in a
// handler), every access sequentially consistent:
//   - sections_under_way: how many sections have begun and not ended;
//   - held_signal: the first signal held, or 0.
// A handler first records its signal (unless one is held already), then
// reads the count: at 0 it ends the process. A section's end lowers the
// count, and the end that takes it to 0 then reads the record and ends the
// process by a signal held there. A section's start raises the count and
// then reads the record: a held signal means the process is ending, so the
// section changes nothing, counts itself out again (ending the process if
// it was the last) and waits for the end. Each side writes its own variable
// before it reads the other's; in the one order of all these accesses the
// later of the two writes comes before the later read, so at least one side
// sees the other: a held signal is never forgotten (the handler sees no
// section left, or the last section's end sees the signal), and no file
// begins to change once a signal is held.
//
// Signals raised by a fault of the program itself (a bad access, an abort)
// keep their default action: deferring them would hide the fault or hang.
// Stop signals keep theirs as well: a stop ends nothing, and the process
// goes on where it stopped. A signal the process was started with ignored
// (nohup) stays ignored. Handlers restart interrupted calls (SA_RESTART);
// every call of the section retries or accepts EINTR besides, since some
// file systems return it all the same.

std::atomic<int> sections_under_way{0};
std::atomic<int> held_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler shares them");

// The classic signals a rewrite defers: those whose default action ends the
// process and that can be caught, but for those a fault of the program
// raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS). Every
// real-time signal is deferred too.
constexpr int kDeferredClassicSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
    SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,
};

// Calls `each` with every deferred signal.
template <typename Each>
void for_each_deferred_signal(Each each) noexcept {
  for (const int signal_number : kDeferredClassicSignals) each(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    each(signal_number);
  }
}

// Ends the process by `signal_number` with its default action. From a
// handler, where that signal is blocked until the handler returns, it is
// unblocked so that it acts before then. Async-signal-safe.
void end_by_signal(int signal_number) noexcept {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(signal_number, &fallback, nullptr);
  (void)::raise(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// The handler of every deferred signal: recorded, and acted on at once
// when no section is under way.
void on_deferred_signal(int signal_number) noexcept {
  int none = 0;
  (void)held_signal.compare_exchange_strong(none, signal_number);
  if (sections_under_way.load() == 0) end_by_signal(signal_number);
}

// Counts a section out; the last one out ends the process by a held signal.
void leave_section() noexcept {
  if (sections_under_way.fetch_sub(1) != 1) return;
  if (const int signal_number = held_signal.load(); signal_number != 0) {
    end_by_signal(signal_number);
  }
}

// Installs the handler for every deferred signal whose action is the
// default one. Each action is asked first and replaced only when it is the
// default, so that an ignored signal is never handled, not even for an
// instant: blocking signals here would not keep them from other threads.
// Nothing else changes actions once the run has begun.
void install_handlers() noexcept {
  struct sigaction handler {};
  handler.sa_handler = on_deferred_signal;
  sigemptyset(&handler.sa_mask);
  for_each_deferred_signal([&](int signal_number) { sigaddset(&handler.sa_mask, signal_number); });
  handler.sa_flags = SA_RESTART;  // handlers never interrupt one another (sa_mask)
  for_each_deferred_signal([&](int signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) return;
    if (current.sa_handler == SIG_DFL) (void)::sigaction(signal_number, &handler, nullptr);
  });
}

// A file's critical section, for its lifetime: every deferred signal that
// arrives meanwhile takes effect once no section is under way. Sections of
// several threads overlap; one thread's are not nested.
class CriticalSection {
 public:
  CriticalSection() noexcept {
    static const bool installed = (install_handlers(), true);
    (void)installed;
    sections_under_way.fetch_add(1);
    if (held_signal.load() != 0) {
      // The process is ending by a signal held for other sections: this
      // file is not begun, and the thread waits for the end.
      leave_section();
      for (;;) ::pause();
    }
  }
  ~CriticalSection() { leave_section(); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
};

// Closes `fd`. Returns 0 or the errno value; EINTR is no failure, since the
// descriptor is released all the same and nothing here is flushed anyway.
int close_descriptor(int fd) noexcept {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

// The directory part of `path` ("" for a bare name), as the system opens it.
std::string directory_of(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string(kCurrentDirectory) : path.substr(0, cut + 1);
}

// Gives a journal the file's owner when it is not ours. Not permitted (for
// another owner, without privilege): the journal stays ours, and its
// permission bits are still the file's.
void give_file_owner(int journal, const struct stat& file) noexcept {
  static const uid_t user = ::geteuid();
  static const gid_t group = ::getegid();
  if (file.st_uid == user && file.st_gid == group) return;
  if (retrying([&] { return ::fchown(journal, file.st_uid, file.st_gid); }) != 0) {
    // Left as it is; see above.
  }
}

// Writes `original` into a new journal at `journal_path` beside the file;
// the journal appears under its name only once it is complete. It is
// written as an unnamed file of the directory and linked in; where the file
// system has no unnamed files, it is written under a partial name and
// renamed, never over an existing journal. A partial left by a process
// killed while writing it is stale (the file was never touched) and is
// replaced. Returns 0 or the errno value; on failure no journal is left.
int save_journal(const std::string& file_path, const std::string& journal_path,
                 const struct stat& file, const Text& original) {
  const std::string directory = directory_of(file_path);
  const mode_t mode = file.st_mode & kPermissionBits;
  int fd =
      retrying([&] { return ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); });
  const bool unnamed = fd >= 0;
  const std::string partial = journal_path + kPartialSuffix;
  if (!unnamed) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    (void)retrying([&] { return ::unlink(partial.c_str()); });
    fd = retrying([&] {
      return ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd < 0) return errno;
  }
  bool named = false;  // whether our journal now has its name
  size_t written = 0;
  int error = write_all(fd, original.view(), -1, written);
  if (error == 0) {
    give_file_owner(fd, file);
    if (unnamed) {
      const std::string link = kDescriptorLinks + std::to_string(fd);
      named = retrying([&] {
                return ::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, journal_path.c_str(),
                                AT_SYMLINK_FOLLOW);
              }) == 0;
      // Without /proc, the descriptor itself names the file (this needs the
      // privilege to do so).
      if (!named && errno == ENOENT) {
        named = retrying([&] {
                  return ::linkat(fd, "", AT_FDCWD, journal_path.c_str(), AT_EMPTY_PATH);
                }) == 0;
      }
    } else {
      named = retrying([&] {
                return ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, journal_path.c_str(),
                                   RENAME_NOREPLACE);
              }) == 0;
    }
    if (!named) error = errno;
  }
  if (const int close_error = close_descriptor(fd); close_error != 0 && error == 0) {
    error = close_error;
  }
  if (!unnamed && !named) (void)retrying([&] { return ::unlink(partial.c_str()); });
  if (error != 0 && named) (void)retrying([&] { return ::unlink(journal_path.c_str()); });
  return error;
}

bool exists(const std::string& path) noexcept {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

struct OpenFile::State {
  int fd = -1;
  std::string path;
  std::string journal;
  struct stat at_read {};
  int write_error = 0;  // why the file could not be opened for writing; 0 if it was
  ~State() { close_quietly(fd); }
};

// The one place that makes OpenFile values.
struct FileAccess {
  static OpenFile::State* state(OpenFile& file) noexcept { return file.state_.get(); }
  static void adopt(OpenFile& file, std::unique_ptr<OpenFile::State> state) noexcept {
    file.state_ = std::move(state);
  }
  static std::unique_ptr<OpenFile::State> release(OpenFile& file) noexcept {
    return std::move(file.state_);
  }
};

OpenFile::OpenFile() noexcept = default;
OpenFile::OpenFile(OpenFile&& other) noexcept = default;
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept = default;
OpenFile::~OpenFile() = default;

bool is_path_separator(char16_t unit) noexcept { return unit == kSeparator; }

ReadResult read_whole_file(const NativeName& path, Purpose purpose, const Found* found) noexcept {
  ReadResult result;
  result.status = refusal_before_open(path, purpose, found);
  if (!result.status.ok()) return result;
  const bool rewrite = purpose == Purpose::kRewrite;
  try {
    auto state = std::make_unique<OpenFile::State>();
    if (!to_path(path, state->path)) {
      result.status = failure(Failure::kInvalidName);
      return result;
    }
    // An entry the search found as the file itself must still be one: a link
    // put in its place is not followed. A rewrite follows no link at all.
    const bool found_itself = found != nullptr && !found->symbolic_link;
    const int flags = kOpenFlags | (rewrite || found_itself ? O_NOFOLLOW : 0);
    const char* const c_path = state->path.c_str();
    if (rewrite) {
      state->fd = ::open(c_path, O_RDWR | flags);
      if (state->fd < 0 && errno != ENOENT && errno != ELOOP) {
        state->write_error = errno;
        state->fd = ::open(c_path, O_RDONLY | flags);
      }
    } else {
      state->fd = ::open(c_path, O_RDONLY | flags);
    }
    if (state->fd < 0) {
      if (errno == ENOENT) {
        result.status = failure(Failure::kVanished);
      } else if (errno == ELOOP && (rewrite || found_itself)) {
        result.status =
            failure(found_itself ? Failure::kChangedSinceSearch : Failure::kSymbolicLink);
      } else {
        result.status = system_failure(errno);
      }
      return result;
    }

    struct stat& info = state->at_read;
    if (::fstat(state->fd, &info) != 0) {
      result.status = system_failure(errno);
      return result;
    }
    if (!S_ISREG(info.st_mode)) {
      result.status = failure(Failure::kNotRegularFile);
      return result;
    }
    // A name swapped for a link elsewhere, or for another file, since the
    // search found it: that file is not ours to read or rewrite.
    if (found != nullptr && found->identity.known() && !(identity_of(info) == found->identity)) {
      result.status = failure(Failure::kChangedSinceSearch);
      return result;
    }
    if (!to_path(journal_path(path), state->journal)) {
      result.status = failure(Failure::kInvalidName);
      return result;
    }
    // Asked here, in either mode, so that a journal is what the user hears
    // of before any other reason to refuse the file (a lock, its size, its
    // mode), and the file is neither locked nor read. A rewrite's link of
    // its own journal would fail on the name too, but only after those.
    if (exists(state->journal)) {
      result.status = failure(Failure::kJournalExists);
      return result;
    }
    if (::flock(state->fd, LOCK_EX | LOCK_NB) != 0) {
      result.status = errno == EWOULDBLOCK ? failure(Failure::kInUse) : system_failure(errno);
      return result;
    }
    if (info.st_size > static_cast<off_t>(kMaxTextLength)) {
      result.status = failure(Failure::kTooLarge);
      return result;
    }

    // Reserve the whole size at once, then read in chunks: the content is
    // held once, never twice. For printing, the size at the open is all we
    // take. For a rewrite, what we hold must be all the file holds: its last
    // read asks for one byte past `size`, and getting that byte means the
    // file grew under us. A read of a regular file returns less than it
    // asks only where the file ends, so that read coming back with exactly
    // the rest has found the end, as a further read returning nothing would:
    // the extra byte of room spares that call on every file. A shorter read
    // before `size` is followed by another, as in printing.
    const size_t size = static_cast<size_t>(info.st_size);
    // The chunks are read straight into the reserved buffer, so that it
    // never grows (but for the extra byte of a file at the very limit).
    TextBuilder builder(kMaxTextLength, rewrite ? size + 1 : size);
    size_t total = 0;
    for (;;) {
      const size_t rest = size - total;
      if (rest == 0 && !rewrite) break;
      const bool last = rewrite && rest <= kReadChunk;
      const size_t want = last ? rest + 1 : std::min(kReadChunk, rest);
      char* const into = builder.room(want);
      const ssize_t got = retrying([&] { return ::read(state->fd, into, want); });
      if (got < 0) {
        result.status = system_failure(errno);
        return result;
      }
      if (got == 0) break;
      if (static_cast<size_t>(got) > rest) {
        result.status = failure(Failure::kChangedWhileRead);
        return result;
      }
      builder.commit(into + got);
      total += static_cast<size_t>(got);
      if (last && static_cast<size_t>(got) == rest) break;  // the end, at `size`
    }
    if (rewrite) {
      // A file cut shorter than what was already read ends the reads early,
      // holding bytes it no longer has; one written meanwhile may hold other
      // bytes than those read: what we hold must be all it holds, as it was
      // at the open.
      struct stat after {};
      if (::fstat(state->fd, &after) != 0) {
        result.status = system_failure(errno);
        return result;
      }
      if (after.st_size != static_cast<off_t>(total) || !unchanged_since(info, after)) {
        result.status = failure(Failure::kChangedWhileRead);
        return result;
      }
    }
    result.content = builder.finish();
    result.identity = identity_of(info);
    FileAccess::adopt(result.file, std::move(state));
  } catch (const std::bad_alloc&) {
    result.status = failure(Failure::kOutOfMemory);
  } catch (const TextTooLong&) {
    result.status = failure(Failure::kTooLarge);
  }
  return result;
}

Status rewrite_file(OpenFile& file, const Text& original, const Text& replacement) noexcept {
  assert(file.is_open());
  const std::unique_ptr<OpenFile::State> state = FileAccess::release(file);
  const int fd = state->fd;
  if ((state->at_read.st_mode & S_IWUSR) == 0) return failure(Failure::kReadOnly);
  if (state->write_error != 0) return system_failure(state->write_error);

  const CriticalSection section;
  const off_t old_length = original.length();
  const off_t new_length = replacement.length();

  // Nothing has changed yet if one of these fails.
  if (!within_size_limit(new_length)) return system_failure(EFBIG);
  try {
    if (const int error = save_journal(state->path, state->journal, state->at_read, original);
        error != 0) {
      return system_failure(error, error == EEXIST ? Failure::kJournalExists : Failure::kNoJournal);
    }
  } catch (const std::bad_alloc&) {
    return failure(Failure::kOutOfMemory);
  }
  // From here until the journal is removed, the original is safe in it.
  const auto drop_journal = [&] {
    return retrying([&] { return ::unlink(state->journal.c_str()); }) == 0 ? 0 : errno;
  };
  struct stat now {};
  if (retrying([&] { return ::fstat(fd, &now); }) != 0 || !unchanged_since(state->at_read, now)) {
    (void)drop_journal();
    return failure(Failure::kChangedSinceRead);
  }
  // Writing over bytes whose blocks the file already has takes no new space
  // where the file system writes in place, so the space is reserved only for
  // a longer text, or where the text may fill holes. A write that fails all
  // the same (a file system that copies on write) is undone below.
  if (new_length > old_length || may_have_holes(now)) {
    if (const int error = reserve_space(fd, new_length); error != 0) {
      (void)drop_journal();
      return system_failure(error);
    }
  }

  size_t written = 0;
  int error = write_all(fd, replacement.view(), 0, written);
  // The file had `old_length` bytes at the check above: a text at least as
  // long leaves it exactly `new_length` long once written, and only a
  // shorter one must be cut.
  if (error == 0 && new_length < old_length) error = ftruncate_retrying(fd, new_length);

  Status status;
  if (error != 0) {
    // Put back the bytes that were overwritten (only those: refilling holes
    // of a sparse file could itself run out of space), then the old length.
    const size_t changed = std::min(written, static_cast<size_t>(old_length));
    size_t restored = 0;
    int restore_error = write_all(fd, original.view().substr(0, changed), 0, restored);
    if (restore_error == 0) restore_error = ftruncate_retrying(fd, old_length);
    if (restore_error == 0) {
      (void)drop_journal();
      status = system_failure(error);
    } else {
      status = {Failure::kNotRestored, reason_of(error), reason_of(restore_error)};
    }
  } else if (const int unlink_error = drop_journal(); unlink_error != 0) {
    status = system_failure(unlink_error, Failure::kJournalNotRemoved);
  }
  state->fd = -1;
  if (const int close_error = close_descriptor(fd); close_error != 0 && status.ok()) {
    status = system_failure(close_error, Failure::kCloseFailed);
  }
  return status;
}

}  // namespace brindlex::io
