// SPDX-License-Identifier: MIT
// Process set-up, the console status channel, the two standard streams and
// the command line on Windows.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/file_primitives.h"
#include "io/io.h"
#include "io/platform_win.h"

namespace brindlex::io {
namespace {

constexpr char kLineEnd[] = {'\r', '\n'};
// Processed output, wrapped at the end of a line: how text that reaches the
// status console as a stream (standard output on it) is shown.
constexpr DWORD kStatusOutputMode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
// No line input, no echo, no processed input: Ctrl+C arrives as input.
constexpr DWORD kInputMode = 0;
constexpr DWORD kVisibleCursorSize = 10;
// Light grey on black, for every cell the channel writes or blanks.
constexpr WORD kCellAttribute = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
static_assert(kCellAttribute == 7);
constexpr wchar_t kBlank = L' ';

// The console modes found at start, put back when the process ends, so the
// user's console keeps its echo and line input for the programs that follow.
struct SavedMode {
  HANDLE console = nullptr;
  DWORD mode = 0;
  bool saved = false;
};
SavedMode saved_output_mode;
SavedMode saved_input_mode;

void save_and_set_mode(SavedMode& saved, HANDLE console, DWORD mode) noexcept {
  DWORD old_mode = 0;
  if (console == nullptr || console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &old_mode))
    return;
  if (!SetConsoleMode(console, mode)) return;
  saved = {console, old_mode, true};
}

void restore_mode(SavedMode& saved) noexcept {
  if (saved.saved) (void)SetConsoleMode(saved.console, saved.mode);
  saved.saved = false;
}

bool is_console(HANDLE handle) noexcept {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

bool has_visible_size(HANDLE console) noexcept {
  CONSOLE_CURSOR_INFO info{};
  return GetConsoleCursorInfo(console, &info) && info.dwSize != 0;
}

// Writes all `size` bytes to `handle` in one request. A short write counts
// as a failure, and what was not accepted is not sent again: a pipe or file
// that accepts part of a request has no room for the rest either.
Status write_bytes(HANDLE handle, const char* bytes, size_t size) noexcept {
  if (size == 0) return {};
  if (size > MAXDWORD) return system_failure(ERROR_INVALID_PARAMETER);
  DWORD written = 0;
  if (!WriteFile(handle, bytes, static_cast<DWORD>(size), &written, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) return {Failure::kReaderGone, {}, {}};
    return system_failure(error);
  }
  if (written != size) return system_failure(ERROR_WRITE_FAULT);
  return {};
}

struct Geometry {
  SHORT columns = 0;
  SHORT rows = 0;
  SHORT x = 0;
  SHORT y = 0;
  SHORT bottom() const noexcept { return static_cast<SHORT>(rows - 1); }
};

// The buffer's size and the cursor, read afresh each time.
bool read_geometry(HANDLE console, Geometry& geometry) noexcept {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(console, &info) || info.dwSize.X <= 0 || info.dwSize.Y <= 0)
    return false;
  geometry = {info.dwSize.X, info.dwSize.Y, info.dwCursorPosition.X, info.dwCursorPosition.Y};
  return true;
}

// Moves the whole buffer up one row; the bottom row becomes blanks in the
// channel's attribute, the top row is lost. The cursor stays.
void scroll_up(HANDLE console) noexcept {
  Geometry geometry;
  if (!read_geometry(console, geometry)) return;
  const SMALL_RECT moved{0, 1, static_cast<SHORT>(geometry.columns - 1), geometry.bottom()};
  const COORD destination{0, 0};
  CHAR_INFO fill{};
  fill.Char.UnicodeChar = kBlank;
  fill.Attributes = kCellAttribute;
  (void)ScrollConsoleScreenBufferW(console, &moved, nullptr, destination, &fill);
}

void move_cursor(HANDLE console, SHORT x, SHORT y) noexcept {
  (void)SetConsoleCursorPosition(console, COORD{x, y});
}

// The bottom row is full: scroll before drawing on. One status channel per
// process, so one flag.
bool pending_scroll = false;

// Held shared by every file being changed, and taken exclusively, for good,
// by a control event (on a thread of its own), which so waits until every
// file in flight is complete. `ending` is set first: a change that has not
// begun by then never begins, so the event waits at most for the files
// already under way, however the lock orders its waiters.
SRWLOCK file_change_lock = SRWLOCK_INIT;
std::atomic<bool> ending{false};

BOOL WINAPI on_control_event(DWORD /*event*/) noexcept {
  ending.store(true);
  AcquireSRWLockExclusive(&file_change_lock);
  restore_console_modes();
  return FALSE;  // the system's own handler then ends the process
}

}  // namespace

