// SPDX-License-Identifier: MIT
// Reading standard input on Windows, under read_standard_input.
#include <windows.h>

#include <algorithm>

#include "io/file_primitives.h"
#include "io/io.h"
#include "io/platform_win.h"

namespace brindlex::io {
namespace {

// How a console is read for "-": a line at a time, echoed, Ctrl+C an event,
// as a user typing a document expects (the run sets it to raw keys).
constexpr DWORD kLineInputMode = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
// Typed at the start of a line, it ends a console's input.
constexpr char kEndOfInput = '\x1A';
// A console read asks for no more than this: some consoles refuse reads
// of 64 KiB and more, and a read gives one line at a time anyway.
constexpr size_t kConsoleReadLimit = size_t{16} << 10;

HANDLE standard_input() noexcept { return GetStdHandle(STD_INPUT_HANDLE); }

bool is_valid(HANDLE handle) noexcept { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// For its lifetime, a console on standard input reads whole lines with
// echo; its mode is put back afterwards. Does nothing for any other handle.
class LineInput {
 public:
  explicit LineInput(HANDLE input) noexcept : input_(input) {
    console_ = GetConsoleMode(input, &mode_) != 0 && SetConsoleMode(input, kLineInputMode) != 0;
  }
  ~LineInput() {
    if (console_) (void)SetConsoleMode(input_, mode_);
  }
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;
  bool console() const noexcept { return console_; }

 private:
  HANDLE input_;
  DWORD mode_ = 0;
  bool console_ = false;
};

}  // namespace

uint64_t standard_input_left() noexcept {
  const HANDLE input = standard_input();
  if (!is_valid(input)) return 0;
  const QuietErrors quiet;
  LARGE_INTEGER size{};
  LARGE_INTEGER position{};
  if (GetFileType(input) != FILE_TYPE_DISK || !GetFileSizeEx(input, &size) ||
      !SetFilePointerEx(input, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
    return 0;
  }
  return position.QuadPart < size.QuadPart
             ? static_cast<uint64_t>(size.QuadPart - position.QuadPart)
             : 0;
}

Status read_standard_input_part(char* into, size_t size, size_t& got) noexcept {
  got = 0;
  const HANDLE input = standard_input();
  if (!is_valid(input)) return system_failure(ERROR_INVALID_HANDLE);
  const LineInput lines(input);
  const size_t limit = lines.console() ? kConsoleReadLimit : MAXDWORD;
  DWORD read = 0;
  BOOL done = FALSE;
  {
    const QuietErrors quiet;
    done = ReadFile(input, into, static_cast<DWORD>(std::min(size, limit)), &read, nullptr);
  }
  if (!done) {
    const DWORD error = GetLastError();
    // Every writer of a pipe has gone: that is its end.
    return error == ERROR_BROKEN_PIPE ? Status() : system_failure(error);
  }
  // A line that starts with Ctrl+Z ends a console's input, whether the
  // system hands it over or reads it as the end itself.
  if (!(lines.console() && read > 0 && into[0] == kEndOfInput)) got = read;
  return {};
}

}  // namespace brindlex::io
