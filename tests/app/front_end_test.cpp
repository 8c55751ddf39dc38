// SPDX-License-Identifier: MIT
// The pure parts of the front end: command tail, argument, usage decision,
// output mode and safe rendering.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/app.h"

namespace brindlex::app {
namespace {

using namespace std::literals;

// The argument as the program takes it, in bytes.
std::string argument_of(std::u16string_view tail) {
  return to_narrow(argument_units(WideText(tail)).view()).str();
}

TEST(CommandTail, WordsAfterTheProgramNameJoinedWithSingleBlanks) {
  const char* const none[] = {"brindlex"};
  EXPECT_TRUE(command_tail(1, none).empty());
  const char* const one[] = {"brindlex", "page.htm"};
  EXPECT_EQ(command_tail(2, one).view(), u"page.htm");
  const char* const three[] = {"/usr/bin/brindlex", "a.htm", "", " b.htm"};
  EXPECT_EQ(command_tail(4, three).view(), u"a.htm   b.htm");
  // Bytes above 127 come through as the units of the same value.
  const char* const high[] = {"brindlex", "\xE9\xFF"};
  EXPECT_EQ(command_tail(2, high).view(), u"\u00E9\u00FF");
}

TEST(CommandTail, WholeCommandLineLosesTheProgramNameByFourRules) {
  struct Case {
    std::u16string_view line;
    std::u16string_view tail;
  };
  const Case cases[] = {
      // A quoted program path is skipped whole, with the blanks after it.
      {u"\"C:\\Program Files\\brindlex.exe\"  page.htm", u"page.htm"},
      {u"\"brindlex.exe\"page.htm", u"page.htm"},
      {u"\"brindlex.exe\"", u""},
      {u"\"brindlex.exe\" \"my page.htm\" ", u"\"my page.htm\" "},
      // An unclosed quote leaves no tail.
      {u"\"C:\\brindlex.exe page.htm", u""},
      // Leading blanks: the program's name becomes part of the tail.
      {u"  brindlex.exe page.htm", u"brindlex.exe page.htm"},
      {u" ", u""},
      // A bare name ends at the first unit of 32 or less; only blanks go.
      {u"brindlex.exe page.htm", u"page.htm"},
      {u"brindlex.exe   a.htm b.htm  ", u"a.htm b.htm  "},
      {u"brindlex.exe\tpage.htm", u"\tpage.htm"},
      {u"brindlex.exe \tpage.htm", u"\tpage.htm"},
      {u"brindlex.exe\x01page.htm", u"\x01page.htm"},
      // Whatever the first unit is, it belongs to the program's name.
      {u"\tbrindlex.exe page.htm", u"page.htm"},
      {u"\x01brindlex.exe\tpage.htm", u"\tpage.htm"},
      {u"\t page.htm", u"page.htm"},
      {u"\t", u""},
      {u"brindlex\"x\" page.htm", u"page.htm"},
      {u"brindlex.exe page.htm >out.txt", u"page.htm >out.txt"},
      {u"brindlex.exe \u00E9\u4E2D.htm", u"\u00E9\u4E2D.htm"},
      {u"brindlex.exe", u""},
      {u"brindlex.exe ", u""},
      // The empty line.
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_tail(WideText(c.line)).view(), c.tail)
        << std::string(to_narrow(c.line).view());
  }
}

TEST(ReadArgument, CutsAtRedirectionAndTrimsBlanksAndQuotes) {
  struct Case {
    std::u16string_view tail;
    std::string_view argument;
  };
  const Case cases[] = {
      {u"page.htm", "page.htm"},
      {u"", ""},
      {u"   ", ""},
      {u"\"\"", ""},
      {u" \" \" ", ""},
      {u"\"my page.htm\"", "my page.htm"},
      {u"a.htm b.htm", "a.htm b.htm"},
      {u"page.htm >out.txt", "page.htm"},
      {u">out.txt", ""},
      {u"\tpage.htm", "\tpage.htm"},
      {u"page.htm\t", "page.htm\t"},
      {u"  \"x\"y\"  ", "x\"y"},
      {u"\u00E9.htm", "\xE9.htm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(argument_of(c.tail), c.argument);
  }
}

TEST(UsageReason, HelpSwitchesWinWhateverTheSearchSays) {
  struct Case {
    std::string_view argument;
    bool matches;
    UsageReason expected;
  };
  const Case cases[] = {
      {"/help", false, UsageReason::kHelpSwitch}, {"/HELP", true, UsageReason::kHelpSwitch},
      {"/Help", false, UsageReason::kHelpSwitch}, {"/h", false, UsageReason::kHelpSwitch},
      {"/H", true, UsageReason::kHelpSwitch},     {"--help", false, UsageReason::kHelpSwitch},
      {"--HELP", true, UsageReason::kHelpSwitch}, {"-h", true, UsageReason::kHelpSwitch},
      {"-H", false, UsageReason::kHelpSwitch},    {"", false, UsageReason::kEmptyArgument},
      {"/?", false, UsageReason::kHelpSwitch},    {"/?", true, UsageReason::kHelpSwitch},
      {"-help", false, UsageReason::kNoMatch},    {"/help ", false, UsageReason::kNoMatch},
      {"page.htm", true, UsageReason::kNone},     {"page.htm", false, UsageReason::kNoMatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usage_reason(Text(c.argument), c.matches), c.expected)
        << "'" << c.argument << "' matches " << c.matches;
  }
}

TEST(PrintedSwitch, HelpAndVersionInAnyLetterCaseAndNothingElse) {
  struct Case {
    std::string_view argument;
    PrintedSwitch expected;
  };
  const Case cases[] = {
      {"--help", PrintedSwitch::kHelp},       {"--Help", PrintedSwitch::kHelp},
      {"-h", PrintedSwitch::kHelp},           {"-H", PrintedSwitch::kHelp},
      {"--version", PrintedSwitch::kVersion}, {"--VERSION", PrintedSwitch::kVersion},
      {"/help", PrintedSwitch::kNone},        {"/h", PrintedSwitch::kNone},
      {"-help", PrintedSwitch::kNone},        {"--help x", PrintedSwitch::kNone},
      {"--versio", PrintedSwitch::kNone},     {"-v", PrintedSwitch::kNone},
      {"--version\t", PrintedSwitch::kNone},  {"", PrintedSwitch::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printed_switch(Text(c.argument)), c.expected) << "'" << c.argument << "'";
  }
}

TEST(ChooseOutputMode, AnyWildcardMeansRewrite) {
  EXPECT_EQ(choose_output_mode(WideText(u"page.htm")), OutputMode::StandardOutput);
  EXPECT_EQ(choose_output_mode(WideText(u".\\")), OutputMode::StandardOutput);
  EXPECT_EQ(choose_output_mode(WideText(u"")), OutputMode::StandardOutput);
  EXPECT_EQ(choose_output_mode(WideText(u"*.htm")), OutputMode::RewriteInPlace);
  EXPECT_EQ(choose_output_mode(WideText(u"page.ht?")), OutputMode::RewriteInPlace);
  EXPECT_EQ(choose_output_mode(WideText(u"dir/a*")), OutputMode::RewriteInPlace);
  // A character the 8-bit set lacks becomes "?" in the bytes, never a
  // wildcard: the units decide.
  const WideText lacking(u"\u4E2D.htm");
  EXPECT_EQ(to_narrow(argument_units(lacking).view()).view(), "?.htm");
  EXPECT_EQ(argument_units(lacking).view(), lacking.view());
  EXPECT_EQ(choose_output_mode(argument_units(lacking)), OutputMode::StandardOutput);
}

TEST(ReadsStandardInput, OnlyALoneDash) {
  struct Case {
    std::string_view argument;
    bool reads;
  };
  const Case cases[] = {
      {"-", true},   {"./-", false}, {".\\-", false}, {"--", false},
      {"- ", false}, {"-h", false},  {"", false},     {"a-", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reads_standard_input(Text(c.argument)), c.reads) << c.argument;
  }
}

TEST(Quoted, TypedBackItIsTheSameArgument) {
  struct Case {
    std::string_view argument;
    Quoting quoting;
    std::string_view typed;
  };
  const Case cases[] = {
      {"*.html", Quoting::kShell, "'*.html'"},
      {"docs\\", Quoting::kShell, "'docs\\'"},
      {"it's\\", Quoting::kShell, "'it'\\''s\\'"},
      {"''", Quoting::kShell, "''\\'''\\'''"},
      {"", Quoting::kShell, "''"},
      {"*.html", Quoting::kCommandLine, "\"*.html\""},
      {"my docs\\", Quoting::kCommandLine, "\"my docs\\\""},
      {"it's\\", Quoting::kCommandLine, "\"it's\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.argument, c.quoting), c.typed) << c.argument;
  }
}

TEST(NoMatchHints, SeveralNamesAndADirectoryWithATrailingSlash) {
  // The names the fake search has a file for: plain files, and the
  // directories (written with "\") that have a file to print.
  const std::set<std::u16string> files = {u"a.html", u"b.html", u"docs\\", u"docs/\\"};
  const std::string one_argument = "one argument only; quote a pattern: brindlex '*.html'";
  struct Case {
    std::u16string_view units;
    Quoting quoting;
    std::vector<std::string> hints;
    std::vector<std::u16string> asked;  // of the search, in this order
  };
  const Case cases[] = {
      {u"a.html b.html", Quoting::kShell, {one_argument}, {u"a.html", u"b.html"}},
      {u"a.html   b.html", Quoting::kShell, {one_argument}, {u"a.html", u"b.html"}},
      {u"a.html b.html",
       Quoting::kCommandLine,
       {"one argument only; quote a pattern: brindlex \"*.html\""},
       {u"a.html", u"b.html"}},
      // The first word without a file ends the asking.
      {u"x.html a.html b.html", Quoting::kShell, {}, {u"x.html"}},
      {u"a.html x.html b.html", Quoting::kShell, {}, {u"a.html", u"x.html"}},
      // A word with a wildcard names no file: never asked.
      {u"a.html *.html", Quoting::kShell, {}, {u"a.html"}},
      {u"*.html a.html", Quoting::kShell, {}, {}},
      // One word is the whole argument, which found nothing already.
      {u"a.html", Quoting::kShell, {}, {}},
      {u"", Quoting::kShell, {}, {}},
      {u"docs/",
       Quoting::kShell,
       {"docs/ is a directory; brindlex 'docs\\' prints its files"},
       {u"docs\\"}},
      {u"docs//",
       Quoting::kShell,
       {"docs// is a directory; brindlex 'docs/\\' prints its files"},
       {u"docs/\\"}},
      {u"docs/",
       Quoting::kCommandLine,
       {"docs/ is a directory; brindlex \"docs\\\" prints its files"},
       {u"docs\\"}},
      {u"empty/", Quoting::kShell, {}, {u"empty\\"}},
      {u"docs", Quoting::kShell, {}, {}},
      {u"docs\\", Quoting::kShell, {}, {}},
      // Both rules asked: the words (the last no file), then the whole
      // argument as a directory.
      {u"a.html docs/", Quoting::kShell, {}, {u"a.html", u"docs/", u"a.html docs\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_narrow(c.units).str());
    std::vector<std::u16string> asked;
    const auto has_file = [&](const WideText& name) {
      asked.emplace_back(name.view());
      return files.contains(std::u16string(name.view()));
    };
    EXPECT_EQ(no_match_hints(WideText(c.units), c.quoting, has_file), c.hints);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(RenderForConsole, OnlyControlsBecomeQuestionMarks) {
  struct Case {
    std::string_view bytes, shown;
  };
  const Case cases[] = {
      {"page.htm", "page.htm"},
      {"a\tb\rc\nd\x1b[2J", "a?b?c?d?[2J"},
      {"\x7f\x01", "??"},
      // Every other byte is a character of the code page, UTF-8 or not.
      {"\xE9t\xE9\x80\x9B\xFF", "\xE9t\xE9\x80\x9B\xFF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_for_console(c.bytes), c.shown) << testing::PrintToString(c.bytes);
  }
}

TEST(RenderForTerminal, EverythingATerminalActsOnBecomesAQuestionMark) {
  struct Case {
    std::string_view bytes, shown;
  };
  const Case cases[] = {
      {"page.htm", "page.htm"},
      {"", ""},
      {"a\x1b[2Jb", "a?[2Jb"},
      {"a\nb\rc\td", "a?b?c?d"},
      {"\x1b]0;title\x07", "?]0;title?"},
      {"x\0y"sv, "x?y"},
      {"del\x7F", "del?"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // UTF-8 stays
      {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
      {"\xC2\x9B"
       "31m",
       "?31m"},                  // C1 CSI as UTF-8: one "?"
      {"\xC2\x85", "?"},         // NEL
      {"\xC2\xA0", "\xC2\xA0"},  // NBSP is printable
      {"\x9B"
       "31m",
       "?31m"},                     // raw C1 byte: not UTF-8
      {"caf\xE9.htm", "caf?.htm"},  // Latin-1 name
      {"\xE2\x82", "??"},           // cut-off sequence, byte by byte
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_for_terminal(c.bytes), c.shown) << testing::PrintToString(c.bytes);
  }
}

// The program never ends through an exception: whatever a run lets out is
// reported and gives status 1.
TEST(RunGuarded, EveryExceptionIsReportedAndGivesOne) {
  struct Case {
    std::function<int()> body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {[] { return 2; }, 2, ""},
      {[]() -> int { throw std::bad_alloc(); }, 1, "brindlex: out of memory\n"},
      {[]() -> int { throw std::length_error("text too long"); }, 1, "brindlex: text too long\n"},
      {[]() -> int { throw std::system_error(EIO, std::generic_category(), "listing"); }, 1,
       "brindlex: listing: Input/output error\n"},
      {[]() -> int { throw std::runtime_error("a\x1b]0;title\x07"); }, 1,
       "brindlex: a?]0;title?\n"},  // made safe for a terminal
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_guarded(c.body), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

}  // namespace
}  // namespace brindlex::app
