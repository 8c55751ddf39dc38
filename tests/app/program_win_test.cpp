// SPDX-License-Identifier: MIT
// brindlex.exe run for real, with exact command lines given through
// CreateProcessW, in a scratch directory of its own: the command tail, the
// output on golden pages and on the shared corpus, wildcard rewrites, exit
// statuses and messages, files held by another process and read-only files.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/strip/naive_model.h"

#ifndef BRINDLEX_PROGRAM
#error "BRINDLEX_PROGRAM must name brindlex.exe"
#endif

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

constexpr DWORD kExitOk = 0;
constexpr DWORD kExitFileFailed = 1;
constexpr DWORD kExitUsage = 2;
constexpr DWORD kTimeoutMs = 120000;
constexpr std::string_view kLineEnd = "\r\n";

// A path of the build, given as the host wrote it: a Unix path under Wine is
// reached through drive Z:.
fs::path host_path(std::string_view path) {
  if (path.starts_with("/")) {
    std::string windows = "Z:" + std::string(path);
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return fs::path(windows);
  }
  return fs::path(path);
}

std::string read_file(const fs::path& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
  std::string bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  (void)CloseHandle(file);
  return bytes;
}

void write_file(const fs::path& path, std::string_view bytes, DWORD attributes = 0) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ASSERT_EQ(written, bytes.size());
  ASSERT_TRUE(CloseHandle(file));
  if (attributes != 0) {
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes));
  }
}

std::string model_text(std::string_view document) {
  return std::string(model::strip_markup(Text(document)).view());
}

// A console screen buffer of `columns` by `rows` cells, each `fill`, that a
// child can inherit; INVALID_HANDLE_VALUE where the process has no console.
HANDLE make_console(SHORT columns, SHORT rows, wchar_t fill) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE console =
      CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (console == INVALID_HANDLE_VALUE) return console;
  // The window shrinks first: the buffer may never be smaller than it.
  const SMALL_RECT window{0, 0, static_cast<SHORT>(columns - 1), static_cast<SHORT>(rows - 1)};
  EXPECT_TRUE(SetConsoleWindowInfo(console, TRUE, &window));
  EXPECT_TRUE(SetConsoleScreenBufferSize(console, COORD{columns, rows}));
  DWORD done = 0;
  EXPECT_TRUE(FillConsoleOutputCharacterW(console, fill, columns * rows, {0, 0}, &done));
  return console;
}

// Every cell of a console made by make_console, row by row.
std::vector<CHAR_INFO> read_cells(HANDLE console, SHORT columns, SHORT rows) {
  std::vector<CHAR_INFO> cells(columns * rows);
  SMALL_RECT region{0, 0, static_cast<SHORT>(columns - 1), static_cast<SHORT>(rows - 1)};
  EXPECT_TRUE(
      ReadConsoleOutputW(console, cells.data(), COORD{columns, rows}, COORD{0, 0}, &region));
  return cells;
}

struct Outcome {
  DWORD status = 0;
  std::string out;
  std::string err;
};

// What the program gets as standard input.
enum class Input {
  kNul,       // the NUL device
  kFile,      // a disk file holding the bytes
  kPipe,      // a pipe the bytes are written into while the program runs
  kExisting,  // a handle the test opened itself
};
struct StandardInput {
  Input kind = Input::kNul;
  std::string bytes;
  HANDLE handle = nullptr;  // for kExisting, inheritable
};

class ProgramWin : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    wchar_t unique[MAX_PATH + 1] = {};
    ASSERT_NE(GetTempFileNameW(temp, L"bx", 0, unique), 0u);
    scratch_ = unique;
    fs::remove(scratch_);
    fs::create_directories(scratch_ / "work");
    work_ = scratch_ / "work";
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_, ignored)) {
      (void)SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(scratch_, ignored);
  }

  // Runs brindlex.exe with exactly `command_line` in the work directory,
  // standard output and standard error going to files outside it, or
  // standard output to `console` when given, or appended to `output` (as
  // cmd's ">>" does) when that is named, and `input` as standard input.
  // With `affinity`, the program may run only on those processors.
  Outcome run(std::wstring command_line, HANDLE console = nullptr, const StandardInput& input = {},
              const fs::path& output = {}, DWORD_PTR affinity = 0) const {
    Outcome outcome;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const fs::path out_path = output.empty() ? scratch_ / "stdout" : output;
    const fs::path err_path = scratch_ / "stderr";
    const auto open_capture = [&](const fs::path& path) {
      return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE out = output.empty() ? open_capture(out_path)
                                      : CreateFileW(out_path.c_str(), FILE_APPEND_DATA,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE err = open_capture(err_path);
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE feed = INVALID_HANDLE_VALUE;  // our end of a pipe
    switch (input.kind) {
      case Input::kNul:
        in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
        break;
      case Input::kFile:
        write_file(scratch_ / "stdin", input.bytes);
        in = CreateFileW((scratch_ / "stdin").c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                         OPEN_EXISTING, 0, nullptr);
        break;
      case Input::kPipe:
        EXPECT_TRUE(CreatePipe(&in, &feed, &inherit, 0));
        EXPECT_TRUE(SetHandleInformation(feed, HANDLE_FLAG_INHERIT, 0));
        break;
      case Input::kExisting:
        in = input.handle;
        break;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = console != nullptr ? console : out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const fs::path program = host_path(BRINDLEX_PROGRAM);
    const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                                        TRUE, affinity != 0 ? CREATE_SUSPENDED : 0, nullptr,
                                        work_.c_str(), &startup, &process);
    EXPECT_TRUE(started) << "CreateProcessW failed: " << GetLastError();
    if (started && affinity != 0) {
      EXPECT_TRUE(SetProcessAffinityMask(process.hProcess, affinity)) << GetLastError();
      EXPECT_NE(ResumeThread(process.hThread), static_cast<DWORD>(-1));
    }
    (void)CloseHandle(out);
    (void)CloseHandle(err);
    if (input.kind != Input::kExisting) (void)CloseHandle(in);
    // The bytes go into the pipe while the program reads them; closing our
    // end is the end of its input.
    std::thread feeder;
    if (feed != INVALID_HANDLE_VALUE) {
      feeder = std::thread([&] {
        DWORD written = 0;
        for (size_t done = 0; done < input.bytes.size(); done += written) {
          const DWORD chunk =
              static_cast<DWORD>(std::min<size_t>(input.bytes.size() - done, 65536));
          if (!WriteFile(feed, input.bytes.data() + done, chunk, &written, nullptr)) break;
        }
        (void)CloseHandle(feed);
      });
    }
    if (!started) {
      if (feeder.joinable()) feeder.join();
      return outcome;
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, kTimeoutMs), WAIT_OBJECT_0);
    if (feeder.joinable()) feeder.join();
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &outcome.status));
    (void)CloseHandle(process.hThread);
    (void)CloseHandle(process.hProcess);
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    return outcome;
  }

  fs::path at(std::wstring_view name) const { return work_ / name; }

  // Runs the host's own `program` (Wine starts a Linux program as it is)
  // with `line` in the work directory, and waits until `name` is there
  // (`appears`), or until it is gone: a host process is not waited for
  // through its handle. Gives up after some seconds.
  void on_host(std::string_view program, std::wstring line, const fs::path& name,
               bool appears) const {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(host_path(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, work_.c_str(), &startup, &process))
        << GetLastError();
    (void)CloseHandle(process.hThread);
    (void)CloseHandle(process.hProcess);
    for (int tries = 0; tries < 500; ++tries) {
      const bool absent = GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
                          GetLastError() == ERROR_FILE_NOT_FOUND;
      if (absent != appears) return;
      Sleep(10);
    }
  }

  fs::path scratch_;
  fs::path work_;
};

