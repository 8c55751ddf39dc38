// SPDX-License-Identifier: MIT
// The file primitives on POSIX (file_primitives.h): descriptors, flock,
// unnamed journals linked in, and signals held while a file changes.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "io/file_primitives.h"
#include "io/io.h"
#include "io/platform_posix.h"

namespace brindlex::io {
namespace primitives {
namespace {

// Never block on open (a FIFO or device swapped in after the search), never
// take a controlling terminal, never leak the descriptor.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr char16_t kSeparator = u'/';
constexpr char kDescriptorLinks[] = "/proc/self/fd/";
// A journal is private to the file's owner: the owner's own read and write
// bits of the file (narrowed by the umask), none for the group or others,
// and, where allowed, the file's owner. So no one the file's permissions or
// access list lock out reads the original in it; the owner can restore it.
constexpr mode_t kPermissionBits = 0666;
constexpr mode_t kJournalBits = S_IRUSR | S_IWUSR;
constexpr uintmax_t kBlockUnit = 512;  // what st_blocks counts

SystemError ok() noexcept { return {}; }

// What the protocol tells apart among errno values. ELOOP is the answer of
// an open that follows no link and found one.
SystemError error_of(int error) noexcept {
  const Cause cause = error == ENOENT        ? Cause::kAbsent
                      : error == ELOOP       ? Cause::kLink
                      : error == EWOULDBLOCK ? Cause::kHeld
                      : error == EEXIST      ? Cause::kExists
                                             : Cause::kOther;
  return {cause, reason_of(error)};
}
SystemError last_error() noexcept { return error_of(errno); }
SystemError result_of(int call_result) noexcept { return call_result == 0 ? ok() : last_error(); }

int descriptor(Handle file) noexcept { return static_cast<int>(file); }
int directory(Directory at) noexcept {
  return at.handle == Directory::kWorking ? AT_FDCWD : static_cast<int>(at.handle);
}

// A name as the system's calls take it: its units as bytes, NUL-terminated,
// held without allocating. A unit above 255 cannot come from this system's
// names; such a name, and one too long for any call, is refused.
class Path {
 public:
  explicit Path(const NativeName& name) noexcept {
    const std::u16string_view units = name.units();
    if (units.size() >= sizeof bytes_) {
      error_ = ENAMETOOLONG;
      return;
    }
    for (size_t i = 0; i < units.size(); ++i) {
      if (units[i] > 0xFF) {
        bad_ = true;
        return;
      }
      bytes_[i] = static_cast<char>(units[i]);
    }
    bytes_[units.size()] = '\0';
  }
  // Why the name cannot be used, or ok.
  SystemError refusal() const noexcept {
    if (bad_) return {Cause::kBadName, reason_of(EINVAL)};
    return error_ != 0 ? error_of(error_) : ok();
  }
  const char* c_str() const noexcept { return bytes_; }

