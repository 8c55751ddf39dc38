// SPDX-License-Identifier: MIT
// The status channel on a Windows console: every line checked cell by cell
// and attribute by attribute on a screen buffer of a size the test sets,
// filled beforehand with dots in other colours, so that a cell the channel
// must not touch shows it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "io/io.h"
#include "io/platform_win.h"

namespace brindlex::io {
namespace {

using namespace std::literals;

constexpr SHORT kColumns = 20;
constexpr SHORT kRows = 5;
constexpr SHORT kBottom = kRows - 1;
constexpr wchar_t kUntouched = L'.';
constexpr WORD kOtherColours = FOREGROUND_RED | FOREGROUND_GREEN | BACKGROUND_BLUE;
constexpr WORD kStatusColours = 7;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;

// One row as the test expects it: its characters, with "." for untouched
// cells, and how many cells from `status_from` on carry the channel's
// colours.
struct Row {
  std::wstring text;
  int status_cells;
  int status_from = 0;
};

class StatusConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    old_output_ = GetStdHandle(STD_OUTPUT_HANDLE);
    old_input_ = GetStdHandle(STD_INPUT_HANDLE);
    buffer_ =
        CreateConsoleScreenBuffer(kReadWrite, kShared, nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer_ == INVALID_HANDLE_VALUE) {
      GTEST_SKIP() << "no console: run the suite under a pseudo-terminal (script)";
    }
    const SMALL_RECT window{0, 0, kColumns - 1, kRows - 1};
    ASSERT_TRUE(SetConsoleWindowInfo(buffer_, TRUE, &window));
    ASSERT_TRUE(SetConsoleScreenBufferSize(buffer_, COORD{kColumns, kRows}));
    DWORD done = 0;
    ASSERT_TRUE(FillConsoleOutputCharacterW(buffer_, kUntouched, kColumns * kRows, {0, 0}, &done));
    ASSERT_TRUE(
        FillConsoleOutputAttribute(buffer_, kOtherColours, kColumns * kRows, {0, 0}, &done));
    // Text that reaches the console as a stream gets these colours too.
    ASSERT_TRUE(SetConsoleTextAttribute(buffer_, kOtherColours));
    // The channel draws on standard output when that is a console.
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, buffer_));
  }

  void TearDown() override {
    restore_console_modes();
    (void)SetStdHandle(STD_OUTPUT_HANDLE, old_output_);
    (void)SetStdHandle(STD_INPUT_HANDLE, old_input_);
    if (buffer_ != INVALID_HANDLE_VALUE) (void)CloseHandle(buffer_);
  }

  StatusChannel channel_at(SHORT x, SHORT y) {
    EXPECT_TRUE(SetConsoleCursorPosition(buffer_, COORD{x, y}));
    StatusChannel channel = StatusChannel::choose();
    EXPECT_TRUE(channel.has_terminal());
    return channel;
  }

  COORD cursor() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    EXPECT_TRUE(GetConsoleScreenBufferInfo(buffer_, &info));
    return info.dwCursorPosition;
  }

  // Compares the whole buffer with `rows`; rows not listed must be
  // untouched, blank rows are spaces in the channel's colours.
  void expect_rows(const std::vector<Row>& rows) const {
    std::vector<CHAR_INFO> cells(kColumns * kRows);
    SMALL_RECT region{0, 0, kColumns - 1, kRows - 1};
    ASSERT_TRUE(
        ReadConsoleOutputW(buffer_, cells.data(), COORD{kColumns, kRows}, COORD{0, 0}, &region));
    for (SHORT y = 0; y < kRows; ++y) {
      const Row expected = y < static_cast<SHORT>(rows.size()) ? rows[y] : Row{L"", 0};
      std::wstring text(expected.text);
      text.resize(kColumns, kUntouched);
      for (SHORT x = 0; x < kColumns; ++x) {
        const CHAR_INFO& cell = cells[y * kColumns + x];
        EXPECT_EQ(cell.Char.UnicodeChar, text[x]) << "cell " << x << "," << y;
        const bool status =
            x >= expected.status_from && x < expected.status_from + expected.status_cells;
        EXPECT_EQ(cell.Attributes, status ? kStatusColours : kOtherColours)
            << "cell " << x << "," << y;
      }
    }
  }

  HANDLE buffer_ = INVALID_HANDLE_VALUE;
  HANDLE old_output_ = nullptr;
  HANDLE old_input_ = nullptr;
};