TEST_F(ProgramWin, CommandTailFromTheExactCommandLine) {
  write_file(at(L"page.htm"), "<b>page</b>");
  write_file(at(L"my page.htm"), "<i>my</i> page");
  write_file(at(L"\u4E2D.htm"), "zh<br>");
  struct Case {
    std::wstring_view line;
    DWORD status;
    std::string_view out;
  };
  const Case cases[] = {
      // A quoted program path is skipped whole, with the blanks after it.
      {L"\"C:\\Program Files\\brindlex.exe\"  page.htm", kExitOk, "page\r\n"},
      {L"\"brindlex.exe\"page.htm", kExitOk, "page\r\n"},
      {L"\"brindlex.exe\" \"my page.htm\"", kExitOk, "my page\r\n"},
      // An unclosed quote leaves no tail: usage.
      {L"\"brindlex.exe page.htm", kExitUsage, ""},
      // Leading blanks: the name in the program's place is the argument.
      {L"   page.htm", kExitOk, "page\r\n"},
      // A bare name ends at the first unit of 32 or less; a tab starts the
      // tail, and a name with a tab in front matches nothing.
      {L"brindlex.exe page.htm", kExitOk, "page\r\n"},
      {L"brindlex.exe\tpage.htm", kExitUsage, ""},
      {L"brindlex\"x page.htm", kExitOk, "page\r\n"},
      // Whatever the first unit is, a tab or another control, it belongs to
      // the program's name.
      {L"\tbrindlex.exe page.htm", kExitOk, "page\r\n"},
      {L"\x01"
       L"brindlex.exe page.htm",
       kExitOk, "page\r\n"},
      // The argument ends before ">", loses blanks and quotes at both ends.
      {L"brindlex.exe page.htm >out.txt", kExitOk, "page\r\n"},
      {L"brindlex.exe  \" page.htm\"  ", kExitOk, "page\r\n"},
      // Inner blanks stay: one name.
      {L"brindlex.exe page.htm page.htm", kExitUsage, ""},
      // A name the ANSI code page cannot show still opens its own file.
      {L"brindlex.exe \u4E2D.htm", kExitOk, "zh\r\n\r\n"},
      {L"brindlex.exe", kExitUsage, ""},
      {L"", kExitUsage, ""},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(std::wstring(c.line));
    const std::string shown = fs::path(c.line).string();
    EXPECT_EQ(outcome.status, c.status) << shown;
    EXPECT_EQ(outcome.out, c.out) << shown;
  }
}

TEST_F(ProgramWin, StatusLinesOnTheConsoleAndItsModeGivenBack) {
  constexpr SHORT kColumns = 30;
  constexpr SHORT kRows = 6;
  constexpr WORD kOtherColours = FOREGROUND_RED | FOREGROUND_GREEN | BACKGROUND_BLUE;
  constexpr WORD kStatusColours = 7;
  const HANDLE console = make_console(kColumns, kRows, L'.');
  if (console == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "no console: run the suite under a pseudo-terminal (script)";
  }
  DWORD done = 0;
  ASSERT_TRUE(FillConsoleOutputAttribute(console, kOtherColours, kColumns * kRows, {0, 0}, &done));
  ASSERT_TRUE(SetConsoleTextAttribute(console, kOtherColours));
  ASSERT_TRUE(SetConsoleMode(console, ENABLE_PROCESSED_OUTPUT));
  write_file(at(L"page.htm"), "<b>page</b>");

  const Outcome outcome = run(L"brindlex.exe page.htm", console);
  EXPECT_EQ(outcome.status, kExitOk) << outcome.err;
  const std::vector<CHAR_INFO> cells = read_cells(console, kColumns, kRows);
  const auto row = [&](SHORT y) {
    std::wstring text;
    for (SHORT x = 0; x < kColumns; ++x) text += cells[y * kColumns + x].Char.UnicodeChar;
    return text;
  };
  const std::wstring status_line = L"Processing: page.htm";
  EXPECT_EQ(row(0), status_line + std::wstring(kColumns - status_line.size(), L'.'));
  for (SHORT x = 0; x < kColumns; ++x) {
    EXPECT_EQ(cells[x].Attributes,
              x < static_cast<SHORT>(status_line.size()) ? kStatusColours : kOtherColours);
  }
  // The document text came as a stream, in the console's own colours.
  EXPECT_EQ(row(1), L"page" + std::wstring(kColumns - 4, L'.'));
  EXPECT_EQ(cells[kColumns].Attributes, kOtherColours);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
  EXPECT_EQ(info.dwCursorPosition.X, 0);
  EXPECT_EQ(info.dwCursorPosition.Y, 2);
  // The mode the program set for its run is the one it found again.
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(console, &mode));
  EXPECT_EQ(mode, static_cast<DWORD>(ENABLE_PROCESSED_OUTPUT));
  (void)CloseHandle(console);
}