SystemReason reason_of(DWORD error) noexcept {
  char message[SystemReason::kCapacity + 1] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, message, sizeof message, nullptr);
  if (length == 0) {
    const int written = std::snprintf(message, sizeof message, "system error %lu",
                                      static_cast<unsigned long>(error));
    return SystemReason::from_message(
        std::string_view(message, written > 0 ? static_cast<size_t>(written) : 0));
  }
  return SystemReason::from_message(std::string_view(message, length));
}

// A console control event (Ctrl+Break, Ctrl+C when it is not input, the
// console closed, log-off, shut-down), which ends the process, waits until
// every file in flight is complete; once it has come, no change begins.
primitives::ChangeSection::ChangeSection() noexcept {
  if (ending.load()) {
    // The process is ending once the files under way are complete.
    for (;;) Sleep(INFINITE);
  }
  AcquireSRWLockShared(&file_change_lock);
}

primitives::ChangeSection::~ChangeSection() { ReleaseSRWLockShared(&file_change_lock); }

// A control event ends the process, but never while a file is half written.
void prepare_process() noexcept {
  (void)SetConsoleCtrlHandler(on_control_event, TRUE);
  use_large_buffers();
}

StatusChannel StatusChannel::choose() noexcept {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE status = GetStdHandle(STD_ERROR_HANDLE);
  if (is_console(output)) status = output;
  save_and_set_mode(saved_output_mode, status, kStatusOutputMode);
  save_and_set_mode(saved_input_mode, GetStdHandle(STD_INPUT_HANDLE), kInputMode);
  if (saved_output_mode.saved || saved_input_mode.saved) {
    (void)std::atexit(restore_console_modes);
  }
  if (!is_console(status)) return StatusChannel(kNoTerminal);
  if (!has_visible_size(status) && !has_visible_size(output)) {
    const CONSOLE_CURSOR_INFO visible{kVisibleCursorSize, TRUE};
    (void)SetConsoleCursorInfo(status, &visible);
  }
  return StatusChannel(reinterpret_cast<intptr_t>(status));
}

void restore_console_modes() noexcept {
  restore_mode(saved_output_mode);
  restore_mode(saved_input_mode);
}

void StatusChannel::write_status_line(std::string_view text) const noexcept {
  if (!has_terminal()) return;
  const HANDLE console = reinterpret_cast<HANDLE>(terminal_);  // NOLINT(performance-no-int-to-ptr)
  try {
    const std::u16string units(to_wide(Text(text)).view());
    Geometry geometry;
    if (!units.empty() && read_geometry(console, geometry)) {
      std::vector<CHAR_INFO> cells;
      SHORT x = std::min(geometry.x, static_cast<SHORT>(geometry.columns - 1));
      SHORT y = geometry.y;
      size_t done = 0;
      while (done < units.size()) {
        if (pending_scroll) {
          pending_scroll = false;
          scroll_up(console);
        }
        const size_t k = std::min(units.size() - done, static_cast<size_t>(geometry.columns - x));
        cells.resize(k);
        for (size_t i = 0; i < k; ++i) {
          cells[i].Char.UnicodeChar = static_cast<wchar_t>(units[done + i]);
          cells[i].Attributes = kCellAttribute;
        }
        SMALL_RECT region{x, y, static_cast<SHORT>(x + k - 1), y};
        (void)WriteConsoleOutputW(console, cells.data(), COORD{static_cast<SHORT>(k), 1},
                                  COORD{0, 0}, &region);
        done += k;
        x = static_cast<SHORT>(x + k);
        if (x == geometry.columns) {
          x = 0;
          if (y == geometry.bottom()) {
            pending_scroll = true;
          } else {
            ++y;
          }
        }
      }
      move_cursor(console, x, y);
    }
  } catch (const std::exception&) {
    // No memory for the cells: the text is dropped, the line still ends.
  }
  Geometry geometry;
  if (!read_geometry(console, geometry)) {
    pending_scroll = false;
    return;
  }
  if (geometry.y < geometry.bottom()) {
    move_cursor(console, 0, static_cast<SHORT>(geometry.y + 1));
  } else {
    if (pending_scroll) scroll_up(console);
    scroll_up(console);
    move_cursor(console, 0, geometry.bottom());
  }
  pending_scroll = false;
}

