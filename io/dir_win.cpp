// SPDX-License-Identifier: MIT
// The directory search on Windows: the system's own search decides which
// entries match (FindFirstFileW, FindNextFileW, FindClose); this file only
// decides which of them are files to process.
#include <windows.h>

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

// The system's answer when what was asked for is just not there: no match,
// not a failure.
bool is_absence(DWORD error) noexcept {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_NO_MORE_FILES || error == ERROR_INVALID_NAME ||
         error == ERROR_BAD_NETPATH || error == ERROR_BAD_PATHNAME;
}

// What ends a directory that the front end completes with "*.*".
bool is_directory_end(char16_t unit) noexcept { return unit == u':' || unit == u'\\'; }

}  // namespace

struct DirectorySearch::State {
  HANDLE search = INVALID_HANDLE_VALUE;
  std::u16string directory;  // the pattern's directory part, as given
  Status status;

  void close() noexcept {
    if (search == INVALID_HANDLE_VALUE) return;
    const QuietErrors quiet;
    (void)FindClose(search);
    search = INVALID_HANDLE_VALUE;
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
          // Which file the link leads to now, so that the open can check it
          // still leads there. The entry of a file itself carries no
          // identity here, and a link put in its place is refused anyway.
          if (found.symbolic_link) {
            found.identity = primitives::identity_at(primitives::Directory{}, found.path);
          }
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

std::optional<Found> DirectorySearch::first(const NativeName& pattern) noexcept {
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

// No directory is opened here yet: each file's own sharing mode is the
// only exclusion.
Status take_directory_for_rewrite(const Found& /*found*/) noexcept { return {}; }

// Not made by this platform's search yet; a handle given to one is closed.
SearchedDirectory::~SearchedDirectory() { (void)::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace brindlex::io