TEST_F(ProgramWin, StatusesAndMessages) {
  write_file(at(L"page.htm"), "<b>page</b>");
  fs::create_directory(at(L"d"));
  write_file(at(L"d\\one.htm"), "<b>1</b>");
  struct Case {
    std::wstring_view line;
    DWORD status;
    std::string_view out_start;
    std::string_view err;
  };
  const Case cases[] = {
      {L"brindlex.exe missing.htm", kExitUsage, "", "brindlex: no file matches missing.htm\r\n"},
      {L"brindlex.exe *.txt", kExitUsage, "", "brindlex: no file matches *.txt\r\n"},
      {L"brindlex.exe", kExitUsage, "", "brindlex: no file or pattern given\r\n"},
      {L"brindlex.exe  >out.txt", kExitUsage, "", "brindlex: no file or pattern given\r\n"},
      {L"brindlex.exe /HELP", kExitOk, "", ""},
      // The usual help request on Windows, never a search of the root.
      {L"brindlex.exe /?", kExitOk, "", ""},
      {L"brindlex.exe --help", kExitOk, "Usage: brindlex filename.ext\r\n", ""},
      {L"brindlex.exe page.htm", kExitOk, "page\r\n", ""},
      // Hints, quoted for a command line that no shell splits.
      {L"brindlex.exe page.htm page.htm", kExitUsage, "",
       "brindlex: no file matches page.htm page.htm\r\n"
       "brindlex: one argument only; quote a pattern: brindlex \"*.html\"\r\n"},
      {L"brindlex.exe page.htm missing.htm", kExitUsage, "",
       "brindlex: no file matches page.htm missing.htm\r\n"},
      {L"brindlex.exe d/", kExitUsage, "",
       "brindlex: no file matches d/\r\n"
       "brindlex: d/ is a directory; brindlex \"d\\\" prints its files\r\n"},
      {L"brindlex.exe missing/", kExitUsage, "", "brindlex: no file matches missing/\r\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(std::wstring(c.line));
    const std::string shown = fs::path(c.line).string();
    EXPECT_EQ(outcome.status, c.status) << shown;
    EXPECT_TRUE(outcome.out.starts_with(c.out_start)) << shown << ": " << outcome.out;
    EXPECT_EQ(outcome.err, c.err) << shown;
  }
}

TEST_F(ProgramWin, DashPrintsStandardInputLikeAFile) {
  const std::string doc = "<p>from <b>stdin</b> &amp; on\n\0\x80\xFF"s;
  const std::string text = model_text(doc) + std::string(kLineEnd);
  write_file(at(L"-"), "<b>the file called -</b>");
  std::string big;  // more than one read takes
  while (big.size() < (size_t{3} << 20)) big += "<p>a line &amp; more\n";
  struct Case {
    const char* what;
    std::wstring_view line;
    StandardInput input;
    std::string out;
  };
  const Case cases[] = {
      {"a file", L"brindlex.exe -", {Input::kFile, doc}, text},
      {"a pipe", L"brindlex.exe -", {Input::kPipe, doc}, text},
      {"blanks and quotes around it", L"brindlex.exe \" - \"", {Input::kPipe, doc}, text},
      {"an empty pipe", L"brindlex.exe -", {Input::kPipe, ""}, "\r\n"},
      {"NUL", L"brindlex.exe -", {Input::kNul, ""}, "\r\n"},
      {"3 MiB through a pipe",
       L"brindlex.exe -",
       {Input::kPipe, big},
       model_text(big) + std::string(kLineEnd)},
      {".\\- names the file", L"brindlex.exe .\\-", {Input::kPipe, doc}, "the file called -\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run(std::wstring(c.line), nullptr, c.input);
    EXPECT_EQ(outcome.status, kExitOk) << outcome.err;
    EXPECT_TRUE(outcome.out == c.out) << "the text differs";
    EXPECT_EQ(outcome.err, "");
  }
}

// A console is read line by line until Ctrl+Z at the start of a line, as a
// user types a document, though the run keeps the console in raw keys.
TEST_F(ProgramWin, DashReadsTheConsoleUntilCtrlZ) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE keyboard =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (keyboard == INVALID_HANDLE_VALUE || !GetConsoleMode(keyboard, &mode)) {
    GTEST_SKIP() << "no console: run the suite under a pseudo-terminal (script)";
  }
  ASSERT_TRUE(FlushConsoleInputBuffer(keyboard));
  std::vector<INPUT_RECORD> keys;
  const auto press = [&](wchar_t c, WORD key, DWORD control) {
    for (const BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD record{};
      record.EventType = KEY_EVENT;
      record.Event.KeyEvent.bKeyDown = down;
      record.Event.KeyEvent.wRepeatCount = 1;
      record.Event.KeyEvent.wVirtualKeyCode = key;
      record.Event.KeyEvent.uChar.UnicodeChar = c;
      record.Event.KeyEvent.dwControlKeyState = control;
      keys.push_back(record);
    }
  };
  for (const wchar_t c : std::wstring_view(L"<b>typed</b> one\r<i>two</i>\r")) {
    press(c, c == L'\r' ? VK_RETURN : 0, 0);
  }
  press(L'\x1A', 'Z', LEFT_CTRL_PRESSED);
  press(L'\r', VK_RETURN, 0);
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(keyboard, keys.data(), static_cast<DWORD>(keys.size()), &written));
  ASSERT_EQ(written, keys.size());

  const Outcome outcome = run(L"brindlex.exe -", nullptr, {Input::kExisting, "", keyboard});
  EXPECT_EQ(outcome.status, kExitOk) << outcome.err;
  // A console's line input ends each line with CR LF.
  EXPECT_EQ(outcome.out, model_text("<b>typed</b> one\r\n<i>two</i>\r\n") + std::string(kLineEnd));
  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(keyboard, &after));
  EXPECT_EQ(after, mode) << "the console's mode was not put back";
  (void)FlushConsoleInputBuffer(keyboard);
  (void)CloseHandle(keyboard);
}