Status write_stdout(const Text& text) noexcept {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  const Status text_status = write_bytes(output, text.data(), static_cast<size_t>(text.length()));
  const Status end_status = write_bytes(output, kLineEnd, sizeof kLineEnd);
  return text_status.ok() ? end_status : text_status;
}

// One text after the other: a file handle takes no list of buffers.
TextsWritten write_stdout_texts(std::span<const Text* const> texts) noexcept {
  for (size_t at = 0; at < texts.size(); ++at) {
    if (const Status status = write_stdout(*texts[at]); !status.ok()) return {at, status};
  }
  return {texts.size(), {}};
}

Status write_stderr(std::string_view bytes) noexcept {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (!is_console(error)) {
    // A file or pipe gets the system's own line end, as the help text does.
    try {
      std::string lines;
      lines.reserve(bytes.size() + bytes.size() / 8);
      for (size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] == '\n' && (at == 0 || bytes[at - 1] != '\r')) lines += '\r';
        lines += bytes[at];
      }
      return write_bytes(error, lines.data(), lines.size());
    } catch (const std::exception&) {
      return write_bytes(error, bytes.data(), bytes.size());
    }
  }
  // On a console, the characters themselves, so that a name in the ANSI
  // code page reads right whatever the console's own code page is.
  try {
    const std::u16string units(to_wide(Text(bytes)).view());
    size_t done = 0;
    while (done < units.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(units.size() - done, MAXSHORT));
      DWORD written = 0;
      if (!WriteConsoleW(error, units.data() + done, chunk, &written, nullptr))
        return system_failure(GetLastError());
      if (written == 0) return system_failure(ERROR_WRITE_FAULT);
      done += written;
    }
    return {};
  } catch (const std::exception&) {
    return {Failure::kOutOfMemory, {}, {}};
  }
}

Status write_stdout_lines(std::span<const std::string_view> lines) noexcept {
  try {
    std::string all;
    for (const std::string_view line : lines) {
      all += line;
      all.append(kLineEnd, sizeof kLineEnd);  // also the system's own line end
    }
    return write_bytes(GetStdHandle(STD_OUTPUT_HANDLE), all.data(), all.size());
  } catch (const std::exception&) {
    return {Failure::kOutOfMemory, {}, {}};
  }
}

TerminalBytes terminal_bytes() noexcept { return TerminalBytes::kCodePage; }

// Without best fit: a character the code page lacks is "?", never a
// look-alike ("ā" would show as "a", another file's name). A UTF-8 code page
// has every character and takes no default.
Text NativeName::display() const {
  if (units_.empty()) return Text();
  if (GetACP() == CP_UTF8) return to_narrow(units_);
  constexpr char kUnshown[] = "?";
  const wchar_t* const units = as_wide(*this);
  const int length = static_cast<int>(units_.size());
  const int needed = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, length, nullptr, 0,
                                         kUnshown, nullptr);
  if (needed <= 0) return Text();
  std::string bytes(static_cast<size_t>(needed), '\0');
  const int made = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, length, bytes.data(),
                                       needed, kUnshown, nullptr);
  bytes.resize(made > 0 ? static_cast<size_t>(made) : 0);
  return Text(bytes);
}

std::optional<WideText> command_line() {
  const wchar_t* const line = GetCommandLineW();
  if (line == nullptr) return WideText();
  return WideText(std::u16string_view(reinterpret_cast<const char16_t*>(line)));
}

}  // namespace brindlex::io
