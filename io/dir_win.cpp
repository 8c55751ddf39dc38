// SPDX-License-Identifier: MIT
// The directory search on Windows: the system's own search decides which
// entries match (FindFirstFileW, FindNextFileW, FindClose); this file only
// decides which of them are files to process. The pattern's directory is
// opened when the search starts and held, without sharing its deletion, so
// that it cannot be renamed away or removed while the run goes on; every
// entry is then named in that very directory, and its identity taken then.
#include <windows.h>

#include <memory>
#include <new>
#include <string>

#include "io/file_primitives.h"
#include "io/io.h"
#include "io/platform_win.h"

namespace brindlex::io {
namespace {

// The longest pattern the search takes, not counting the "*.*" that makes a
// directory (a final ":" or "\\") stand for its entries: the limit is the
// user's pattern's, taken before it is completed. A longer one matches
// nothing: it is never cut, since a cut could widen it (".../*.htm" into
// ".../*").
constexpr size_t kMaxPatternUnits = 256;
constexpr std::u16string_view kAllEntries = u"*.*";
constexpr DWORD kNotAFile =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr std::u16string_view kSelf = u".";
constexpr std::u16string_view kParent = u"..";
// The held directory: listed and looked into, shared with every reader and
// writer but never with a rename or removal of the directory itself.
constexpr DWORD kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
constexpr DWORD kDirectorySharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A rewrite run's hold on it: write access, which no other rewrite run can
// then be given (the sharing of each leaves it out), while printers, who
// ask to list it only, are not kept out.
constexpr DWORD kRewriteAccess = FILE_LIST_DIRECTORY | FILE_ADD_FILE;
constexpr DWORD kRewriteSharing = FILE_SHARE_READ;

// The system's answer when what was asked for is just not there: no match,
// not a failure.
bool is_absence(DWORD error) noexcept {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_NO_MORE_FILES || error == ERROR_INVALID_NAME ||
         error == ERROR_BAD_NETPATH || error == ERROR_BAD_PATHNAME;
}

// What ends a directory that the front end completes with "*.*".
bool is_directory_end(char16_t unit) noexcept { return unit == u':' || unit == u'\\'; }

HANDLE open_held(const std::u16string& path, DWORD flags) noexcept {
  const QuietErrors quiet;
  return CreateFileW(as_wide(path), kDirectoryAccess, kDirectorySharing, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// Opens a pattern's directory part (as given: "" for the working directory,
// "C:" for a drive's) to hold for the run: its last component itself
// first, and where that is a reparse point (a junction, a symbolic link),
// what it leads to (`through_link`). Null where there is no such
// directory (the search then finds nothing); one that is there but cannot
// be held (`error`, as when another process is renaming it) is null too.
std::shared_ptr<const SearchedDirectory> open_directory(std::u16string_view directory,
                                                        DWORD& error) {
  error = ERROR_SUCCESS;
  std::u16string path(directory);
  if (path.empty() || is_path_separator(path.back())) path += u'.';
  HANDLE handle = open_held(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return nullptr;
  }
  // The handle tells, where the system opened the reparse point itself;
  // where it followed one all the same (a host's link under Wine), only
  // the name's attributes do. The working directory (of the process, or of
  // a drive: "" or "C:") is reached through no component of the pattern.
  BY_HANDLE_FILE_INFORMATION info{};
  bool through_link = false;
  if (!directory.empty() && directory.back() != u':') {
    const QuietErrors quiet;
    const DWORD by_name = GetFileAttributesW(as_wide(path));
    through_link =
        (GetFileInformationByHandle(handle, &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ||
        (by_name != INVALID_FILE_ATTRIBUTES && (by_name & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
  }
  if (through_link) {
    (void)CloseHandle(handle);
    handle = open_held(path, 0);
    if (handle == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return nullptr;
    }
  }
  return std::make_shared<const SearchedDirectory>(reinterpret_cast<intptr_t>(handle),
                                                   through_link);
}

}  // namespace

struct DirectorySearch::State {
  HANDLE search = INVALID_HANDLE_VALUE;
  std::u16string directory;                         // the pattern's directory part, as given
  std::shared_ptr<const SearchedDirectory> opened;  // that directory, held; or null
  Status status;

  void close() noexcept {
    if (search == INVALID_HANDLE_VALUE) return;
    const QuietErrors quiet;
    (void)FindClose(search);
    search = INVALID_HANDLE_VALUE;
    opened.reset();
  }
  ~State() { close(); }

  // The first accepted entry from `entry` on, asking for the next ones as
  // needed; nothing (and the search closed) at the end.
  std::optional<Found> accept(WIN32_FIND_DATAW& entry) noexcept {
    for (;;) {
      const std::u16string_view name(reinterpret_cast<const char16_t*>(entry.cFileName));
      // A journal is hidden, but one that lost the attribute (a zip, a copy)
      // is no file to process either: its name's form is enough.
      if ((entry.dwFileAttributes & kNotAFile) == 0 && name != kSelf && name != kParent &&
          !is_journal_name(name, true)) {
        try {
          Found found;
          found.name = NativeName(std::u16string(name));
          found.path = NativeName(directory).joined(found.name);
          found.symbolic_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                                entry.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
          // Which file the entry leads to now (a link followed), so that
          // the open can check it is still that file: another one renamed
          // over the name meanwhile is not processed.
          found.directory = opened;
          found.identity = identity_now(found);  // not yet known: asked of the system
          return found;
        } catch (const std::bad_alloc&) {
          status = {Failure::kOutOfMemory, {}, {}};
          close();
          return std::nullopt;
        }
      }
      if (!advance(entry)) return std::nullopt;
    }
  }

  // The next entry into `entry`; false (and the search closed, with the
  // failure in `status` unless the entries simply ran out) when there is none.
  bool advance(WIN32_FIND_DATAW& entry) noexcept {
    BOOL more = FALSE;
    {
      const QuietErrors quiet;
      more = FindNextFileW(search, &entry);
    }
    if (more) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) status = system_failure(error);
    close();
    return false;
  }
};

DirectorySearch::DirectorySearch() noexcept = default;
DirectorySearch::DirectorySearch(DirectorySearch&& other) noexcept = default;
DirectorySearch& DirectorySearch::operator=(DirectorySearch&& other) noexcept = default;
DirectorySearch::~DirectorySearch() = default;

const Status& DirectorySearch::status() const noexcept {
  static const Status kNoSearch;
  return state_ ? state_->status : kNoSearch;
}

// Each entry is looked at alike, whatever `look` asks: the listing gives
// its attributes, and its identity is asked by identity_now when needed.
std::optional<Found> DirectorySearch::first(const NativeName& pattern,
                                            EntryLook /*look*/) noexcept {
  state_.reset();
  const std::u16string_view units = pattern.units();
  const bool completed = units.size() > kAllEntries.size() && units.ends_with(kAllEntries) &&
                         is_directory_end(units[units.size() - kAllEntries.size() - 1]);
  const size_t counted = units.size() - (completed ? kAllEntries.size() : 0);
  if (units.empty() || counted > kMaxPatternUnits || units.find(u'\0') != units.npos) {
    return std::nullopt;
  }
  try {
    state_ = std::make_unique<State>();
    state_->directory = units.substr(0, last_component_start(units));
    DWORD error = ERROR_SUCCESS;
    state_->opened = open_directory(state_->directory, error);
    if (state_->opened == nullptr && !is_absence(error)) {
      state_->status = system_failure(error);
      return std::nullopt;
    }
    const std::u16string terminated(units);
    WIN32_FIND_DATAW entry{};
    {
      const QuietErrors quiet;
      state_->search = FindFirstFileW(as_wide(terminated), &entry);
    }
    if (state_->search == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (!is_absence(error)) state_->status = system_failure(error);
      return std::nullopt;
    }
    return state_->accept(entry);
  } catch (const std::bad_alloc&) {
    state_.reset();
    return std::nullopt;
  }
}

std::optional<Found> DirectorySearch::next() noexcept {
  if (!state_ || state_->search == INVALID_HANDLE_VALUE) return std::nullopt;
  WIN32_FIND_DATAW entry{};
  if (!state_->advance(entry)) return std::nullopt;
  return state_->accept(entry);
}

// The colon of a drive ("C:page.htm") ends the directory part as a
// separator does.
bool is_path_separator(char16_t unit) noexcept {
  return unit == u'\\' || unit == u'/' || unit == u':';
}

// A second handle of the held directory itself (never reopened by its
// path), with write access that no other rewrite run's hold shares.
Status take_directory_for_rewrite(const Found& found) noexcept {
  if (found.directory == nullptr) return {};
  HANDLE lock = INVALID_HANDLE_VALUE;
  {
    const QuietErrors quiet;
    lock = ReOpenFile(reinterpret_cast<HANDLE>(found.directory->handle()), kRewriteAccess,
                      kRewriteSharing, FILE_FLAG_BACKUP_SEMANTICS);
  }
  if (lock == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION ? Status{Failure::kInUse, {}, {}}
                                            : system_failure(error);
  }
  found.directory->hold(reinterpret_cast<intptr_t>(lock));
  found.directory->mark_taken();
  return {};
}

SearchedDirectory::~SearchedDirectory() {
  if (lock_ != -1) (void)::CloseHandle(reinterpret_cast<HANDLE>(lock_));
  (void)::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace brindlex::io