// A file's limits and failures: an empty text and its CR LF, the reason on
// standard error, status 1.
TEST_F(ProgramWin, DashFailsLikeAFileThatCannotBeRead) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE big = CreateFileW(at(L"big.htm").c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(big, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size{};
  size.QuadPart = 3LL << 30;
  ASSERT_TRUE(SetFilePointerEx(big, size, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(big));
  ASSERT_TRUE(SetFilePointerEx(big, LARGE_INTEGER{}, nullptr, FILE_BEGIN));
  fs::create_directory(at(L"sub"));
  const HANDLE directory =
      CreateFileW(at(L"sub").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(directory, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    HANDLE input;
    std::string_view err_start;
  };
  const Case cases[] = {
      {"a file over 2 GiB", big, "brindlex: (standard input): file too large\r\n"},
      {"a directory", directory, "brindlex: (standard input): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome =
        run(L"brindlex.exe -", nullptr, {Input::kExisting, std::string(), c.input});
    EXPECT_EQ(outcome.status, kExitFileFailed);
    EXPECT_EQ(outcome.out, "\r\n");
    EXPECT_TRUE(outcome.err.starts_with(c.err_start)) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
  (void)CloseHandle(big);
  (void)CloseHandle(directory);
}

// Where the status lines go: a run of more than one file ends with its
// count, and "-" is named in its status line.
TEST_F(ProgramWin, CountOfARunAndStandardInputOnTheConsole) {
  constexpr SHORT kColumns = 40;
  constexpr SHORT kRows = 10;
  const HANDLE console = make_console(kColumns, kRows, L' ');
  if (console == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "no console: run the suite under a pseudo-terminal (script)";
  }
  write_file(at(L"a.htm"), "<b>a</b>");
  write_file(at(L"b.htm"), "<b>b</b>");
  write_file(at(L"ro.htm"), "<b>ro</b>", FILE_ATTRIBUTE_READONLY);

  const Outcome rewritten = run(L"brindlex.exe *.htm", console);
  EXPECT_EQ(rewritten.status, kExitFileFailed);
  const Outcome one = run(L"brindlex.exe a.htm", console);  // one file: no count
  EXPECT_EQ(one.status, kExitOk);
  const Outcome printed = run(L"brindlex.exe -", console, {Input::kFile, "<b>in</b>"});
  EXPECT_EQ(printed.status, kExitOk);

  const std::vector<CHAR_INFO> cells = read_cells(console, kColumns, kRows);
  std::vector<std::wstring> rows;
  for (SHORT y = 0; y < kRows; ++y) {
    std::wstring row;
    for (SHORT x = 0; x < kColumns; ++x) row += cells[y * kColumns + x].Char.UnicodeChar;
    rows.push_back(row.substr(0, row.find_last_not_of(L' ') + 1));
  }
  // In the platform's order, which here is by name.
  EXPECT_EQ(rows, (std::vector<std::wstring>{L"Processing: a.htm", L"Processing: b.htm",
                                             L"Processing: ro.htm", L"3 files, 1 failed",
                                             L"Processing: a.htm", L"a",
                                             L"Processing: (standard input)", L"in", L"", L""}));
  (void)CloseHandle(console);
}

TEST_F(ProgramWin, FileHeldByAnotherProcessIsInUse) {
  write_file(at(L"held.htm"), "<b>held</b>");
  write_file(at(L"free.htm"), "<b>free</b>");
  const HANDLE held =
      CreateFileW(at(L"held.htm").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Outcome printed = run(L"brindlex.exe held.htm");
  EXPECT_EQ(printed.status, kExitFileFailed);
  EXPECT_EQ(printed.out, "\r\n");  // the stream keeps one text per file
  EXPECT_EQ(printed.err, "brindlex: held.htm: in use by another process\r\n");

  const Outcome rewritten = run(L"brindlex.exe *.htm");
  (void)CloseHandle(held);
  EXPECT_EQ(rewritten.status, kExitFileFailed);
  EXPECT_EQ(rewritten.err, "brindlex: held.htm: in use by another process\r\n");
  EXPECT_EQ(read_file(at(L"held.htm")), "<b>held</b>");
  EXPECT_EQ(read_file(at(L"free.htm")), "free");
}

TEST_F(ProgramWin, ReadOnlyFileIsReadButNeverRewritten) {
  write_file(at(L"ro.htm"), "<b>ro</b>", FILE_ATTRIBUTE_READONLY);
  write_file(at(L"rw.htm"), "<b>rw</b>");
  const Outcome printed = run(L"brindlex.exe ro.htm");
  EXPECT_EQ(printed.status, kExitOk);
  EXPECT_EQ(printed.out, "ro\r\n");

  const Outcome rewritten = run(L"brindlex.exe r?.htm");
  EXPECT_EQ(rewritten.status, kExitFileFailed);
  EXPECT_EQ(rewritten.err, "brindlex: ro.htm: read-only, not rewritten\r\n");
  EXPECT_EQ(read_file(at(L"ro.htm")), "<b>ro</b>");
  EXPECT_EQ(read_file(at(L"rw.htm")), "rw");
}

TEST_F(ProgramWin, WildcardRewritesOnlyAcceptedEntries) {
  write_file(at(L"a.htm"), "<p>a &amp; b");
  write_file(at(L"B.HTM"), "x<br>y");
  write_file(at(L"hidden.htm"), "<b>h</b>", FILE_ATTRIBUTE_HIDDEN);
  write_file(at(L"system.htm"), "<b>s</b>", FILE_ATTRIBUTE_SYSTEM);
  write_file(at(L"note.txt"), "<b>n</b>");
  fs::create_directory(at(L"dir.htm"));
  fs::create_directory(at(L"sub"));
  write_file(at(L"sub\\in.htm"), "<b>in</b>");
  write_file(at(L"in.htm"), "<b>outside</b>");

  const Outcome outcome = run(L"brindlex.exe *.htm");
  EXPECT_EQ(outcome.status, kExitOk) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(read_file(at(L"a.htm")), model_text("<p>a &amp; b"));
  EXPECT_EQ(read_file(at(L"B.HTM")), model_text("x<br>y"));
  EXPECT_EQ(read_file(at(L"in.htm")), "outside");
  EXPECT_EQ(read_file(at(L"hidden.htm")), "<b>h</b>");
  EXPECT_EQ(read_file(at(L"system.htm")), "<b>s</b>");
  EXPECT_EQ(read_file(at(L"note.txt")), "<b>n</b>");
  EXPECT_EQ(read_file(at(L"sub\\in.htm")), "<b>in</b>");
  // No journal is left behind.
  std::vector<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(work_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"B.HTM", L"a.htm", L"dir.htm", L"hidden.htm",
                                              L"in.htm", L"note.txt", L"sub", L"system.htm"}));

  // A directory part: the file in that directory, not one of its name here.
  write_file(at(L"in.htm"), "<b>outside</b>");
  const Outcome in_sub = run(L"brindlex.exe sub\\*.htm");
  EXPECT_EQ(in_sub.status, kExitOk) << in_sub.err;
  EXPECT_EQ(read_file(at(L"sub\\in.htm")), "in");
  EXPECT_EQ(read_file(at(L"in.htm")), "<b>outside</b>");
}

TEST_F(ProgramWin, TrailingBackslashPrintsEveryFileOfTheDirectory) {
  fs::create_directory(at(L"d"));
  write_file(at(L"d\\one.htm"), "<b>1</b>");
  write_file(at(L"d\\two"), "2<br>");
  write_file(at(L"d\\.dot"), "<b>3</b>", FILE_ATTRIBUTE_HIDDEN);
  const Outcome outcome = run(L"brindlex.exe d\\");
  EXPECT_EQ(outcome.status, kExitOk) << outcome.err;
  // In the platform's order, which here is by name.
  EXPECT_EQ(outcome.out, "1\r\n2\r\n\r\n");
  const Outcome current = run(L"brindlex.exe .\\");
  EXPECT_EQ(current.status, kExitUsage);  // the work directory holds only d
}

// "DIR\" stands for DIR's entries whatever its length up to the limit of
// 256 units: the "*.*" that completes it does not count. Longer, nothing.
TEST_F(ProgramWin, DirectoryOfUpTo256UnitsStandsForItsEntries) {
  fs::create_directory(at(L"d"));
  fs::create_directory(at(L"dd"));
  write_file(at(L"d\\one.htm"), "<b>1</b>");
  write_file(at(L"dd\\two.htm"), "<b>2</b>");
  // ".\" repeated leads to the same directory; the pattern's length is
  // what counts.
  const auto pattern = [](size_t dots, std::wstring_view directory) {
    std::wstring line = L"brindlex.exe ";
    for (size_t i = 0; i < dots; ++i) line += L".\\";
    return line + std::wstring(directory) + L"\\";
  };
  struct Case {
    size_t dots;
    std::wstring_view directory;
    size_t units;
    DWORD status;
    std::string_view out;
  };
  const Case cases[] = {
      {126, L"d", 254, kExitOk, "1\r\n"},
      {126, L"dd", 255, kExitOk, "2\r\n"},
      {127, L"d", 256, kExitOk, "1\r\n"},
      {127, L"dd", 257, kExitUsage, ""},
  };
  for (const Case& c : cases) {
    const std::wstring line = pattern(c.dots, c.directory);
    ASSERT_EQ(line.size() - std::wstring_view(L"brindlex.exe ").size(), c.units);
    const Outcome outcome = run(line);
    EXPECT_EQ(outcome.status, c.status) << c.units << " units: " << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.units << " units";
  }
}

// The file standard output is appended to is neither read (the run would
// read its own output) nor rewritten; skipping it is no failure.
TEST_F(ProgramWin, TheFileThatIsStandardOutputIsSkipped) {
  const std::string earlier = "<b>earlier output</b>";
  struct Case {
    std::wstring_view line;
    std::string_view shown;
    std::string out_after;
    std::string page_after;
  };
  const Case cases[] = {
      {L"brindlex.exe out.htm", "out.htm", earlier, "<i>page</i>"},
      {L"brindlex.exe *.htm", "out.htm", earlier, "page"},
      {L"brindlex.exe .\\", ".\\out.htm", earlier + "page\r\n", "<i>page</i>"},
  };
  for (const Case& c : cases) {
    write_file(at(L"page.htm"), "<i>page</i>");
    write_file(at(L"out.htm"), earlier);
    const Outcome outcome = run(std::wstring(c.line), nullptr, {}, at(L"out.htm"));
    const std::string shown = fs::path(c.line).string();
    EXPECT_EQ(outcome.status, kExitOk) << shown;
    EXPECT_EQ(outcome.err, "brindlex: " + std::string(c.shown) + ": is the output, skipped\r\n")
        << shown;
    EXPECT_EQ(read_file(at(L"out.htm")), c.out_after) << shown;
    EXPECT_EQ(read_file(at(L"page.htm")), c.page_after) << shown;
  }
}

// A name the ANSI code page lacks a character of is shown with "?" for it
// in messages, never with a look-alike that names another file ("a.htm").
TEST_F(ProgramWin, MessagesShowACharacterTheCodePageLacksAsAQuestionMark) {
  write_file(at(L"a.htm"), "<b>a</b>");
  write_file(at(L"\u0101.htm"), "<b>a-macron</b>", FILE_ATTRIBUTE_READONLY);
  const Outcome outcome = run(L"brindlex.exe *.htm");
  EXPECT_EQ(outcome.status, kExitFileFailed);
  EXPECT_EQ(outcome.err, "brindlex: ?.htm: read-only, not rewritten\r\n");
  EXPECT_EQ(read_file(at(L"a.htm")), "a");
}

TEST_F(ProgramWin, FileWithAJournalOrWithoutRoomForOneIsLeftAsItWas) {
  write_file(at(L"a.htm"), "<b>a</b>");
  write_file(at(L".a.htm.brindlex-journal"), "<b>earlier</b>", FILE_ATTRIBUTE_HIDDEN);
  const Outcome journal = run(L"brindlex.exe a.htm");
  EXPECT_EQ(journal.status, kExitFileFailed);
  EXPECT_EQ(journal.err,
            "brindlex: a.htm: an interrupted rewrite left the original in "
            ".a.htm.brindlex-journal; to put it back: attrib -h \".a.htm.brindlex-journal\" && "
            "copy /b /y \".a.htm.brindlex-journal\" \"a.htm\" && del /a "
            "\".a.htm.brindlex-journal\"; to keep the file as it is: del /a "
            "\".a.htm.brindlex-journal\"\r\n");
  EXPECT_EQ(read_file(at(L"a.htm")), "<b>a</b>");

  // The journal cannot be written (a directory holds its place): the file
  // is not touched.
  write_file(at(L"b.htm"), "<b>b</b>");
  fs::create_directory(at(L".b.htm.brindlex-journal-partial"));
  const Outcome no_room = run(L"brindlex.exe b.h?m");
  EXPECT_EQ(no_room.status, kExitFileFailed);
  EXPECT_TRUE(
      no_room.err.starts_with("brindlex: b.htm: not rewritten, left as it was: the "
                              "original could not be saved in .b.htm.brindlex-journal: "))
      << no_room.err;
  EXPECT_EQ(read_file(at(L"b.htm")), "<b>b</b>");
}

// Every name the search returns can be rewritten, up to the 255 units a
// name may have: a journal's name that would not fit is cut and hashed.
// No journal is left behind.
TEST_F(ProgramWin, NamesOfUpTo255UnitsAreRewritten) {
  for (const size_t units : {229, 230, 233, 237, 238, 246, 247, 250, 254, 255}) {
    const std::wstring name = std::wstring(units - 4, L'n') + L".htm";
    SCOPED_TRACE(units);
    write_file(at(name), "<b>long</b>");
    const Outcome outcome = run(L"brindlex.exe *.htm");
    EXPECT_EQ(outcome.status, kExitOk) << outcome.err;
    EXPECT_EQ(read_file(at(name)), "long");
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(work_)) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{at(name)});
    fs::remove(at(name));
  }
}

// A journal that has lost its hidden attribute (a zip, a copy) is still
// no file to process: no search takes a name of a journal's form,
// complete or partial. Wine hides dot names itself unless it is told to
// show them as Windows does (ShowDotFiles, read when a process starts),
// which the runs here are.
TEST_F(ProgramWin, JournalThatLostItsHiddenAttributeIsNeverTaken) {
  HKEY wine = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine", 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &wine, nullptr),
            ERROR_SUCCESS);
  constexpr wchar_t kShow[] = L"Y";
  ASSERT_EQ(RegSetValueExW(wine, L"ShowDotFiles", 0, REG_SZ, reinterpret_cast<const BYTE*>(kShow),
                           sizeof kShow),
            ERROR_SUCCESS);
  struct Restore {
    HKEY key;
    ~Restore() {
      (void)RegDeleteValueW(key, L"ShowDotFiles");
      (void)RegCloseKey(key);
    }
  } restore{wine};
  const std::pair<std::wstring_view, std::string_view> journals[] = {
      {L".gone.htm.brindlex-journal", "<b>journal</b>"},
      {L".gone.htm.brindlex-journal-partial", "<b>partial</b>"},
  };
  for (const std::wstring_view pattern :
       {L"*.*", L"*", L".g*", L"*l", L".gone.htm.brindlex-journal"}) {
    const std::string shown = fs::path(pattern).string();
    for (const auto& [name, bytes] : journals) write_file(at(name), bytes);
    write_file(at(L".dot.htm"), "<b>dot</b>");
    const Outcome outcome = run(L"brindlex.exe " + std::wstring(pattern));
    for (const auto& [name, bytes] : journals) {
      EXPECT_EQ(read_file(at(name)), bytes) << shown << ": " << outcome.err;
    }
    // A name with a leading "." that is no journal's is an ordinary one.
    if (pattern == L"*.*" && read_file(at(L".dot.htm")) != "dot") {
      GTEST_SKIP() << "Wine still hides dot names here";
    }
  }
}

// Only a journal that is there stops a file: a journal's name the system
// cannot look at (here a link to itself, which Wine cannot resolve) is
// told as that failure, not as an interrupted rewrite to undo.
TEST_F(ProgramWin, JournalNameThatCannotBeLookedAtIsToldAsItIs) {
  write_file(at(L"a.htm"), "<b>a</b>");
  const fs::path journal = at(L".a.htm.brindlex-journal");
  on_host("/bin/ln", L"ln -s .a.htm.brindlex-journal .a.htm.brindlex-journal", journal, true);
  if (GetFileAttributesW(journal.c_str()) != INVALID_FILE_ATTRIBUTES ||
      GetLastError() == ERROR_FILE_NOT_FOUND) {
    GTEST_SKIP() << "the host's ln made no link that cannot be looked at";
  }
  for (const std::wstring_view argument : {L"a.htm", L"*.htm"}) {
    const Outcome outcome = run(L"brindlex.exe " + std::wstring(argument));
    EXPECT_EQ(outcome.status, kExitFileFailed);
    EXPECT_TRUE(outcome.err.starts_with("brindlex: a.htm: ")) << outcome.err;
    EXPECT_EQ(outcome.err.find("journal"), std::string::npos) << outcome.err;
    EXPECT_EQ(read_file(at(L"a.htm")), "<b>a</b>");
  }
}

// Rewrite runs over one directory exclude each other, whatever path each
// was given: a run that finds the directory taken for rewrites (here by a
// handle such as a rewrite run holds: write access, shared with readers
// only) says so and touches nothing; printers are not kept out, and keep
// no rewrite out.
TEST_F(ProgramWin, RewriteRunsOverOneDirectoryExcludeEachOther) {
  fs::create_directory(at(L"d"));
  write_file(at(L"d\\a.htm"), "<b>a</b>");
  const auto hold = [&](DWORD access, DWORD sharing) {
    const HANDLE held = CreateFileW(at(L"d").c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    return held;
  };
  const HANDLE rewriting = hold(FILE_LIST_DIRECTORY | FILE_ADD_FILE, FILE_SHARE_READ);
  for (const std::wstring_view pattern : {L"d\\*.htm", L".\\d\\..\\d\\a.h?m", L"d/*"}) {
    const std::string shown = fs::path(pattern).string();
    const Outcome outcome = run(L"brindlex.exe " + std::wstring(pattern));
    EXPECT_EQ(outcome.status, kExitFileFailed) << shown;
    EXPECT_EQ(outcome.err, "brindlex: " + shown +
                               ": another run is rewriting files in this directory, " +
                               "nothing done\r\n");
    EXPECT_EQ(read_file(at(L"d\\a.htm")), "<b>a</b>") << shown;
  }
  const Outcome printed = run(L"brindlex.exe d\\a.htm");
  EXPECT_EQ(printed.status, kExitOk) << printed.err;
  EXPECT_EQ(printed.out, "a\r\n");
  (void)CloseHandle(rewriting);

  const HANDLE printing = hold(FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE);
  const Outcome rewritten = run(L"brindlex.exe d\\*.htm");
  (void)CloseHandle(printing);
  EXPECT_EQ(rewritten.status, kExitOk) << rewritten.err;
  EXPECT_EQ(read_file(at(L"d\\a.htm")), "a");
}

// The pattern's directory is held while a run goes on: it cannot be
// renamed away (and another put in its place) under the run. The run is
// held here mid-way by its standard output, a pipe read only afterwards.
// A rewrite in a directory the pattern reaches through a link is refused;
// printing follows it.
TEST_F(ProgramWin, TheSearchedDirectoryIsHeldAndNotReachedThroughALink) {
  fs::create_directory(at(L"d"));
  std::string big;
  while (big.size() < (size_t{8} << 20)) big += "<p>a line &amp; more\n";
  write_file(at(L"d\\a.htm"), big);
  write_file(at(L"d\\b.htm"), "<b>b</b>");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE reader = INVALID_HANDLE_VALUE;
  HANDLE writer = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(CreatePipe(&reader, &writer, &inherit, 4096));
  ASSERT_TRUE(SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writer;
  startup.hStdError = writer;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  std::wstring line = L"brindlex.exe d\\";  // prints every file of d
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(host_path(BRINDLEX_PROGRAM).c_str(), line.data(), nullptr, nullptr,
                             TRUE, 0, nullptr, work_.c_str(), &startup, &process));
  (void)CloseHandle(writer);
  // Once the pipe is full, the run waits in the middle of its files.
  DWORD available = 0;
  for (int tries = 0; tries < 1000 && available < (size_t{1} << 20); ++tries) {
    Sleep(10);
    ASSERT_TRUE(PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr));
  }
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(MoveFileW(at(L"d").c_str(), at(L"gone").c_str()));
  std::string out;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(reader, chunk, sizeof chunk, &got, nullptr) && got > 0) out.append(chunk, got);
  (void)CloseHandle(reader);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, kTimeoutMs), WAIT_OBJECT_0);
  DWORD status = 0;
  EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &status));
  (void)CloseHandle(process.hThread);
  (void)CloseHandle(process.hProcess);
  EXPECT_EQ(status, kExitOk);
  EXPECT_TRUE(out == model_text(big) + "\r\nb\r\n") << out.size();

  // A link to the directory, made by the host's ln; Wine shows it as a
  // reparse point by its name.
  on_host("/bin/ln", L"ln -s d linked", at(L"linked"), true);
  const DWORD attributes = GetFileAttributesW(at(L"linked").c_str());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || attributes == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no reparse point made here";
  }
  write_file(at(L"d\\b.htm"), "<b>b</b>");
  const Outcome refused = run(L"brindlex.exe linked\\b.h?m");
  EXPECT_EQ(refused.status, kExitFileFailed);
  EXPECT_EQ(refused.err,
            "brindlex: linked\\b.htm: its directory is a symbolic link, not rewritten\r\n");
  EXPECT_EQ(read_file(at(L"d\\b.htm")), "<b>b</b>");
  const Outcome printed = run(L"brindlex.exe linked\\b.htm");
  EXPECT_EQ(printed.status, kExitOk) << printed.err;
  EXPECT_EQ(printed.out, "b\r\n");
  // The link goes as it came, so that clearing the scratch directory does
  // not wander through it.
  on_host("/bin/rm", L"rm linked", at(L"linked"), false);
}