 private:
  char bytes_[PATH_MAX];
  bool bad_ = false;
  int error_ = 0;
};

// Whether this system refuses to link an unnamed file by its descriptor
// alone (AT_EMPTY_PATH, which it answers with ENOENT without the privilege
// where only the privileged may): learnt at the first refusal of the run.
std::atomic<bool> descriptor_links_refused{false};

bool same_owner_as_us(const FileInfo& file) noexcept {
  static const uid_t user = ::geteuid();
  static const gid_t group = ::getegid();
  return file.owner == user && file.group == group;
}

// Whether a file of `length` bytes stays within the file-size limit, asked
// of the system once per run.
bool within_size_limit(uint64_t length) noexcept {
  static const rlim_t limit = [] {
    rlimit current{};
    return ::getrlimit(RLIMIT_FSIZE, &current) == 0 ? current.rlim_cur : RLIM_INFINITY;
  }();
  return limit == RLIM_INFINITY || static_cast<rlim_t>(length) <= limit;
}

uint64_t nanoseconds(const timespec& time) noexcept {
  return static_cast<uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(time.tv_nsec);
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

}  // namespace

SystemError open_file(Directory at, const NativeName& name, Access access, Follow follow,
                      Handle& file) noexcept {
  file = kNoHandle;
  const Path path(name);
  if (const SystemError refused = path.refusal(); refused.failed()) return refused;
  const int flags = kOpenFlags | (access == Access::kReadWrite ? O_RDWR : O_RDONLY) |
                    (follow == Follow::kNever ? O_NOFOLLOW : 0);
  const int fd = ::openat(directory(at), path.c_str(), flags);
  if (fd < 0) return last_error();
  file = fd;
  return ok();
}

SystemError file_info(Handle file, FileInfo& info) noexcept {
  struct stat status {};
  if (retrying([&] { return ::fstat(descriptor(file), &status); }) != 0) return last_error();
  info.kind = S_ISREG(status.st_mode)   ? Kind::kRegular
              : S_ISDIR(status.st_mode) ? Kind::kDirectory
              : S_ISLNK(status.st_mode) ? Kind::kLink
                                        : Kind::kOther;
  info.size = static_cast<uint64_t>(status.st_size);
  info.identity = identity_of(status);
  info.modified = nanoseconds(status.st_mtim);
  info.changed = nanoseconds(status.st_ctim);
  info.links = static_cast<uint32_t>(std::min<nlink_t>(status.st_nlink, UINT32_MAX));
  info.read_only = (status.st_mode & S_IWUSR) == 0;
  // Blocks held past the end can hide a hole from this; the put-back then
  // covers a write that fails.
  info.may_have_holes = static_cast<uintmax_t>(status.st_blocks) * kBlockUnit <
                        static_cast<uintmax_t>(status.st_size);
  info.permissions = status.st_mode & kPermissionBits;
  info.owner = status.st_uid;
  info.group = status.st_gid;
  return ok();
}

FileIdentity identity_at(Directory at, const NativeName& name) noexcept {
  const Path path(name);
  struct stat status {};
  if (path.refusal().failed() || ::fstatat(directory(at), path.c_str(), &status, 0) != 0) {
    return {};
  }
  return identity_of(status);
}

FileIdentity standard_output_identity() noexcept {
  static const FileIdentity identity = [] {
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return FileIdentity();
    return identity_of(status);
  }();
  return identity;
}

SystemError lock_file(Handle file, Access access) noexcept {
  const int kind = access == Access::kReadWrite ? LOCK_EX : LOCK_SH;
  return result_of(::flock(descriptor(file), kind | LOCK_NB));
}

SystemError read_file(Handle file, char* into, size_t want, size_t& got) noexcept {
  got = 0;
  const ssize_t read = retrying([&] { return ::read(descriptor(file), into, want); });
  if (read < 0) return last_error();
  got = static_cast<size_t>(read);
  return ok();
}

SystemError write_file(Handle file, std::string_view bytes, int64_t offset, size_t& done) noexcept {
  const int error = write_all(descriptor(file), bytes, static_cast<off_t>(offset), done);
  return error == 0 ? ok() : error_of(error);
}

SystemError set_length(Handle file, uint64_t length) noexcept {
  return result_of(
      retrying([&] { return ::ftruncate(descriptor(file), static_cast<off_t>(length)); }));
}

// Gives the first `length` bytes their disk blocks without changing the
// size (holes of a sparse file included).
SystemError reserve(Handle file, uint64_t /*current*/, uint64_t length) noexcept {
  if (!within_size_limit(length)) return error_of(EFBIG);
  if (length == 0) return ok();
  if (retrying([&] {
        return ::fallocate(descriptor(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
      }) == 0) {
    return ok();
  }
  return errno == EOPNOTSUPP || errno == ENOSYS ? ok() : last_error();
}

// EINTR is no failure: the descriptor is released all the same, and nothing
// here is flushed anyway.
SystemError close_file(Handle file) noexcept {
  if (::close(descriptor(file)) == 0 || errno == EINTR) return ok();
  return last_error();
}

// An unnamed file of the directory, linked in once complete; where the file
// system has none, a file under the partial name, renamed.
SystemError make_journal(Directory at, const NativeName& journal, const NativeName& partial,
                         const FileInfo& of, Journal& made) noexcept {
  made = {};
  const Path journal_path(journal);
  const Path partial_path(partial);
  if (const SystemError refused = partial_path.refusal(); refused.failed()) return refused;
  // The directory part of the journal's name, as the system opens it.
  std::string_view name = journal_path.c_str();
  const size_t cut = name.rfind('/');
  char directory_name[PATH_MAX];
  if (cut == std::string_view::npos) {
    std::memcpy(directory_name, kCurrentDirectory, sizeof kCurrentDirectory);
  } else {
    std::memcpy(directory_name, name.data(), cut + 1);
    directory_name[cut + 1] = '\0';
  }
  const mode_t mode = of.permissions & kJournalBits;
  int fd = retrying([&] {
    return ::openat(directory(at), directory_name, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  });
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return last_error();
    // A partial left by a process killed while writing it is stale (the
    // file was never touched).
    (void)retrying([&] { return ::unlinkat(directory(at), partial_path.c_str(), 0); });
    fd = retrying([&] {
      return ::openat(directory(at), partial_path.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd < 0) return last_error();
    made.under_partial = true;
  }
  made.file = fd;
  // Not permitted (for another owner, without privilege): the journal stays
  // ours, and its permission bits are still the file's.
  if (!same_owner_as_us(of)) {
    (void)retrying([&] { return ::fchown(fd, of.owner, of.group); });
  }
  return ok();
}

SystemError name_journal(Directory at, Journal& journal, const NativeName& name,
                         const NativeName& partial) noexcept {
  const Path journal_path(name);
  const Path partial_path(partial);
  const int fd = descriptor(journal.file);
  bool named = false;  // whether our journal now has its name
  SystemError error = journal_path.refusal();
  if (!error.failed() && !journal.under_partial) {
    // The descriptor itself names the file, where the system lets its
    // opener do so (else only the privileged): one call, no path to walk.
    // Refused once, /proc/self/fd/N names it for the rest of the run.
    if (!descriptor_links_refused.load(std::memory_order_relaxed)) {
      named = retrying([&] {
                return ::linkat(fd, "", directory(at), journal_path.c_str(), AT_EMPTY_PATH);
              }) == 0;
      if (!named && errno == ENOENT) descriptor_links_refused.store(true);
    }
    if (!named && descriptor_links_refused.load(std::memory_order_relaxed)) {
      char link[sizeof kDescriptorLinks + 3 * sizeof(int)];
      (void)std::snprintf(link, sizeof link, "%s%d", kDescriptorLinks, fd);
      named =
          retrying([&] {
            return ::linkat(AT_FDCWD, link, directory(at), journal_path.c_str(), AT_SYMLINK_FOLLOW);
          }) == 0;
    }
    if (!named) error = last_error();
  } else if (!error.failed()) {
    named = retrying([&] {
              return ::renameat2(directory(at), partial_path.c_str(), directory(at),
                                 journal_path.c_str(), RENAME_NOREPLACE);
            }) == 0;
    if (!named) error = last_error();
  }
  journal.file = kNoHandle;
  if (const SystemError close_error = close_file(fd); close_error.failed() && !error.failed()) {
    error = close_error;
  }
  if (journal.under_partial && !named) {
    (void)retrying([&] { return ::unlinkat(directory(at), partial_path.c_str(), 0); });
  }
  if (error.failed() && named) (void)remove_name(at, name);
  return error;
}

void discard_journal(Directory at, Journal& journal, const NativeName& partial) noexcept {
  (void)close_file(journal.file);
  journal.file = kNoHandle;
  if (!journal.under_partial) return;
  const Path path(partial);
  if (!path.refusal().failed()) {
    (void)retrying([&] { return ::unlinkat(directory(at), path.c_str(), 0); });
  }
}

SystemError remove_name(Directory at, const NativeName& name) noexcept {
  const Path path(name);
  if (const SystemError refused = path.refusal(); refused.failed()) return refused;
  return result_of(retrying([&] { return ::unlinkat(directory(at), path.c_str(), 0); }));
}

SystemError name_exists(Directory at, const NativeName& name, bool& exists) noexcept {
  exists = false;
  const Path path(name);
  if (const SystemError refused = path.refusal(); refused.failed()) return refused;
  struct stat status {};
  if (::fstatat(directory(at), path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
    return ok();
  }
  return is_absence(errno) ? ok() : last_error();
}

// readdir gives the names as the directory holds them, whatever they lead to.
const bool kListingGivesEveryName = true;

SystemError list_names(Directory at, std::vector<NativeName>& names, NameFilter keep) {
  // A descriptor duplicated from `at` would share its position with a
  // search that lists it; "." opened anew has a position of its own.
  const int listed =
      ::openat(directory(at), kCurrentDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (listed < 0) return last_error();
  DIR* const listing = ::fdopendir(listed);
  if (listing == nullptr) {
    const SystemError error = last_error();
    (void)::close(listed);
    return error;
  }
  errno = 0;
  while (const dirent* const entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      NativeName listed = from_bytes(name);
      if (keep == nullptr || keep(listed.units())) names.push_back(std::move(listed));
    }
    errno = 0;
  }
  const SystemError error = errno != 0 ? last_error() : ok();
  (void)::closedir(listing);
  return error;
}

bool owned_by(Directory at, const NativeName& name, Handle owner_of) noexcept {
  const Path path(name);
  struct stat file {};
  struct stat status {};
  return path.refusal().failed() || ::fstat(descriptor(owner_of), &file) != 0 ||
         ::fstatat(directory(at), path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
         status.st_uid == file.st_uid;
}

// Every deferred signal that arrives meanwhile takes effect once no section
// is under way. Sections of several threads overlap; one thread's are not
// nested.
ChangeSection::ChangeSection() noexcept {
  static const bool installed = (install_handlers(), true);
  (void)installed;
  sections_under_way.fetch_add(1);
  if (held_signal.load() != 0) {
    // The process is ending by a signal held for other sections: this file
    // is not begun, and the thread waits for the end.
    leave_section();
    for (;;) ::pause();
  }
}

ChangeSection::~ChangeSection() { leave_section(); }

}  // namespace primitives

namespace {

// `word` for the POSIX shell: as it is when every byte is one the shell
// takes literally, else in single quotes (a quote in it closed, escaped
// and opened again).
std::string shell_word(std::string_view word) {
  constexpr std::string_view kLiteral =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./+-,:@%";
  if (!word.empty() && word.find_first_not_of(kLiteral) == std::string_view::npos) {
    return std::string(word);
  }
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

// The original's bytes go into the file through the shell's redirection,
// which opens the existing file and cuts it: its inode, links, owner, mode,
// access list and extended attributes stay. `--` keeps a name that starts
// with "-" from being read as an option.
JournalAdvice journal_advice(std::string_view journal, std::string_view file) {
  const std::string j = shell_word(journal);
  return {"cat -- " + j + " > " + shell_word(file) + " && rm -- " + j, "rm -- " + j};
}

bool is_path_separator(char16_t unit) noexcept { return unit == primitives::kSeparator; }

}  // namespace brindlex::io
