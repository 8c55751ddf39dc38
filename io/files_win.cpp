// Reading a file whole and rewriting it in place on Windows.
//
// A file is opened once with share mode 0, so that no other process can
// open it while it is held, read, and (in rewrite mode) changed through the
// same handle: the bytes put back after a failed rewrite are exactly the
// bytes that were read, and nobody else can have changed them meanwhile.
// Before its first byte changes, the original is saved in a hidden journal
// beside it, which gets its name only once complete; so at every instant
// the original is either in the file or in the journal.
#include <windows.h>

#include <algorithm>
#include <cassert>
#include <new>
#include <string>

#include "io/io.h"
#include "io/platform_win.h"

namespace brindlex::io {
namespace {

constexpr DWORD kExclusive = 0;  // share mode: no other handle while ours is open
// The link itself is opened, never what it leads to; read_whole_file decides.
constexpr DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kReadChunk = 1 << 20;
constexpr char16_t kPartSuffix[] = u".part";
constexpr DWORD kJournalAttributes = FILE_ATTRIBUTE_HIDDEN;

Status failure(Failure kind) noexcept { return {kind, {}, {}}; }

bool is_held_elsewhere(DWORD error) noexcept {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool is_absence(DWORD error) noexcept {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void close_quietly(HANDLE handle) noexcept {
  if (handle == INVALID_HANDLE_VALUE) return;
  const QuietErrors quiet;
  (void)CloseHandle(handle);
}

HANDLE open_existing(const std::u16string& name, DWORD access, DWORD flags) noexcept {
  const QuietErrors quiet;
  return CreateFileW(as_wide(name), access, kExclusive, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

bool exists(const std::u16string& name) noexcept {
  const QuietErrors quiet;
  return GetFileAttributesW(as_wide(name)) != INVALID_FILE_ATTRIBUTES ||
         !is_absence(GetLastError());
}

bool is_link(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool same_times(const FILETIME& a, const FILETIME& b) noexcept {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

bool set_position(HANDLE handle, int64_t offset) noexcept {
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  const QuietErrors quiet;
  return SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN) != 0;
}

// Sets the file's length. Returns ERROR_SUCCESS or why not.
DWORD set_length(HANDLE handle, int64_t length) noexcept {
  if (!set_position(handle, length)) return GetLastError();
  const QuietErrors quiet;
  return SetEndOfFile(handle) ? ERROR_SUCCESS : GetLastError();
}

// Writes all of `bytes` from byte 0 on. Returns ERROR_SUCCESS or why not;
// `done` counts the bytes written.
DWORD write_at_start(HANDLE handle, std::string_view bytes, size_t& done) noexcept {
  done = 0;
  if (!set_position(handle, 0)) return GetLastError();
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, MAXDWORD));
    DWORD written = 0;
    const QuietErrors quiet;
    if (!WriteFile(handle, bytes.data() + done, want, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;  // no progress: would loop forever
    done += written;
  }
  return ERROR_SUCCESS;
}

DWORD remove_file(const std::u16string& name) noexcept {
  const QuietErrors quiet;
  return DeleteFileW(as_wide(name)) ? ERROR_SUCCESS : GetLastError();
}

// Writes `original` into a new journal: first under a name of its own, then
// renamed to `journal`, which so appears only complete. Returns
// ERROR_SUCCESS or why not; on failure no journal is left behind.
DWORD save_journal(const std::u16string& journal, const Text& original) noexcept {
  std::u16string part;
  try {
    part = journal + kPartSuffix;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  {
    const QuietErrors quiet;
    handle = CreateFileW(as_wide(part), GENERIC_WRITE, kExclusive, nullptr, CREATE_ALWAYS,
                         kJournalAttributes, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  size_t written = 0;
  DWORD error = write_at_start(handle, original.view(), written);
  if (error == ERROR_SUCCESS) {
    const QuietErrors quiet;
    if (!FlushFileBuffers(handle)) error = GetLastError();
  }
  {
    const QuietErrors quiet;
    if (!CloseHandle(handle) && error == ERROR_SUCCESS) error = GetLastError();
  }
  if (error == ERROR_SUCCESS) {
    const QuietErrors quiet;
    if (!MoveFileExW(as_wide(part), as_wide(journal), 0)) error = GetLastError();
  }
  if (error != ERROR_SUCCESS) (void)remove_file(part);
  return error;
}

}  // namespace

struct OpenFile::State {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::u16string journal;
  BY_HANDLE_FILE_INFORMATION at_read{};
  DWORD write_error = ERROR_SUCCESS;  // why it could not be opened for writing
  ~State() { close_quietly(handle); }
};

// The one place that makes OpenFile values.
struct FileAccess {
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

ReadResult read_whole_file(const NativeName& path, Purpose purpose, const Found* found) noexcept {
  ReadResult result;
  result.status = refusal_before_open(path, purpose, found);
  if (!result.status.ok()) return result;
  const bool rewrite = purpose == Purpose::kRewrite;
  // An entry the search found as the file itself, not through a link.
  const bool found_itself = found != nullptr && !found->symbolic_link;
  try {
    auto state = std::make_unique<OpenFile::State>();
    const std::u16string name(path.units());
    // Exclusive either way: for reading and writing, else for reading only.
    const auto open = [&](DWORD flags) -> DWORD {
      state->handle = open_existing(name, GENERIC_READ | GENERIC_WRITE, flags);
      if (state->handle != INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
      const DWORD error = GetLastError();
      if (is_absence(error) || is_held_elsewhere(error)) return error;
      state->write_error = error;
      state->handle = open_existing(name, GENERIC_READ, flags);
      return state->handle != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
    };
    DWORD error = open(kNoFollow);
    BY_HANDLE_FILE_INFORMATION& info = state->at_read;
    const auto examine = [&] {
      const QuietErrors quiet;
      if (GetFileType(state->handle) != FILE_TYPE_DISK) return false;
      return GetFileInformationByHandle(state->handle, &info) != 0;
    };
    if (error == ERROR_SUCCESS && examine() && is_link(info)) {
      // A link: never for a rewrite; for printing, followed, unless the
      // search found the file itself and a link has taken its place.
      if (rewrite || found_itself) {
        result.status =
            failure(found_itself ? Failure::kChangedSinceSearch : Failure::kSymbolicLink);
        return result;
      }
      close_quietly(state->handle);
      state->write_error = ERROR_SUCCESS;
      error = open(0);
    }
    if (error != ERROR_SUCCESS) {
      result.status = is_absence(error)          ? failure(Failure::kVanished)
                      : is_held_elsewhere(error) ? failure(Failure::kInUse)
                                                 : system_failure(error);
      return result;
    }
    if (!examine() || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      result.status = failure(Failure::kNotRegularFile);
      return result;
    }
    state->journal = journal_path(path).units();
    if (exists(state->journal)) {
      result.status = failure(Failure::kJournalExists);
      return result;
    }
    const uint64_t size = size_of(info);
    if (size > static_cast<uint64_t>(kMaxTextLength)) {
      result.status = failure(Failure::kTooLarge);
      return result;
    }

    // Reserve the whole size at once, then read in chunks. For a rewrite,
    // one more read after `size` bytes must find the end; for printing, the
    // size at the open is all that is taken.
    TextBuilder builder(kMaxTextLength, static_cast<size_t>(size));
    uint64_t total = 0;
    for (;;) {
      if (total >= size && !rewrite) break;
      const DWORD want =
          total < size ? static_cast<DWORD>(std::min<uint64_t>(kReadChunk, size - total)) : 1;
      char* const into = builder.room(want);
      DWORD got = 0;
      BOOL read = FALSE;
      {
        const QuietErrors quiet;
        read = ReadFile(state->handle, into, want, &got, nullptr);
      }
      if (!read) {
        result.status = system_failure(GetLastError());
        return result;
      }
      if (got == 0) break;
      if (total >= size) {
        result.status = failure(Failure::kChangedWhileRead);
        return result;
      }
      builder.commit(into + got);
      total += got;
    }
    if (rewrite && total != size) {
      result.status = failure(Failure::kChangedWhileRead);
      return result;
    }
    result.content = builder.finish();
    result.identity =
        FileIdentity(info.dwVolumeSerialNumber,
                     (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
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
  const HANDLE handle = state->handle;
  // The read-only attribute is checked here: the system does not always
  // refuse write access to such a file (administrators get it, and so does
  // root under Wine).
  if ((state->at_read.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return failure(Failure::kReadOnly);
  }
  if (state->write_error != ERROR_SUCCESS) return system_failure(state->write_error);

  // From here on, a console control event waits until the file is complete.
  const FileChangeGuard changing;
  BY_HANDLE_FILE_INFORMATION now{};
  {
    const QuietErrors quiet;
    if (!GetFileInformationByHandle(handle, &now)) return system_failure(GetLastError());
  }
  if (size_of(now) != size_of(state->at_read) ||
      !same_times(now.ftLastWriteTime, state->at_read.ftLastWriteTime)) {
    return failure(Failure::kChangedSinceRead);
  }
  if (const DWORD error = save_journal(state->journal, original); error != ERROR_SUCCESS) {
    return {Failure::kNoJournal, reason_of(error), {}};
  }
  // From here until the journal is removed, the original is safe in it.

  const int64_t old_length = original.length();
  const int64_t new_length = replacement.length();
  Status status;
  // The space first: the file set to the larger of both lengths, so that
  // writing cannot run out of room half way. Nothing has changed if that
  // fails (a file made longer is cut back).
  if (new_length > old_length) {
    if (const DWORD error = set_length(handle, new_length); error != ERROR_SUCCESS) {
      (void)set_length(handle, old_length);
      (void)remove_file(state->journal);
      return system_failure(error);
    }
  }
  size_t written = 0;
  DWORD error = write_at_start(handle, replacement.view(), written);
  if (error == ERROR_SUCCESS) error = set_length(handle, new_length);
  if (error != ERROR_SUCCESS) {
    const size_t changed = std::min(written, static_cast<size_t>(old_length));
    size_t restored = 0;
    DWORD restore_error = write_at_start(handle, original.view().substr(0, changed), restored);
    if (restore_error == ERROR_SUCCESS) restore_error = set_length(handle, old_length);
    if (restore_error == ERROR_SUCCESS) {
      (void)remove_file(state->journal);
      status = system_failure(error);
    } else {
      status = {Failure::kNotRestored, reason_of(error), reason_of(restore_error)};
    }
  } else if (const DWORD remove_error = remove_file(state->journal);
             remove_error != ERROR_SUCCESS) {
    status = {Failure::kJournalNotRemoved, reason_of(remove_error), {}};
  }
  state->handle = INVALID_HANDLE_VALUE;
  const QuietErrors quiet;
  if (!CloseHandle(handle) && status.ok()) {
    status = {Failure::kCloseFailed, reason_of(GetLastError()), {}};
  }
  return status;
}

}  // namespace brindlex::io