// A journal guards the file, not one of its names: a file with several
// names (hard links) in the directory is not processed under any of them
// while the journal of one is there, in either mode.
TEST_F(ProgramWin, JournalOfOneNameStopsTheFileUnderEveryName) {
  write_file(at(L"a.htm"), "<b>torn</b>");
  ASSERT_TRUE(CreateHardLinkW(at(L"b.htm").c_str(), at(L"a.htm").c_str(), nullptr))
      << GetLastError();
  write_file(at(L"other.htm"), "<b>other</b>");
  write_file(at(L".a.htm.brindlex-journal"), "<b>original</b>", FILE_ATTRIBUTE_HIDDEN);
  const std::string stopped =
      "brindlex: b.htm: an interrupted rewrite left the original in .a.htm.brindlex-journal; ";
  const Outcome rewritten = run(L"brindlex.exe *.htm");
  EXPECT_EQ(rewritten.status, kExitFileFailed);
  EXPECT_NE(rewritten.err.find(stopped), std::string::npos) << rewritten.err;
  EXPECT_NE(rewritten.err.find("brindlex: a.htm: an interrupted rewrite"), std::string::npos)
      << rewritten.err;
  EXPECT_EQ(read_file(at(L"a.htm")), "<b>torn</b>");
  EXPECT_EQ(read_file(at(L"other.htm")), "other");
  const Outcome printed = run(L"brindlex.exe b.htm");
  EXPECT_EQ(printed.status, kExitFileFailed);
  EXPECT_TRUE(printed.err.starts_with(stopped)) << printed.err;
}