const std::wstring kBlankRow(kColumns, L' ');
const std::string kTwenty = "abcdefghijklmnopqrst";
const std::string kTwentyFive = kTwenty + "uvwxy";

#define EXPECT_CURSOR(x, y)    \
  do {                         \
    const COORD at = cursor(); \
    EXPECT_EQ(at.X, (x));      \
    EXPECT_EQ(at.Y, (y));      \
  } while (false)

TEST_F(StatusConsole, ShortLineThenTheNextRow) {
  const StatusChannel channel = channel_at(0, 0);
  channel.write_status_line("Processing: a");
  expect_rows({{L"Processing: a", 13}});
  EXPECT_CURSOR(0, 1);
  // From the middle of a row the text starts where the cursor is.
  ASSERT_TRUE(SetConsoleCursorPosition(buffer_, COORD{5, 2}));
  channel.write_status_line("xy");
  expect_rows({{L"Processing: a", 13}, {L"", 0}, {L".....xy", 2, 5}});
  EXPECT_CURSOR(0, 3);
}

TEST_F(StatusConsole, LineAsWideAsTheBufferSkipsOneRow) {
  const StatusChannel channel = channel_at(0, 0);
  channel.write_status_line(kTwenty);
  EXPECT_CURSOR(0, 2);
  channel.write_status_line("b");
  expect_rows({{L"abcdefghijklmnopqrst", kColumns}, {L"", 0}, {L"b", 1}});
  EXPECT_CURSOR(0, 3);
}

TEST_F(StatusConsole, WiderLineWraps) {
  const StatusChannel channel = channel_at(0, 1);
  channel.write_status_line(kTwentyFive);
  expect_rows({{L"", 0}, {L"abcdefghijklmnopqrst", kColumns}, {L"uvwxy", 5}});
  EXPECT_CURSOR(0, 3);
}

TEST_F(StatusConsole, BottomRowScrollsWithBlanksInTheStatusColours) {
  const StatusChannel channel = channel_at(0, kBottom);
  channel.write_status_line("abc");
  // The old top row is gone, the text moved up, the new bottom row is blank.
  expect_rows({{L"", 0}, {L"", 0}, {L"", 0}, {L"abc", 3}, {kBlankRow, kColumns}});
  EXPECT_CURSOR(0, kBottom);
}

TEST_F(StatusConsole, FullBottomRowScrollsTwiceAtItsLineEnd) {
  const StatusChannel channel = channel_at(0, kBottom);
  channel.write_status_line(kTwenty);
  expect_rows({{L"", 0},
               {L"", 0},
               {L"abcdefghijklmnopqrst", kColumns},
               {kBlankRow, kColumns},
               {kBlankRow, kColumns}});
  EXPECT_CURSOR(0, kBottom);
}

TEST_F(StatusConsole, WiderLineOnTheBottomRowScrollsBeforeItsSecondPart) {
  const StatusChannel channel = channel_at(0, kBottom);
  channel.write_status_line(kTwentyFive);
  expect_rows({{L"", 0},
               {L"", 0},
               {L"abcdefghijklmnopqrst", kColumns},
               {L"uvwxy" + std::wstring(kColumns - 5, L' '), kColumns},
               {kBlankRow, kColumns}});
  EXPECT_CURSOR(0, kBottom);
}

TEST_F(StatusConsole, EmptyLineOnlyMovesTheCursorOrScrolls) {
  const StatusChannel channel = channel_at(7, 1);
  channel.write_status_line("");
  expect_rows({});
  EXPECT_CURSOR(0, 2);
  ASSERT_TRUE(SetConsoleCursorPosition(buffer_, COORD{3, kBottom}));
  channel.write_status_line("");
  expect_rows({{L"", 0}, {L"", 0}, {L"", 0}, {L"", 0}, {kBlankRow, kColumns}});
  EXPECT_CURSOR(0, kBottom);
}

