// SPDX-License-Identifier: MIT
// The file primitives on Windows (file_primitives.h): handles opened with
// share mode 0, so that no other process can open a file while it is held,
// and journals written under their partial name and renamed.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <new>
#include <string>

#include "io/file_primitives.h"
#include "io/io.h"
#include "io/platform_win.h"

namespace brindlex::io {
namespace primitives {
namespace {

constexpr DWORD kExclusive = 0;  // share mode: no other handle while ours is open
// Opening only to ask which file a name leads to: no access, every sharing,
// so that it also works on a file another process holds.
constexpr DWORD kAnySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kJournalAttributes = FILE_ATTRIBUTE_HIDDEN;
constexpr std::string_view kLinkReason = "symbolic link";

SystemError ok() noexcept { return {}; }

bool is_absence(DWORD error) noexcept {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

SystemError error_of(DWORD error) noexcept {
  const Cause cause = is_absence(error) ? Cause::kAbsent
                      : error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
                          ? Cause::kHeld
                      : error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Cause::kExists
                                                                                    : Cause::kOther;
  return {cause, reason_of(error)};
}
SystemError last_error() noexcept { return error_of(GetLastError()); }
SystemError result_of(BOOL succeeded) noexcept { return succeeded ? ok() : last_error(); }

HANDLE handle_of(Handle file) noexcept {
  return reinterpret_cast<HANDLE>(file);  // NOLINT(performance-no-int-to-ptr)
}

uint64_t joined(DWORD high, DWORD low) noexcept {
  return (static_cast<uint64_t>(high) << 32) | low;
}

bool describe(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) noexcept {
  const QuietErrors quiet;
  return GetFileInformationByHandle(handle, &info) != 0;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  return {info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow)};
}

SystemError close_handle(HANDLE handle) noexcept {
  const QuietErrors quiet;
  return result_of(CloseHandle(handle));
}

// What the system opens for `name` in `at`: the name itself in the working
// directory; in a directory the search holds, the path the system gives
// for that very directory (from its handle, so a path swapped meanwhile is
// never followed), a "\\" and the name. The system's refusal, or ok.
class PathIn {
 public:
  PathIn(Directory at, const NativeName& name) noexcept {
    try {
      if (at.handle == Directory::kWorking) {
        path_.assign(as_wide(name), name.units().size());
        return;
      }
      const HANDLE directory = handle_of(at.handle);
      // A second try, with the room the first one asked for, is the last.
      path_.resize(MAX_PATH);
      for (int tries = 0;; ++tries) {
        const QuietErrors quiet;
        const DWORD size =
            GetFinalPathNameByHandleW(directory, path_.data(), static_cast<DWORD>(path_.size()), 0);
        if (size == 0 || (size >= path_.size() && tries > 0)) {
          error_ = size == 0 ? last_error() : error_of(ERROR_INSUFFICIENT_BUFFER);
          return;
        }
        if (size < path_.size()) {
          path_.resize(size);
          break;
        }
        path_.resize(size + 1);
      }
      if (path_.empty() || path_.back() != L'\\') path_ += L'\\';
      path_.append(as_wide(name), name.units().size());
    } catch (const std::bad_alloc&) {
      error_ = error_of(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  const SystemError& refusal() const noexcept { return error_; }
  const wchar_t* c_str() const noexcept { return path_.c_str(); }

 private:
  std::wstring path_;
  SystemError error_;
};

}  // namespace

// The link itself is opened, never what it leads to, unless links are
// followed: a link found so is closed again and refused.
SystemError open_file(Directory at, const NativeName& name, Access access, Follow follow,
                      Handle& file) noexcept {
  file = kNoHandle;
  const PathIn path(at, name);
  if (path.refusal().failed()) return path.refusal();
  const DWORD rights = GENERIC_READ | (access == Access::kReadWrite ? GENERIC_WRITE : 0);
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (follow == Follow::kNever ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = INVALID_HANDLE_VALUE;
  {
    const QuietErrors quiet;
    handle = CreateFileW(path.c_str(), rights, kExclusive, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  if (follow == Follow::kNever) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) == FILE_TYPE_DISK && describe(handle, info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      (void)close_handle(handle);
      return {Cause::kLink, SystemReason::from_message(kLinkReason)};
    }
  }
  file = reinterpret_cast<Handle>(handle);
  return ok();
}

SystemError file_info(Handle file, FileInfo& info) noexcept {
  const HANDLE handle = handle_of(file);
  info = {};
  {
    const QuietErrors quiet;
    if (GetFileType(handle) != FILE_TYPE_DISK) return ok();  // Kind::kOther
  }
  BY_HANDLE_FILE_INFORMATION found{};
  if (!describe(handle, found)) return last_error();
  const DWORD attributes = found.dwFileAttributes;
  info.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0       ? Kind::kDirectory
              : (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Kind::kLink
                                                                 : Kind::kRegular;
  info.size = joined(found.nFileSizeHigh, found.nFileSizeLow);
  info.identity = identity_of(found);
  info.modified = joined(found.ftLastWriteTime.dwHighDateTime, found.ftLastWriteTime.dwLowDateTime);
  // The system does not always refuse write access to a read-only file
  // (administrators get it, and so does root under Wine): the attribute
  // itself is the rule.
  info.links = found.nNumberOfLinks;
  info.read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  info.may_have_holes = (attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
  return ok();
}

FileIdentity identity_at(Directory at, const NativeName& name) noexcept {
  const PathIn path(at, name);
  if (path.refusal().failed()) return {};
  HANDLE handle = INVALID_HANDLE_VALUE;
  {
    const QuietErrors quiet;
    handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kAnySharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool described = describe(handle, info);
  (void)close_handle(handle);
  return described ? identity_of(info) : FileIdentity();
}

FileIdentity standard_output_identity() noexcept {
  static const FileIdentity identity = [] {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    BY_HANDLE_FILE_INFORMATION info{};
    if (output == nullptr || output == INVALID_HANDLE_VALUE ||
        GetFileType(output) != FILE_TYPE_DISK || !describe(output, info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return FileIdentity();
    }
    return identity_of(info);
  }();
  return identity;
}

// Share mode 0 at the open already keeps every other process out.
SystemError lock_file(Handle /*file*/, Access /*access*/) noexcept { return ok(); }

SystemError read_file(Handle file, char* into, size_t want, size_t& got) noexcept {
  got = 0;
  DWORD read = 0;
  const QuietErrors quiet;
  if (!ReadFile(handle_of(file), into, static_cast<DWORD>(std::min<size_t>(want, MAXDWORD)), &read,
                nullptr)) {
    return last_error();
  }
  got = read;
  return ok();
}

SystemError write_file(Handle file, std::string_view bytes, int64_t offset, size_t& done) noexcept {
  done = 0;
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, MAXDWORD));
    OVERLAPPED at{};
    if (offset >= 0) {
      const uint64_t position = static_cast<uint64_t>(offset) + done;
      at.Offset = static_cast<DWORD>(position);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
    }
    DWORD written = 0;
    const QuietErrors quiet;
    if (!WriteFile(handle_of(file), bytes.data() + done, want, &written,
                   offset >= 0 ? &at : nullptr)) {
      return last_error();
    }
    if (written == 0) return error_of(ERROR_WRITE_FAULT);  // no progress: would loop forever
    done += written;
  }
  return ok();
}

SystemError set_length(Handle file, uint64_t length) noexcept {
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(length);
  const QuietErrors quiet;
  if (!SetFilePointerEx(handle_of(file), distance, nullptr, FILE_BEGIN)) return last_error();
  return result_of(SetEndOfFile(handle_of(file)));
}

// Room is taken by setting the file to the longer length; a file that
// keeps its length gets nothing more (sparse files included: the put-back
// covers them).
SystemError reserve(Handle file, uint64_t current, uint64_t length) noexcept {
  if (length <= current) return ok();
  const SystemError error = set_length(file, length);
  if (error.failed()) (void)set_length(file, current);
  return error;
}

SystemError close_file(Handle file) noexcept { return close_handle(handle_of(file)); }

SystemError make_journal(Directory at, const NativeName& /*journal*/, const NativeName& partial,
                         const FileInfo& /*of*/, Journal& made) noexcept {
  made = {};
  const PathIn path(at, partial);
  if (path.refusal().failed()) return path.refusal();
  HANDLE handle = INVALID_HANDLE_VALUE;
  {
    // CREATE_ALWAYS: a partial left by a process killed while writing it is
    // stale (the file was never touched) and is replaced.
    const QuietErrors quiet;
    handle = CreateFileW(path.c_str(), GENERIC_WRITE, kExclusive, nullptr, CREATE_ALWAYS,
                         kJournalAttributes, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  made.file = reinterpret_cast<Handle>(handle);
  made.under_partial = true;
  return ok();
}

// Closed first: a file open with share mode 0 cannot be renamed. MoveFileExW
// without MOVEFILE_REPLACE_EXISTING never replaces.
SystemError name_journal(Directory at, Journal& journal, const NativeName& name,
                         const NativeName& partial) noexcept {
  SystemError error = close_file(journal.file);
  journal.file = kNoHandle;
  if (!error.failed()) {
    const PathIn from(at, partial);
    const PathIn to(at, name);
    const QuietErrors quiet;
    error = from.refusal().failed() ? from.refusal()
            : to.refusal().failed() ? to.refusal()
                                    : result_of(MoveFileExW(from.c_str(), to.c_str(), 0));
  }
  if (error.failed()) (void)remove_name(at, partial);
  return error;
}

void discard_journal(Directory at, Journal& journal, const NativeName& partial) noexcept {
  (void)close_file(journal.file);
  journal.file = kNoHandle;
  (void)remove_name(at, partial);
}

SystemError remove_name(Directory at, const NativeName& name) noexcept {
  const PathIn path(at, name);
  if (path.refusal().failed()) return path.refusal();
  const QuietErrors quiet;
  return result_of(DeleteFileW(path.c_str()));
}

// Wine's listing passes over a name it cannot resolve (a link to itself),
// and whether Windows' own does is untested.
const bool kListingGivesEveryName = false;

// A search of its own for every entry of `at` ("*" in it).
SystemError list_names(Directory at, std::vector<NativeName>& names, NameFilter keep) {
  const PathIn pattern(at, NativeName(std::u16string(u"*")));
  if (pattern.refusal().failed()) return pattern.refusal();
  const QuietErrors quiet;
  WIN32_FIND_DATAW entry{};
  const HANDLE listing = FindFirstFileW(pattern.c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) return last_error();
  SystemError error;
  try {
    do {
      const std::u16string_view name(reinterpret_cast<const char16_t*>(entry.cFileName));
      if (name != u"." && name != u".." && (keep == nullptr || keep(name))) {
        names.emplace_back(std::u16string(name));
      }
    } while (FindNextFileW(listing, &entry));
  } catch (...) {
    (void)FindClose(listing);
    throw;
  }
  if (const DWORD last = GetLastError(); last != ERROR_NO_MORE_FILES) error = error_of(last);
  (void)FindClose(listing);
  return error;
}

// The owners of the two security descriptors, compared. The journal is
// opened as itself (a link not followed), asking only to read its
// descriptor, so that a file another process holds can be asked too.
bool owned_by(Directory at, const NativeName& name, Handle owner_of) noexcept {
  const PathIn path(at, name);
  if (path.refusal().failed()) return true;
  const QuietErrors quiet;
  const HANDLE journal =
      CreateFileW(path.c_str(), READ_CONTROL, kAnySharing, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (journal == INVALID_HANDLE_VALUE) return true;
  PSID file_owner = nullptr;
  PSID journal_owner = nullptr;
  PSECURITY_DESCRIPTOR file_descriptor = nullptr;
  PSECURITY_DESCRIPTOR journal_descriptor = nullptr;
  const bool asked =
      GetSecurityInfo(handle_of(owner_of), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &file_owner,
                      nullptr, nullptr, nullptr, &file_descriptor) == ERROR_SUCCESS &&
      GetSecurityInfo(journal, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &journal_owner, nullptr,
                      nullptr, nullptr, &journal_descriptor) == ERROR_SUCCESS;
  const bool same = !asked || file_owner == nullptr || journal_owner == nullptr ||
                    EqualSid(file_owner, journal_owner) != 0;
  (void)LocalFree(file_descriptor);
  (void)LocalFree(journal_descriptor);
  (void)CloseHandle(journal);
  return same;
}

SystemError name_exists(Directory at, const NativeName& name, bool& exists) noexcept {
  exists = false;
  const PathIn path(at, name);
  if (path.refusal().failed()) return path.refusal();
  const QuietErrors quiet;
  exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (exists) return ok();
  const DWORD error = GetLastError();
  return is_absence(error) ? ok() : error_of(error);
}

}  // namespace primitives

namespace {

constexpr std::string_view kNoCommandForName =
    "no cmd command names it exactly (its name holds \"%\" twice, or a character the code "
    "page lacks)";

// A name for cmd.exe: in double quotes, which no Windows name holds, so that
// "&", "^", "|", "<", ">", blanks, "," and ";" are taken as they are; "/"
// made "\\", since cmd may read a word that starts with "/" as a switch.
std::string cmd_word(std::string_view word) {
  std::string quoted = "\"";
  for (const char c : word) quoted += c == '/' ? '\\' : c;
  return quoted + "\"";
}

// Whether cmd can be given `word` exactly. Quotes do not stop cmd from
// putting a variable's value for "%NAME%", and nothing inside them does; a
// name with one "%" is safe, since every other "%" of the command is past a
// quote, and no variable's name holds one. A "?" stands for a character the
// code page lacks (no Windows name holds one), and would be a wildcard.
bool cmd_takes_exactly(std::string_view word) noexcept {
  return word.find('?') == std::string_view::npos && std::count(word.begin(), word.end(), '%') < 2;
}

}  // namespace

// The journal, hidden, is no source to copy (copy skips hidden files), so
// it loses that attribute first. The copy then writes its bytes into the
// existing file, which keeps its identity, its other names, its access list
// and (being no hidden source's copy) stays visible; del /a takes the
// journal whatever its attributes, also one that has lost them.
JournalAdvice journal_advice(std::string_view journal, std::string_view file) {
  if (!cmd_takes_exactly(journal) || !cmd_takes_exactly(file)) {
    return {std::string(kNoCommandForName) +
                ": write the journal's bytes into the file, then "
                "delete the journal",
            std::string(kNoCommandForName) + ": delete the journal"};
  }
  const std::string j = cmd_word(journal);
  return {"attrib -h " + j + " && copy /b /y " + j + " " + cmd_word(file) + " && del /a " + j,
          "del /a " + j};
}

}  // namespace brindlex::io