// The commands a journal's message gives, run through cmd exactly as
// given from where the run was started: the journal's bytes (every byte
// value, a UTF-16 mark, a Ctrl+Z) go back into the file itself, which keeps
// its identity and attributes and is no hidden file, so the next run
// rewrites it; the other command removes the journal alone. Names that
// cmd reads specially, in the working directory and below it (a "/"
// typed); a name cmd cannot be given exactly gets words, no command.
TEST_F(ProgramWin, JournalAdviceRunThroughCmdPutsTheOriginalBack) {
  std::string original;
  for (int byte = 0; byte < 256; ++byte) original += static_cast<char>(byte);
  original += "\xFF\xFE<\0b\0>\0\x1A\r\n"s;
  const std::string torn = "<b>torn</b>";
  constexpr std::string_view kRestore = "; to put it back: ";
  constexpr std::string_view kDiscard = "; to keep the file as it is: ";
  constexpr std::string_view kNoCommand = "no cmd command names it exactly";
  // Runs `command` through cmd in the work directory; its exit status.
  const auto run_cmd = [&](const std::string& command) {
    std::wstring line = L"cmd.exe /c " + fs::path(command).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               work_.c_str(), &startup, &process));
    EXPECT_EQ(WaitForSingleObject(process.hProcess, kTimeoutMs), WAIT_OBJECT_0);
    DWORD status = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &status));
    (void)CloseHandle(process.hThread);
    (void)CloseHandle(process.hProcess);
    return status;
  };
  const auto identity = [](const fs::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(file, &info)) << path;
    (void)CloseHandle(file);
    return std::pair(info.nFileIndexHigh, info.nFileIndexLow);
  };
  struct Case {
    std::wstring_view directory;  // as typed, and as made
    std::wstring_view name;
    bool commands;
  };
  const Case cases[] = {
      {L"", L"a.htm", true},
      {L"", L"a&b^c(d)!e.htm", true},
      {L"", L"sp ace;x+y,z=w.htm", true},
      {L"", L"100%.htm", true},
      {L"sub/", L"in.htm", true},
      {L"sub\\", L"in dir.htm", true},
      {L"", L"p%PATH%q.htm", false},
      {L"", L"\u4E2D.htm", false},
  };
  fs::create_directory(at(L"sub"));
  for (const Case& c : cases) {
    const fs::path file = at(std::wstring(c.directory) + std::wstring(c.name));
    const fs::path journal =
        at(std::wstring(c.directory) + L"." + std::wstring(c.name) + L".brindlex-journal");
    SCOPED_TRACE(file.string());
    write_file(file, torn);
    write_file(journal, original, FILE_ATTRIBUTE_HIDDEN);
    const DWORD attributes = GetFileAttributesW(file.c_str());
    const auto index = identity(file);
    const std::wstring typed = std::wstring(c.directory) + std::wstring(c.name);
    // The message's commands, or nothing when it has none.
    const auto advice = [&] {
      const Outcome outcome = run(L"brindlex.exe \"" + typed + L"\"");
      EXPECT_EQ(outcome.status, kExitFileFailed);
      const size_t restore = outcome.err.find(kRestore);
      const size_t discard = outcome.err.find(kDiscard);
      EXPECT_NE(discard, std::string::npos) << outcome.err;
      EXPECT_TRUE(outcome.err.ends_with("\r\n")) << outcome.err;
      if (restore == std::string::npos || discard == std::string::npos) {
        return std::pair(std::string(), std::string());
      }
      return std::pair(
          outcome.err.substr(restore + kRestore.size(), discard - restore - kRestore.size()),
          outcome.err.substr(discard + kDiscard.size(),
                             outcome.err.size() - 2 - discard - kDiscard.size()));
    };
    const auto [restore, discard] = advice();
    if (!c.commands) {
      EXPECT_TRUE(restore.starts_with(kNoCommand)) << restore;
      EXPECT_TRUE(discard.starts_with(kNoCommand)) << discard;
      EXPECT_EQ(restore.find("copy"), std::string::npos) << restore;
      continue;
    }
    EXPECT_EQ(run_cmd(restore), kExitOk) << restore;
    EXPECT_TRUE(read_file(file) == original) << restore;
    EXPECT_EQ(GetFileAttributesW(file.c_str()), attributes) << restore;
    EXPECT_EQ(identity(file), index) << restore;
    EXPECT_EQ(GetFileAttributesW(journal.c_str()), INVALID_FILE_ATTRIBUTES) << restore;
    const Outcome rewritten = run(L"brindlex.exe \"" + std::wstring(c.directory) + L"*\"");
    EXPECT_EQ(rewritten.status, kExitOk) << rewritten.err;
    EXPECT_TRUE(read_file(file) == model_text(original));

    // Keeping the file as it is removes the journal alone.
    write_file(journal, original, FILE_ATTRIBUTE_HIDDEN);
    const std::string kept = read_file(file);
    const auto [again, remove] = advice();
    EXPECT_EQ(again, restore);
    EXPECT_EQ(run_cmd(remove), kExitOk) << remove;
    EXPECT_TRUE(read_file(file) == kept) << remove;
    EXPECT_EQ(GetFileAttributesW(journal.c_str()), INVALID_FILE_ATTRIBUTES) << remove;
    (void)SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(file);
  }
}

