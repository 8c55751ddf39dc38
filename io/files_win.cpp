// Reading a file whole and rewriting it in place on Windows.
//
// A file is opened once with share mode 0, so that no other process can
// open it while it is held, read, and (in rewrite mode) changed through the
// same handle: the bytes put back after a failed rewrite are exactly the
// bytes that were read, and nobody else can have changed them meanwhile.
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
// Never follow a symbolic link or junction: the link itself is opened, and
// refused below.
constexpr DWORD kOpenFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kReadChunk = 1 << 20;

// A name the system is never asked about: empty, a wildcard in it, or a NUL
// that would make the system see a shorter name than ours.
bool is_refused_name(std::u16string_view name) noexcept {
  return name.empty() || name.find_first_of(std::u16string_view(u"*?\0", 3)) != name.npos;
}

HANDLE as_handle(int value) noexcept {
  // Kernel handles keep their meaning when cut to 32 bits and sign-extended
  // back, which is how they are held in OpenFile.
  return LongToHandle(value);  // NOLINT(performance-no-int-to-ptr)
}

void close_quietly(HANDLE handle) noexcept {
  if (handle != INVALID_HANDLE_VALUE) (void)CloseHandle(handle);
}

struct Opened {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool for_writing = false;
  DWORD error = ERROR_SUCCESS;
};

// Opens (or creates, empty) the file for reading and writing, else for
// reading only, exclusively either way.
Opened open_exclusive(const wchar_t* name) noexcept {
  Opened opened;
  const QuietErrors quiet;
  opened.handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, kExclusive, nullptr, OPEN_ALWAYS,
                              kOpenFlags, nullptr);
  if (opened.handle != INVALID_HANDLE_VALUE) {
    opened.for_writing = true;
    return opened;
  }
  opened.error = GetLastError();
  if (opened.error == ERROR_SHARING_VIOLATION) return opened;
  opened.handle =
      CreateFileW(name, GENERIC_READ, kExclusive, nullptr, OPEN_ALWAYS, kOpenFlags, nullptr);
  opened.error = opened.handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  return opened;
}

bool set_position(HANDLE handle, int64_t offset) noexcept {
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  const QuietErrors quiet;
  return SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN) != 0;
}

// Sets the file's length to `length`. Returns ERROR_SUCCESS or why not.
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

}  // namespace

// The one place that sees OpenFile's inside.
struct FileAccess {
  static OpenFile make(HANDLE handle, bool writable) noexcept {
    OpenFile file;
    file.fd_ = HandleToLong(handle);
    file.writable_ = writable;
    return file;
  }
  static HANDLE release(OpenFile& file) noexcept {
    const HANDLE handle = as_handle(file.fd_);
    file.fd_ = -1;
    return handle;
  }
  static bool writable(const OpenFile& file) noexcept { return file.writable_; }
};

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), writable_(other.writable_) {
  other.fd_ = -1;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close_quietly(as_handle(fd_));
    fd_ = other.fd_;
    writable_ = other.writable_;
    other.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() { close_quietly(as_handle(fd_)); }

ReadResult read_whole_file(const Text& path, const FileIdentity* /*expected*/) noexcept {
  ReadResult result;
  try {
    const std::u16string name(to_wide(path).view());
    if (is_refused_name(name) || path.view().find_first_of("*?") != std::string_view::npos) {
      result.status = {Failure::kInvalidName, 0, 0};
      return result;
    }
    const Opened opened = open_exclusive(reinterpret_cast<const wchar_t*>(name.c_str()));
    if (opened.handle == INVALID_HANDLE_VALUE) {
      result.status = opened.error == ERROR_SHARING_VIOLATION ? Status{Failure::kInUse, 0, 0}
                                                              : system_failure(opened.error);
      return result;
    }
    // From here on the handle belongs to `file` and closes with it on every
    // early return.
    OpenFile file = FileAccess::make(opened.handle, false);

    BY_HANDLE_FILE_INFORMATION info{};
    {
      const QuietErrors quiet;
      if (GetFileType(opened.handle) != FILE_TYPE_DISK) {
        result.status = {Failure::kNotRegularFile, 0, 0};
        return result;
      }
      if (!GetFileInformationByHandle(opened.handle, &info)) {
        result.status = system_failure(GetLastError());
        return result;
      }
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      result.status = {Failure::kNotRegularFile, 0, 0};
      return result;
    }
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > static_cast<uint64_t>(kMaxTextLength)) {
      result.status = {Failure::kTooLarge, 0, 0};
      return result;
    }

    // Reserve the whole size at once, then read in chunks. After `size`
    // bytes one more read must find the end.
    TextBuilder builder(kMaxTextLength, static_cast<size_t>(size));
    uint64_t total = 0;
    for (;;) {
      const DWORD want =
          total < size ? static_cast<DWORD>(std::min<uint64_t>(kReadChunk, size - total)) : 1;
      char* const into = builder.room(want);
      DWORD got = 0;
      const QuietErrors quiet;
      if (!ReadFile(opened.handle, into, want, &got, nullptr)) {
        result.status = system_failure(GetLastError());
        return result;
      }
      if (got == 0) break;
      if (total >= size) {
        result.status = {Failure::kChangedWhileRead, 0, 0};
        return result;
      }
      builder.commit(into + got);
      total += got;
    }
    if (total != size) {
      result.status = {Failure::kChangedWhileRead, 0, 0};
      return result;
    }
    result.content = builder.finish();
    // The read-only attribute is checked here: the system does not always
    // refuse the write access to such a file (administrators, and root
    // under Wine, get it).
    const bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    result.file = FileAccess::make(FileAccess::release(file), opened.for_writing && !read_only);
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
  const HANDLE handle = FileAccess::release(file);
  if (!writable) {
    close_quietly(handle);
    return {Failure::kReadOnly, 0, 0};
  }

  const FileChangeGuard changing;
  const int64_t old_length = original.length();
  const int64_t new_length = replacement.length();

  // The space first: the file set to the larger of both lengths, so that
  // writing cannot run out of room half way. Nothing has changed if it fails
  // (a file made longer is cut back).
  if (new_length > old_length) {
    if (const DWORD error = set_length(handle, new_length); error != ERROR_SUCCESS) {
      (void)set_length(handle, old_length);
      close_quietly(handle);
      return system_failure(error);
    }
  }

  size_t written = 0;
  DWORD error = write_at_start(handle, replacement.view(), written);
  if (error == ERROR_SUCCESS) error = set_length(handle, new_length);

  Status status;
  if (error != ERROR_SUCCESS) {
    const size_t changed = std::min(written, static_cast<size_t>(old_length));
    size_t restored = 0;
    DWORD restore_error = write_at_start(handle, original.view().substr(0, changed), restored);
    if (restore_error == ERROR_SUCCESS) restore_error = set_length(handle, old_length);
    status = restore_error == ERROR_SUCCESS ? system_failure(error)
                                            : Status{Failure::kNotRestored, static_cast<int>(error),
                                                     static_cast<int>(restore_error)};
  }
  const QuietErrors quiet;
  if (!CloseHandle(handle) && status.ok()) {
    status = {Failure::kCloseFailed, static_cast<int>(GetLastError()), 0};
  }
  return status;
}

}  // namespace brindlex::io