TEST_F(StatusConsole, EveryUnitFillsOneCellAndNoneIsActedOn) {
  const StatusChannel channel = channel_at(0, 0);
  channel.write_status_line("\t\r\n\a\b\x1b[2J\x7f");
  expect_rows({{L"\t\r\n\a\b\x1b[2J\x7f", 10}});
  EXPECT_CURSOR(0, 1);
}

TEST_F(StatusConsole, StandardOutputInBetweenIsRespected) {
  const StatusChannel channel = channel_at(0, 0);
  channel.write_status_line("one");
  ASSERT_TRUE(write_stdout(Text("out"sv)).ok());
  channel.write_status_line("two");
  // The document text came through the console as a stream, in the colours
  // the buffer has; the next status line starts where it left the cursor.
  expect_rows({{L"one", 3}, {L"out", 0}, {L"two", 3}});
  EXPECT_CURSOR(0, 3);
}

TEST_F(StatusConsole, ModesAreSetAndPutBackAtTheEnd) {
  const HANDLE input =
      CreateFileW(L"CONIN$", kReadWrite, kShared, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, input));
  DWORD input_mode = 0;
  ASSERT_TRUE(GetConsoleMode(input, &input_mode));
  ASSERT_NE(input_mode, 0u);
  const DWORD output_mode = ENABLE_PROCESSED_OUTPUT;
  ASSERT_TRUE(SetConsoleMode(buffer_, output_mode));

  (void)channel_at(0, 0);
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(buffer_, &mode));
  EXPECT_EQ(mode, static_cast<DWORD>(ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT));
  ASSERT_TRUE(GetConsoleMode(input, &mode));
  EXPECT_EQ(mode, 0u);

  restore_console_modes();
  ASSERT_TRUE(GetConsoleMode(buffer_, &mode));
  EXPECT_EQ(mode, output_mode);
  ASSERT_TRUE(GetConsoleMode(input, &mode));
  EXPECT_EQ(mode, input_mode);
  (void)CloseHandle(input);
}

TEST_F(StatusConsole, MessagesAreReadableOnTheConsole) {
  // The bytes of a message are in the ANSI code page; the console shows
  // their characters.
  const HANDLE old_error = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, buffer_));
  ASSERT_TRUE(SetConsoleCursorPosition(buffer_, COORD{0, 1}));
  const Status written = write_stderr(to_narrow(u"x: \u00E9.htm: in use\n").view());
  (void)SetStdHandle(STD_ERROR_HANDLE, old_error);
  ASSERT_TRUE(written.ok());
  expect_rows({{L"", 0}, {L"x: \u00E9.htm: in use", 0}});
  EXPECT_CURSOR(0, 2);
}

TEST(StatusChannelWithoutConsole, DrawsNothingAnywhere) {
  // Standard output and standard error on pipes: no console to draw on.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  const HANDLE old_output = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE old_error = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, write_end));
  ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, write_end));
  const StatusChannel channel = StatusChannel::choose();
  EXPECT_FALSE(channel.has_terminal());
  channel.write_status_line("Processing: a");
  ASSERT_TRUE(write_stdout(Text("x"sv)).ok());
  (void)SetStdHandle(STD_OUTPUT_HANDLE, old_output);
  (void)SetStdHandle(STD_ERROR_HANDLE, old_error);
  restore_console_modes();
  (void)CloseHandle(write_end);
  std::string got;
  char chunk[16];
  DWORD count = 0;
  while (ReadFile(read_end, chunk, sizeof chunk, &count, nullptr) && count > 0)
    got.append(chunk, count);
  EXPECT_EQ(got, "x\r\n");  // only the document text and its line end
  (void)CloseHandle(read_end);
}

}  // namespace
}  // namespace brindlex::io