TEST_F(ProgramWin, GoldenPagesGiveTheirTextAndALineEnd) {
  const fs::path golden = host_path(BRINDLEX_GOLDEN_DIR);
  int pages = 0;
  for (const auto& entry : fs::directory_iterator(golden)) {
    if (entry.path().extension() != L".html") continue;
    ++pages;
    fs::path expected_path = entry.path();
    expected_path.replace_extension(L".txt");
    const Outcome outcome = run(L"brindlex.exe \"" + entry.path().wstring() + L"\"");
    EXPECT_EQ(outcome.status, kExitOk) << entry.path() << outcome.err;
    EXPECT_EQ(outcome.out, read_file(expected_path) + std::string(kLineEnd)) << entry.path();
  }
  EXPECT_GT(pages, 0);
}

TEST_F(ProgramWin, SharedCorpusPrintedAndRewrittenLikeTheModel) {
  const fs::path corpus = host_path(BRINDLEX_SOURCE_DIR) / ".." / "shared" / "corpus";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no shared corpus beside the source tree";
  // The pages printed one by one.
  for (const auto& entry : fs::directory_iterator(corpus / "pages")) {
    const std::string document = read_file(entry.path());
    const Outcome outcome = run(L"brindlex.exe " + entry.path().wstring());
    EXPECT_EQ(outcome.status, kExitOk) << entry.path() << outcome.err;
    EXPECT_TRUE(outcome.out == model_text(document) + std::string(kLineEnd)) << entry.path();
  }
  // The malformed documents copied here and rewritten in one run.
  std::vector<std::pair<fs::path, std::string>> documents;
  for (const auto& entry : fs::directory_iterator(corpus / "malformed")) {
    const std::string document = read_file(entry.path());
    write_file(at(entry.path().filename().wstring()), document);
    documents.emplace_back(at(entry.path().filename().wstring()), document);
  }
  ASSERT_FALSE(documents.empty());
  const Outcome outcome = run(L"brindlex.exe *");
  EXPECT_EQ(outcome.status, kExitOk) << outcome.err;
  for (const auto& [path, document] : documents) {
    EXPECT_TRUE(read_file(path) == model_text(document)) << path;
  }
}

