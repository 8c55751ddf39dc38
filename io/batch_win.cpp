// SPDX-License-Identifier: MIT
// What a run over several files at once asks of Windows: how many
// processors it may use, and which files the standard streams are.
#include <windows.h>

#include <bit>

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

StreamFiles standard_stream_files() noexcept {
  return {identity_of(GetStdHandle(STD_OUTPUT_HANDLE)), identity_of(GetStdHandle(STD_ERROR_HANDLE))};
}

}  // namespace brindlex::io
