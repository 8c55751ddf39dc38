// SPDX-License-Identifier: MIT
// What the Windows files of the OS layer share. Included by io/*_win.cpp
// only; the rest of the program sees io/io.h alone.
#ifndef BRINDLEX_IO_PLATFORM_WIN_H
#define BRINDLEX_IO_PLATFORM_WIN_H

#include <windows.h>

#include <string>

#include "io/io.h"

namespace brindlex::io {

// The system's message for `error` (a GetLastError value), as the words of a
// message.
SystemReason reason_of(DWORD error) noexcept;

inline Status system_failure(DWORD error) noexcept {
  return {Failure::kSystem, reason_of(error), {}};
}

// A name as the system's calls take it: NUL-terminated UTF-16.
inline const wchar_t* as_wide(const std::u16string& units) noexcept {
  return reinterpret_cast<const wchar_t*>(units.c_str());
}
// The same for a NativeName, whose units are always a whole string and so
// NUL-terminated: no copy.
inline const wchar_t* as_wide(const NativeName& name) noexcept {
  return reinterpret_cast<const wchar_t*>(name.units().data());
}

// While alive, the system's critical-error and file-error dialogs are off
// for the calling thread, so a drive that is not ready comes back as a
// failure instead of stopping the user with a dialog; the thread's mode
// found before is restored afterwards. One around every file and search
// call. The thread's mode, not the process's: threads processing files at
// once would otherwise restore each other's modes in the middle of a call.
class QuietErrors {
 public:
  QuietErrors() noexcept {
    if (!SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode_)) {
      restore_ = false;
    }
  }
  ~QuietErrors() {
    if (restore_) (void)SetThreadErrorMode(old_mode_, nullptr);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  DWORD old_mode_ = 0;
  bool restore_ = true;
};

// Puts back the console modes that StatusChannel::choose changed.
// Idempotent; also run when the process ends.
void restore_console_modes() noexcept;

}  // namespace brindlex::io

#endif  // BRINDLEX_IO_PLATFORM_WIN_H