// A run on every processor tells what a run on one tells: pages of 0 bytes
// to 8 MiB, which finish far out of their order, between files that fail
// (held by another process, read-only for a rewrite, stopped by a
// journal); the same texts, messages, exit status and files, in order.
TEST_F(ProgramWin, EveryProcessorTellsWhatOneTells) {
  DWORD_PTR mine = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mine, &system));
  if ((mine & (mine - 1)) == 0) GTEST_SKIP() << "one processor here";
  const DWORD_PTR one = mine & ~(mine - 1);  // the lowest
  const size_t sizes[] = {0, 8 << 20, 1, 3000, 100, 1 << 20, 65536, 12, 777, 0, 2 << 20, 5, 40000};
  const std::string piece = "<p>word &amp; word</p>\n<b>bold</b> line\r\n<!-- note --><br>";
  for (const std::wstring argument : {L".\\", L"*.htm"}) {
    Outcome outcomes[2];
    std::vector<std::string> files[2];
    for (const DWORD_PTR affinity : {one, DWORD_PTR{0}}) {
      const int side = affinity == one ? 0 : 1;
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(work_, ignored)) {
        (void)SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
      }
      fs::remove_all(work_);
      fs::create_directories(work_);
      std::vector<fs::path> names;
      for (size_t i = 0; i < 30; ++i) {
        const size_t size = i < std::size(sizes) ? sizes[i] : 50 * i;
        std::string page;
        while (page.size() < size) page += piece;
        page.resize(size);
        names.push_back(at(L"p" + std::to_wstring(i) + L".htm"));
        write_file(names.back(), page);
      }
      write_file(at(L"ro.htm"), "<b>ro</b>", FILE_ATTRIBUTE_READONLY);
      write_file(at(L"journal.htm"), "<b>half</b>");
      write_file(at(L".journal.htm.brindlex-journal"), "<b>original</b>", FILE_ATTRIBUTE_HIDDEN);
      write_file(at(L"held.htm"), "<b>held</b>");
      names.insert(names.end(), {at(L"ro.htm"), at(L"journal.htm"), at(L"held.htm")});
      const HANDLE held =
          CreateFileW(at(L"held.htm").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
      outcomes[side] = run(L"brindlex.exe " + argument, nullptr, {}, {}, affinity);
      (void)CloseHandle(held);
      for (const fs::path& name : names) files[side].push_back(read_file(name));
    }
    const std::string shown = fs::path(argument).string();
    EXPECT_EQ(outcomes[1].status, outcomes[0].status) << shown;
    EXPECT_EQ(outcomes[0].status, kExitFileFailed) << shown;
    EXPECT_TRUE(outcomes[1].out == outcomes[0].out) << shown;
    EXPECT_EQ(outcomes[1].err, outcomes[0].err) << shown;
    EXPECT_NE(outcomes[0].err.find("held.htm: in use by another process"), std::string::npos);
    EXPECT_NE(outcomes[0].err.find("journal.htm: an interrupted rewrite"), std::string::npos);
    EXPECT_TRUE(files[1] == files[0]) << shown;
  }
}

}  // namespace
}  // namespace brindlex
