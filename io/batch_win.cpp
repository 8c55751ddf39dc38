// SPDX-License-Identifier: MIT
// What a run over several files at once asks of Windows: how many
// processors it may use, and which files entries and streams are.
#include <windows.h>

#include <bit>
#include <string>

#include "io/io.h"
#include "io/platform_win.h"

namespace brindlex::io {
namespace {

// Only disk files: a console or pipe is never a file a search finds.
FileIdentity identity_of(HANDLE handle) noexcept {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  const QuietErrors quiet;
  if (GetFileType(handle) != FILE_TYPE_DISK) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return {};
  return {info.dwVolumeSerialNumber,
          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

unsigned usable_processors() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  const int count = std::popcount(static_cast<unsigned long long>(process));
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

FileIdentity identity_now(const Found& found) noexcept {
  if (found.identity.known()) return found.identity;
  try {
    const std::u16string name(found.path.units());
    HANDLE handle = INVALID_HANDLE_VALUE;
    {
      // Attributes only, sharing everything: no data access, so it keeps
      // no other open out, not even one without sharing.
      const QuietErrors quiet;
      handle = CreateFileW(as_wide(name), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) return {};
    const FileIdentity identity = identity_of(handle);
    const QuietErrors quiet;
    (void)CloseHandle(handle);
    return identity;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

StreamFiles standard_stream_files() noexcept {
  return {identity_of(GetStdHandle(STD_OUTPUT_HANDLE)), identity_of(GetStdHandle(STD_ERROR_HANDLE))};
}

}  // namespace brindlex::io
