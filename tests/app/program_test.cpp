// SPDX-License-Identifier: MIT
// The built program, run for real in temporary directories: what reaches
// standard output, standard error, the terminal and the files, and the exit
// status, for every kind of stream, file and failure the tool meets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <brindlex/strip.h>

#include "program_harness.h"

namespace brindlex {
namespace {

using namespace std::literals;
using testing_support::Launch;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::status_names;
using testing_support::Stream;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::string_view kUsage =
    "Usage: brindlex filename.ext\n"
    "outputs file with HTML tags trimmed to stdio\n"
    "alternate use with wildcards overwrites files\n"
    "\n";

std::string text_of(std::string_view document) {
  const StripResult result = strip_markup(Text(document));
  EXPECT_EQ(result.status, StripStatus::kOk);
  return result.text.str();
}

struct stat stat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A document whose text is half as long again: every lone LF becomes CR LF.
std::string growing_document(size_t lines) {
  std::string doc;
  for (size_t i = 0; i < lines; ++i) doc += "a\n";
  return doc;
}

class Program : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> args, Stream out = Stream::kPipe,
              Stream err = Stream::kPipe) {
    Launch l;
    l.args = std::move(args);
    l.cwd = dir_.path();
    l.out = out;
    l.err = err;
    return launch(l);
  }
  Outcome run(const Launch& l) { return testing_support::launch(l); }
  Launch in_dir(std::vector<std::string> args) {
    Launch l;
    l.args = std::move(args);
    l.cwd = dir_.path();
    return l;
  }
  std::string at(std::string_view name) const { return dir_ / name; }
  void put(std::string_view name, std::string_view bytes) { write_file(at(name), bytes); }

  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Standard output: the text, then CR LF; status only on a terminal.

TEST_F(Program, TextAndCrLfOnStandardOutputStatusLineOnTheTerminalOnly) {
  const std::string doc = "<p>Hello <b>world</b></p>\0 \x80\xFF tail"s;
  put("page.htm", doc);
  const std::string expected = text_of(doc) + "\r\n";
  ASSERT_NE(expected.find("\0 \x80\xFF"sv), std::string::npos);  // raw bytes pass unchanged

  {
    SCOPED_TRACE("stdout to a file, stderr a terminal");
    const Outcome o = run({"page.htm"}, Stream::kFile, Stream::kTerminal);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.terminal, "Processing: page.htm\n");
  }
  {
    SCOPED_TRACE("stdout a terminal: status and text share it");
    const Outcome o = run({"page.htm"}, Stream::kTerminal, Stream::kPipe);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.terminal, "Processing: page.htm\n" + expected);
    EXPECT_EQ(o.err, "");
  }
  {
    SCOPED_TRACE("no terminal at all: no status anywhere");
    const Outcome o = run({"page.htm"}, Stream::kPipe, Stream::kPipe);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "");
  }
  // A fixed case, independent of the engine's details.
  put("page.htm", "<b>Hi</b>");
  EXPECT_EQ(run({"page.htm"}).out, "Hi\r\n");
  put("page.htm", "");
  EXPECT_EQ(run({"page.htm"}).out, "\r\n");
}

TEST_F(Program, WordsOfTheCommandLineFormOneArgument) {
  put("my page.htm", "<i>mine</i>");
  const std::vector<std::vector<std::string>> calls = {
      {"my", "page.htm"},          {"my page.htm"}, {"\"my page.htm\""}, {"  my page.htm  "},
      {"my page.htm", ">out.txt"},
  };
  for (const std::vector<std::string>& args : calls) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome o = run(args);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.out, "mine\r\n");
    EXPECT_EQ(o.err, "");
  }
}

// ---------------------------------------------------------------------------
// Usage text: exactly three lines and an empty one, on the terminal only.

TEST_F(Program, UsageTextExitStatusAndMessage) {
  const std::string kNoArgument = "brindlex: no file or pattern given\n";
  put("page.htm", "x");
  put("-h", "a file that looks like a switch");
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
  put(".hidden.htm", "x");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{}, 2, kNoArgument},
      {{"   "}, 2, kNoArgument},
      {{"\"\""}, 2, kNoArgument},
      {{">out.txt"}, 2, kNoArgument},
      {{"/help"}, 0, ""},
      {{"/HELP"}, 0, ""},
      {{"/Help"}, 0, ""},
      {{"/h"}, 0, ""},
      {{"/H"}, 0, ""},
      {{"/help", "page.htm"}, 2, "brindlex: no file matches /help page.htm\n"},
      {{"--help", "page.htm"}, 2, "brindlex: no file matches --help page.htm\n"},
      {{"nothing.htm"}, 2, "brindlex: no file matches nothing.htm\n"},
      {{"/?"}, 0, ""},
      {{"\tpage.htm"}, 2, "brindlex: no file matches ?page.htm\n"},
      {{"page.htm", "x.htm"}, 2, "brindlex: no file matches page.htm x.htm\n"},
      {{"sub"}, 2, "brindlex: no file matches sub\n"},
      {{".hidden.htm"}, 2, "brindlex: no file matches .hidden.htm\n"},
      {{"*.none"}, 2, "brindlex: no file matches *.none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome on_terminal = run(c.args, Stream::kTerminal, Stream::kPipe);
    EXPECT_EQ(on_terminal.exit_status, c.status);
    EXPECT_EQ(on_terminal.terminal, kUsage);
    EXPECT_EQ(on_terminal.err, c.message);

    const Outcome redirected = run(c.args, Stream::kPipe, Stream::kPipe);
    EXPECT_EQ(redirected.exit_status, c.status);
    EXPECT_EQ(redirected.out, "");
    EXPECT_EQ(redirected.err, c.message);
  }
}

// --help, -h and --version answer on standard output, whatever it is, and
// nothing else: no search, no status line, no file touched.
TEST_F(Program, HelpAndVersionSwitchesPrintOnStandardOutput) {
  put("-h", "a file that looks like a switch");
  put("--version", "<b>another</b>");
  const std::string version = "brindlex " BRINDLEX_PROJECT_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--help"}, std::string(kUsage)},
      {{"--HELP"}, std::string(kUsage)},
      {{"-h"}, std::string(kUsage)},  // even though a file of that name exists
      {{"-H"}, std::string(kUsage)},
      {{"\"--help\""}, std::string(kUsage)},
      {{"-h", ">usage.txt"}, std::string(kUsage)},
      {{"--version"}, version},  // even though a file of that name exists
      {{"--VERSION"}, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    for (const Stream out : {Stream::kPipe, Stream::kFile}) {
      const Outcome o = run(c.args, out, Stream::kTerminal);
      EXPECT_EQ(o.exit_status, 0);
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.terminal, "");
    }
    const Outcome on_terminal = run(c.args, Stream::kTerminal, Stream::kPipe);
    EXPECT_EQ(on_terminal.exit_status, 0);
    EXPECT_EQ(on_terminal.terminal, c.out);
    EXPECT_EQ(on_terminal.err, "");
  }
  EXPECT_EQ(read_file(at("-h")), "a file that looks like a switch");
  EXPECT_EQ(read_file(at("--version")), "<b>another</b>");
}

// Help or version text that cannot be written is a failure, told unless the
// reader has gone away.
TEST_F(Program, HelpAndVersionThatCannotBeWrittenFailTheRun) {
  for (const std::string_view sw : {"--help", "--version"}) {
    SCOPED_TRACE(sw);
    const Outcome full = run({std::string(sw)}, Stream::kDevFull, Stream::kPipe);
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_EQ(full.err, "brindlex: standard output: no space left on device\n");
    const Outcome closed = run({std::string(sw)}, Stream::kClosedPipe, Stream::kPipe);
    EXPECT_EQ(closed.exit_status, 1);
    EXPECT_EQ(closed.err, "");
  }
}

// ---------------------------------------------------------------------------
// "-": standard input, read whole and printed like a file.

TEST_F(Program, DashPrintsStandardInputLikeAFile) {
  const std::string doc = "<p>from <b>stdin</b> &amp; on\n\0\x80\xFF"s;
  const std::string text = text_of(doc) + "\r\n";
  put("input.htm", doc);
  put("-", "<b>the file called -</b>");
  const std::string typed = "<b>typed</b> line\n<i>and more</i>\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Stream in;
    std::string input;       // through a pipe or typed on the terminal
    std::string input_file;  // opened as standard input
    std::string out;
  };
  const Case cases[] = {
      {"a pipe", {"-"}, Stream::kPipe, doc, "", text},
      {"a file", {"-"}, Stream::kFile, "", at("input.htm"), text},
      {"a quoted dash", {"\"-\""}, Stream::kPipe, doc, "", text},
      {"an empty pipe", {"-"}, Stream::kPipe, "", "", "\r\n"},
      {"/dev/null", {"-"}, Stream::kDevNull, "", "", "\r\n"},
      // Read to the end of input, Ctrl-D, not to the end of the first line.
      {"a terminal", {"-"}, Stream::kTerminal, typed + "\x04", "", text_of(typed) + "\r\n"},
      // More than a pipe holds at once, and more than one read takes.
      {"3 MiB through a pipe",
       {"-"},
       Stream::kPipe,
       growing_document(3 << 19),
       "",
       text_of(growing_document(3 << 19)) + "\r\n"},
      {"./- names the file", {"./-"}, Stream::kPipe, doc, "", "the file called -\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Launch l = in_dir(c.args);
    l.in = c.in;
    l.input = c.input;
    l.input_file = c.input_file;
    const Outcome o = run(l);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_TRUE(o.out == c.out) << "the text differs";
    EXPECT_EQ(o.err, "");
  }
  EXPECT_EQ(read_file(at("-")), "<b>the file called -</b>");

  // The status line names standard input, on the terminal only.
  Launch shown = in_dir({"-"});
  shown.in = Stream::kPipe;
  shown.input = "<b>x</b>";
  shown.err = Stream::kTerminal;
  const Outcome o = run(shown);
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(o.out, "x\r\n");
  EXPECT_EQ(o.terminal, "Processing: (standard input)\n");
}

// Standard input has a file's limits and failures: an empty text and its
// CR LF still go out, the reason goes to standard error, the status is 1.
TEST_F(Program, DashFailsLikeAFileThatCannotBeRead) {
  put("big.htm", "");
  ASSERT_EQ(::truncate(at("big.htm").c_str(), 3LL << 30), 0);  // sparse: no blocks
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
  const std::string name = "brindlex: (standard input): ";
  struct Case {
    const char* what;
    Stream in;
    std::string input_file;
    std::string message;
  };
  const Case cases[] = {
      // Far too little memory to hold it: only a refusal before reading passes.
      {"a file over 2 GiB", Stream::kFile, at("big.htm"), name + "file too large\n"},
      {"endless input", Stream::kFile, "/dev/zero", name + "out of memory\n"},
      {"a directory", Stream::kFile, at("sub"), name + "is a directory\n"},
      {"not open at start", Stream::kNotOpen, "", name + "bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Launch l = in_dir({"-"});
    l.in = c.in;
    l.input_file = c.input_file;
    l.address_space_limit = 256ULL << 20;
    const Outcome o = run(l);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.out, "\r\n");
    EXPECT_EQ(o.err, c.message);
  }
  // A text that cannot be written is told as a file's is.
  Launch full = in_dir({"-"});
  full.in = Stream::kPipe;
  full.input = "<b>x</b>";
  full.out = Stream::kDevFull;
  const Outcome o = run(full);
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.err, name + "standard output: no space left on device\n");
}

// A read that fails part way gives no text at all, never part of one.
TEST_F(Program, DashReadErrorPartWayGivesNoText) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  Launch l = in_dir({"-"});
  l.in = Stream::kPipe;
  l.input = "<b>some text</b>";
  // The first read of standard input succeeds, the second fails.
  l.wrapper = {"/usr/bin/strace",
               "-qq",
               "-o",
               "/dev/null",
               "-e",
               "trace=read",
               "-e",
               "inject=read:error=EIO:when=2"};
  const Outcome o = run(l);
  if (o.exit_status == 0 && o.out == "some text\r\n") GTEST_SKIP() << "strace cannot inject here";
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.out, "\r\n");
  EXPECT_EQ(o.err, "brindlex: (standard input): input/output error\n");
}

// ---------------------------------------------------------------------------
// Hints after "no file matches", on standard error only.

TEST_F(Program, NoMatchHintsWhatTheUserMayHaveMeant) {
  put("a.html", "<b>a</b>");
  put("b.html", "<b>b</b>");
  for (const std::string dir : {"docs", "it's", "e\x1b[31m", "only_dirs", "empty"}) {
    ASSERT_EQ(::mkdir(at(dir).c_str(), 0755), 0);
  }
  put("docs/p.htm", "x");
  put("it's/p.htm", "x");
  put("e\x1b[31m/p.htm", "x");
  ASSERT_EQ(::mkdir(at("only_dirs/inner").c_str(), 0755), 0);
  put("only_dirs/inner/p.htm", "x");
  // What a shell makes of an unquoted pattern over many files: one name
  // longer than any the system takes.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back("page" + std::to_string(100 + i) + ".html");
    put(many.back(), "x");
  }
  std::string many_joined;
  for (const std::string& name : many) many_joined += (many_joined.empty() ? "" : " ") + name;

  const std::string one_argument =
      "brindlex: one argument only; quote a pattern: brindlex '*.html'\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"a.html", "b.html"}, 2, "brindlex: no file matches a.html b.html\n" + one_argument},
      {{"a.html", "", "b.html"}, 2, "brindlex: no file matches a.html  b.html\n" + one_argument},
      {many, 1,
       "brindlex: " + many_joined + ": search failed: file name too long\n" + one_argument},
      {{"docs/"},
       2,
       "brindlex: no file matches docs/\n"
       "brindlex: docs/ is a directory; brindlex 'docs\\' prints its files\n"},
      {{"./docs//"},
       2,
       "brindlex: no file matches ./docs//\n"
       "brindlex: ./docs// is a directory; brindlex './docs/\\' prints its files\n"},
      {{"it's/"},
       2,
       "brindlex: no file matches it's/\n"
       "brindlex: it's/ is a directory; brindlex 'it'\\''s\\' prints its files\n"},
      {{"e\x1b[31m/"},
       2,
       "brindlex: no file matches e?[31m/\n"
       "brindlex: e?[31m/ is a directory; brindlex 'e?[31m\\' prints its files\n"},
      // No hint: a word that is no file, a directory, or a pattern; a
      // directory with no file of its own to print; no directory at all.
      {{"a.html", "missing.html"}, 2, "brindlex: no file matches a.html missing.html\n"},
      {{"a.html", "docs"}, 2, "brindlex: no file matches a.html docs\n"},
      {{"a.html", "b.*"}, 2, "brindlex: no file matches a.html b.*\n"},
      {{"only_dirs/"}, 2, "brindlex: no file matches only_dirs/\n"},
      {{"empty/"}, 2, "brindlex: no file matches empty/\n"},
      {{"missing/"}, 2, "brindlex: no file matches missing/\n"},
      {{"a.html/"}, 2, "brindlex: no file matches a.html/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = run(c.args, Stream::kTerminal, Stream::kPipe);
    EXPECT_EQ(o.exit_status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.terminal, c.status == 2 ? std::string(kUsage) : "");  // no hint on it
  }
  EXPECT_EQ(read_file(at("a.html")), "<b>a</b>");
  EXPECT_EQ(read_file(at("docs/p.htm")), "x");
}

// ---------------------------------------------------------------------------
// The closing count, where the status lines go.

TEST_F(Program, RunOfSeveralFilesEndsWithItsCountOnTheTerminal) {
  put("a.htm", "<b>a</b>");
  put("b.htm", "<b>b</b>");
  put("ro.htm", "<b>ro</b>");
  ASSERT_EQ(::chmod(at("ro.htm").c_str(), 0444), 0);
  ASSERT_EQ(::mkdir(at("one").c_str(), 0755), 0);
  put("one/x.htm", "<b>x</b>");
  ASSERT_EQ(::mkdir(at("linked").c_str(), 0755), 0);
  put("linked/l.htm", "<b>l</b>");
  ASSERT_EQ(::link(at("linked/l.htm").c_str(), at("linked/m.htm").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    Stream out;
    Stream err;
    std::string count;  // the terminal's last line, or "" for none
  };
  const Case cases[] = {
      {{"*.htm"}, Stream::kPipe, Stream::kTerminal, "3 files, 1 failed\n"},
      {{".\\"}, Stream::kTerminal, Stream::kPipe, "3 files, 0 failed\n"},
      {{"linked\\*.htm"}, Stream::kPipe, Stream::kTerminal, "2 files, 0 failed\n"},
      {{"one\\*.htm"}, Stream::kPipe, Stream::kTerminal, ""},
      {{"a.htm"}, Stream::kTerminal, Stream::kPipe, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = run(c.args, c.out, c.err);
    EXPECT_TRUE(o.terminal.ends_with("\n" + c.count)) << o.terminal;
    const size_t counts = c.count.empty() ? 0 : 1;
    EXPECT_EQ(o.terminal.find(" files, ") == std::string::npos ? 0u : 1u, counts) << o.terminal;
    EXPECT_EQ(o.terminal.find(" files, "), o.terminal.rfind(" files, ")) << "more than one count";
  }
  // Without a terminal, no count anywhere.
  const Outcome redirected = run({"*.htm"}, Stream::kPipe, Stream::kPipe);
  EXPECT_EQ(redirected.exit_status, 1);
  EXPECT_EQ(redirected.out, "");
  EXPECT_EQ(redirected.err, "brindlex: ro.htm: read-only, not rewritten\n");
}

// ---------------------------------------------------------------------------
// Wildcards: every accepted file rewritten in place with its own text.

TEST_F(Program, WildcardRewritesEachAcceptedFileWithItsOwnTextOnly) {
  // a.htm ends inside a comment, b.htm inside a tag: neither may leak into
  // the text of the file that follows it.
  const std::string a = "<p>A text</p><!-- never closed";
  const std::string b = "<b>B</b> text\n<i unclosed";
  const std::string target = "<h1>through a link</h1>";
  put("a.htm", a);
  put("b.htm", b);
  put(".c.htm", "<b>hidden</b>");
  put("other.html", "<b>other</b>");
  put("target.txt", target);
  ASSERT_EQ(::chmod(at("b.htm").c_str(), 0640), 0);
  ASSERT_EQ(::mkdir(at("d.htm").c_str(), 0755), 0);
  write_file(at("d.htm") + "/inner.htm", "<b>inner</b>");
  ASSERT_EQ(::symlink("target.txt", at("link.htm").c_str()), 0);
  ASSERT_EQ(::symlink("missing.txt", at("dangling.htm").c_str()), 0);
  ASSERT_EQ(::symlink("d.htm", at("dirlink.htm").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo.htm").c_str(), 0644), 0);
  const struct stat a_before = stat_of(at("a.htm"));

  const Outcome o = run({"*.htm"}, Stream::kPipe, Stream::kTerminal);
  // A rewrite never writes through a symbolic link: a link planted in a
  // directory must not decide which file is rewritten.
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_NE(o.terminal.find("brindlex: link.htm: symbolic link, not rewritten\n"),
            std::string::npos)
      << o.terminal;
  EXPECT_EQ(o.out, "");
  const std::vector<std::string> names = status_names(o.terminal);
  EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
            (std::multiset<std::string>{"a.htm", "b.htm", "link.htm"}));

  EXPECT_EQ(read_file(at("a.htm")), text_of(a));  // no CR LF added
  EXPECT_EQ(read_file(at("b.htm")), text_of(b));
  EXPECT_EQ(read_file(at("target.txt")), target);
  EXPECT_EQ(run({"link.htm"}).out, text_of(target) + "\r\n");  // printing follows it
  EXPECT_EQ(read_file(at(".c.htm")), "<b>hidden</b>");
  EXPECT_EQ(read_file(at("other.html")), "<b>other</b>");
  EXPECT_EQ(read_file(at("d.htm") + "/inner.htm"), "<b>inner</b>");
  EXPECT_TRUE(S_ISLNK(stat_of(at("link.htm")).st_mode));
  EXPECT_TRUE(S_ISLNK(stat_of(at("dangling.htm")).st_mode));
  EXPECT_NE(::access(at("missing.txt").c_str(), F_OK), 0) << "created through a dangling link";
  EXPECT_TRUE(S_ISFIFO(stat_of(at("fifo.htm")).st_mode));

  // In place: the same inode, mode and links.
  const struct stat a_after = stat_of(at("a.htm"));
  EXPECT_EQ(a_after.st_ino, a_before.st_ino);
  EXPECT_EQ(a_after.st_mode, a_before.st_mode);
  EXPECT_EQ(a_after.st_nlink, a_before.st_nlink);
  EXPECT_EQ(stat_of(at("b.htm")).st_mode & 07777, 0640u);
}

TEST_F(Program, DotBackslashPrintsEveryFileIndependentlyInDirectoryOrder) {
  const std::string docs[] = {"x<!-- never closed", "<i>second</i>", "<a href=\"open", "plain"};
  const std::string names[] = {"one.htm", "two.txt", "three", "four.htm"};
  for (int i = 0; i < 4; ++i) put(names[i], docs[i]);
  put(".hidden", "hidden");
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);

  const Outcome o = run({".\\"}, Stream::kPipe, Stream::kTerminal);
  EXPECT_EQ(o.exit_status, 0);
  const std::vector<std::string> order = status_names(o.terminal);
  ASSERT_EQ(order.size(), 4u);
  std::string expected;
  for (const std::string& name : order) {
    const auto* it = std::find(std::begin(names), std::end(names), name);
    ASSERT_NE(it, std::end(names)) << name;
    expected += text_of(docs[it - std::begin(names)]) + "\r\n";
  }
  EXPECT_EQ(o.out, expected);
  EXPECT_EQ(read_file(at("one.htm")), docs[0]);  // standard output mode rewrites nothing
}

TEST_F(Program, DirectoryPartWithSlashOrBackslash) {
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
  put("h.htm", "<b>top</b>");
  const std::string inner = "<b>inner</b>";
  for (const std::string pattern : {"sub/*.htm", "sub\\*.htm", "./sub\\h*"}) {
    SCOPED_TRACE(pattern);
    write_file(at("sub/h.htm"), inner);
    const Outcome o = run({pattern}, Stream::kPipe, Stream::kTerminal);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.terminal, "Processing: h.htm\n");  // the bare name
    EXPECT_EQ(read_file(at("sub/h.htm")), "inner");
    EXPECT_EQ(read_file(at("h.htm")), "<b>top</b>");
  }
  write_file(at("sub/h.htm"), inner);
  EXPECT_EQ(run({"sub\\"}).out, "inner\r\n");
  EXPECT_EQ(run({"sub\\h.htm"}).out, "inner\r\n");
  EXPECT_EQ(run({at("sub/h.htm")}).out, "inner\r\n");  // absolute path
  const Outcome wild_directory = run({"s?b/*.htm"});
  EXPECT_EQ(wild_directory.exit_status, 2);
  EXPECT_EQ(wild_directory.err, "brindlex: no file matches s?b/*.htm\n");
  EXPECT_EQ(read_file(at("sub/h.htm")), inner);
  EXPECT_EQ(run({"sub/"}).exit_status, 2);  // a trailing slash is not completed
}

// Deep trees: a path of any length is searched whole, never cut, and the
// system's own limits give their own reason.
TEST_F(Program, LongPathsAreSearchedWhole) {
  std::string deep;
  for (int i = 0; i < 30; ++i) {
    deep += std::string(9, static_cast<char>('a' + i % 26)) + "/";
    ASSERT_EQ(::mkdir(at(deep).c_str(), 0755), 0);
  }
  const std::string page = deep + "page.html";  // 309 bytes
  put(page, "<b>deep</b>");
  const Outcome printed = run({page});
  EXPECT_EQ(printed.exit_status, 0) << printed.err;
  EXPECT_EQ(printed.out, "deep\r\n");

  std::string dots;
  for (int i = 0; i < 200; ++i) dots += "./";
  const Outcome rewritten = run({dots + deep + "*.html"});  // cut to 256 it would be "./.../"
  EXPECT_EQ(rewritten.exit_status, 0) << rewritten.err;
  EXPECT_EQ(read_file(at(page)), "deep");

  std::string too_long;
  while (too_long.size() < 5000) too_long += "./";
  too_long += "page.html";
  const Outcome refused = run({too_long});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "brindlex: " + too_long + ": search failed: file name too long\n");
  const Outcome long_name = run({std::string(300, 'n') + ".htm"});
  EXPECT_EQ(long_name.exit_status, 1);
  EXPECT_TRUE(long_name.err.ends_with(": search failed: file name too long\n")) << long_name.err;
}

// ---------------------------------------------------------------------------
// Files that must not be rewritten, or cannot be read.

// The file standard output is appended to is matched too: it is neither
// read (the run would read its own output as it grows) nor rewritten, and
// skipping it is no failure, in either mode.
TEST_F(Program, TheFileThatIsStandardOutputIsSkipped) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;      // the output file's name as the message shows it
    std::string out_after;  // what the output file then holds
  };
  const std::string earlier = "<b>earlier output</b>";
  const Case cases[] = {
      {{"out.htm"}, "out.htm", earlier},
      {{"*.htm"}, "out.htm", earlier},
      {{".\\"}, ".\\out.htm", earlier + "page\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    put("page.htm", "<i>page</i>");
    put("out.htm", earlier);
    Launch l = in_dir(c.args);
    // The shell's ">>": the file keeps what it held.
    l.wrapper = {"/bin/sh", "-c", "exec \"$@\" >>out.htm", "sh"};
    const Outcome o = run(l);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.err, "brindlex: " + c.shown + ": is the output, skipped\n");
    EXPECT_EQ(read_file(at("out.htm")), c.out_after);
    EXPECT_EQ(read_file(at("page.htm")), c.args[0] == "*.htm" ? "page" : "<i>page</i>");
  }
}

TEST_F(Program, ReadOnlyFileIsReadButNeverRewritten) {
  put("ro.htm", "<b>ro</b>");
  put("rw.htm", "<b>rw</b>");
  ASSERT_EQ(::chmod(at("ro.htm").c_str(), 0444), 0);

  const Outcome rewrite = run({"*.htm"});
  EXPECT_EQ(rewrite.exit_status, 1);
  EXPECT_EQ(rewrite.err, "brindlex: ro.htm: read-only, not rewritten\n");
  // The name as the user wrote it, directory part and all.
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("d/e").c_str(), 0755), 0);
  put("d/e/ro.htm", "<b>ro</b>");
  ASSERT_EQ(::chmod(at("d/e/ro.htm").c_str(), 0444), 0);
  EXPECT_EQ(run({"d\\e/*.htm"}).err, "brindlex: d\\e/ro.htm: read-only, not rewritten\n");
  EXPECT_EQ(run({"./d//e\\r*"}).err, "brindlex: ./d//e\\ro.htm: read-only, not rewritten\n");
  EXPECT_EQ(read_file(at("ro.htm")), "<b>ro</b>");
  EXPECT_EQ(read_file(at("rw.htm")), "rw");  // the run went on

  const Outcome print = run({"ro.htm"});
  EXPECT_EQ(print.exit_status, 0);
  EXPECT_EQ(print.out, "ro\r\n");
}

// A second run over the files a first one stripped finds each holding its
// text already: it succeeds and writes none of them, so they keep their
// modification times; a file whose text differs is rewritten beside them.
TEST_F(Program, SecondRewriteRunLeavesStrippedFilesAndTheirTimes) {
  put("a.htm", "<i>one</i>");
  put("b.htm", "<b>two</b>");
  ASSERT_EQ(run({"*.htm"}).exit_status, 0);
  ASSERT_EQ(read_file(at("a.htm")), "one");
  const timespec kLongAgo[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  for (const char* name : {"a.htm", "b.htm"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), kLongAgo, 0), 0);
  }
  put("b.htm", "<b>two</b>");  // stripped again, its time now
  const Outcome again = run({"*.htm"});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.err, "");
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(::stat(at("a.htm").c_str(), &a), 0);
  ASSERT_EQ(::stat(at("b.htm").c_str(), &b), 0);
  EXPECT_EQ(a.st_mtim.tv_sec, kLongAgo[1].tv_sec) << "a file holding its text was written";
  EXPECT_NE(b.st_mtim.tv_sec, kLongAgo[1].tv_sec);
  EXPECT_EQ(read_file(at("a.htm")), "one");
  EXPECT_EQ(read_file(at("b.htm")), "two");
}

// A file whose journal is there is never processed, and that is what the
// run says, before any other reason it would have not to take the file (a
// lock aside: FileLockedByAnotherProcessIsInUse): the journal holds an
// original that only the user can judge.
TEST_F(Program, JournalIsToldBeforeAnyOtherReasonNotToTakeTheFile) {
  struct Case {
    const char* what;
    std::function<int()> make;  // returns a descriptor to close afterwards, or -1
  };
  const Case cases[] = {
      {"read-only",
       [&] {
         EXPECT_EQ(::chmod(at("j.htm").c_str(), 0444), 0);
         return -1;
       }},
      {"over the size limit",
       [&] {
         EXPECT_EQ(::truncate(at("j.htm").c_str(), 3LL << 30), 0);  // sparse: no blocks
         return -1;
       }},
  };
  const std::string message =
      "brindlex: j.htm: an interrupted rewrite left the original in .j.htm.brindlex-journal; "
      "to put it back: cat -- .j.htm.brindlex-journal > j.htm && rm -- .j.htm.brindlex-journal; "
      "to keep the file as it is: rm -- .j.htm.brindlex-journal\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(at("j.htm").c_str());
    put("j.htm", "<b>part of a new text</b>");
    put(".j.htm.brindlex-journal", "<b>the original</b>");
    const int holder = c.make();
    const struct stat before = stat_of(at("j.htm"));
    for (const std::string& argument : {"j.*"s, "j.htm"s}) {
      const Outcome o = run({argument});
      EXPECT_EQ(o.exit_status, 1) << argument;
      EXPECT_EQ(o.err, message) << argument;
    }
    if (holder >= 0) ::close(holder);
    const struct stat after = stat_of(at("j.htm"));
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(read_file(at(".j.htm.brindlex-journal")), "<b>the original</b>");
  }
}

// The lines of `text`, sorted: for runs whose files come in the
// directory's order.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A journal guards the file, not one of its names: a file with another
// name in the directory, whose journal is there, is not processed under
// either name (its bytes may be the torn ones of an interrupted rewrite,
// which stripped again would lose the original for good). The message
// names the journal that was found, and its advice puts it back into the
// file by the name the run reached. A name so long that its journal's name
// is a hashed one is found as well.
TEST_F(Program, JournalOfAnyNameOfAFileStopsItUnderEveryName) {
  const std::string long_name = std::string(240, 'l') + ".htm";
  struct Case {
    const char* what;
    std::string other;    // the other name, whose journal is there
    std::string journal;  // that journal's name; empty where it holds a hash, made by the program
  };
  const Case cases[] = {
      {"a short name", "b.htm", ".b.htm.brindlex-journal"},
      {"a name whose journal's name is hashed", long_name, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(("rm -rf '" + dir_.path() + "'/* '" + dir_.path() + "'/.[!.]*").c_str()),
              0);
    put("a.htm", "<b>part of a new text</b>");
    ASSERT_EQ(::link(at("a.htm").c_str(), at(c.other).c_str()), 0);
    // The journal the interrupted rewrite of `other` left, found by listing.
    std::string journal = c.journal;
    if (journal.empty()) {
      // Made by the program itself: a run stopped right after its journal.
      const std::string scratch = at("scratch");
      ASSERT_EQ(::mkdir(scratch.c_str(), 0755), 0);
      write_file(scratch + "/" + c.other, "<b>the original</b>");
      Launch l = in_dir({"scratch/*.htm"});
      l.wrapper = {"/usr/bin/strace", "-qq", "-o",
                   "/dev/null",       "-e",  "inject=pwrite64:signal=SIGKILL:when=1"};
      if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
      run(l);
      for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
        const std::string name = entry.path().filename();
        if (name.starts_with(".")) journal = name;
      }
      ASSERT_NE(journal.find('~'), std::string::npos) << "no hashed journal was left";
      ASSERT_EQ(::rename((scratch + "/" + journal).c_str(), at(journal).c_str()), 0);
      std::filesystem::remove_all(scratch);
    } else {
      put(journal, "<b>the original</b>");
    }
    const struct stat before = stat_of(at("a.htm"));
    // The shell would read a "~" as the start of a home directory's name.
    const std::string word = journal.find('~') == std::string::npos ? journal : "'" + journal + "'";
    const auto refusal = [&](const std::string& name) {
      return "brindlex: " + name + ": an interrupted rewrite left the original in " + journal +
             "; to put it back: cat -- " + word + " > " + name + " && rm -- " + word +
             "; to keep the file as it is: rm -- " + word;
    };
    Outcome o = run({"*.htm"});
    EXPECT_EQ(o.exit_status, 1);
    std::vector<std::string> told = {refusal("a.htm"), refusal(c.other)};
    std::sort(told.begin(), told.end());
    EXPECT_EQ(sorted_lines(o.err), told);
    o = run({"a.htm"});
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.err, refusal("a.htm") + "\n");
    const struct stat after = stat_of(at("a.htm"));
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

// The advice for a journal, followed as the message gives it, from the
// directory the run was started in, brings the file back as it was: its
// original bytes in the same inode, its mode (setgid and group write
// included), extended attributes and other names intact; after that the
// file is rewritten as any other. The other advice keeps the file as it is
// and lets the next run take it. Names that need quoting in the shell are
// quoted.
TEST_F(Program, JournalAdviceFollowedBringsTheFileBack) {
  const std::string original = "<b>the &amp; original</b>";
  const std::string torn = "the & orig";
  const std::string folder = "it's a dir";
  const std::string name = "-x $y.htm";
  const std::string file = at(folder + "/" + name);
  const std::string journal = at(folder + "/." + name + ".brindlex-journal");
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "put back" : "kept as it is");
    std::filesystem::remove_all(at(folder));
    std::filesystem::remove_all(at("elsewhere"));
    ASSERT_EQ(::mkdir(at(folder).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("elsewhere").c_str(), 0755), 0);
    write_file(file, torn);
    ASSERT_EQ(::chmod(file.c_str(), 02664), 0);
    ASSERT_EQ(::link(file.c_str(), at("elsewhere/other.htm").c_str()), 0);
    const bool xattrs = ::setxattr(file.c_str(), "user.brindlex-test", "kept", 4, 0) == 0;
    write_file(journal, original);
    const struct stat before = stat_of(file);

    const Outcome refused = run({folder + "/*.htm"});
    ASSERT_EQ(refused.exit_status, 1);
    const std::string put_back = "; to put it back: ";
    const std::string keep = "; to keep the file as it is: ";
    const size_t from = refused.err.find(put_back);
    const size_t to = refused.err.find(keep);
    ASSERT_NE(from, std::string::npos) << refused.err;
    ASSERT_NE(to, std::string::npos) << refused.err;
    const std::string command =
        restore ? refused.err.substr(from + put_back.size(), to - from - put_back.size())
                : refused.err.substr(to + keep.size(), refused.err.size() - to - keep.size() - 1);
    ASSERT_EQ(std::system(("cd '" + dir_.path() + "' && " + command).c_str()), 0) << command;

    EXPECT_NE(::access(journal.c_str(), F_OK), 0) << "the journal is still there";
    const struct stat after = stat_of(file);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(read_file(file), restore ? original : torn);
    EXPECT_EQ(read_file(at("elsewhere/other.htm")), restore ? original : torn);
    if (xattrs) {
      char value[8] = {};
      EXPECT_EQ(::getxattr(file.c_str(), "user.brindlex-test", value, sizeof value), 4);
      EXPECT_EQ(std::string(value), "kept");
    }
    const Outcome next = run({folder + "/*.htm"});
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(read_file(file), text_of(restore ? original : torn));
  }
}

// A journal that another user than the file's owner owns (planted in a
// shared directory) is reported as such, without advice to restore it: its
// bytes are that user's. The file is neither read nor changed.
TEST_F(Program, JournalOfAnotherUserIsNeverOfferedForRestoring) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the journal away";
  constexpr uid_t kNobody = 65534;
  put("j.htm", "<b>the file</b>");
  const std::string journal = at(".j.htm.brindlex-journal");
  write_file(journal, "<b>planted</b>");
  ASSERT_EQ(::chown(journal.c_str(), kNobody, kNobody), 0);
  for (const std::string& argument : {"j.*"s, "j.htm"s}) {
    SCOPED_TRACE(argument);
    const Outcome o = run({argument});
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.err,
              "brindlex: j.htm: not processed: its journal .j.htm.brindlex-journal belongs to "
              "another user than the file's owner, so it may hold anything but this file's "
              "original\n");
    EXPECT_EQ(o.err.find("restore"), std::string::npos);
  }
  EXPECT_EQ(read_file(at("j.htm")), "<b>the file</b>");
  EXPECT_EQ(read_file(journal), "<b>planted</b>");
}

// A file another process holds is in use, and that is all the run says of
// it: a journal beside it is that process's own (a live rewrite), never
// one to restore. A reader's shared hold keeps rewrites out, not printers.
TEST_F(Program, FileLockedByAnotherProcessIsInUse) {
  struct Case {
    const char* what;
    int lock;      // the other process's flock
    bool journal;  // its journal beside the file
    bool printed;  // whether a print goes ahead all the same
  };
  const Case cases[] = {
      {"held by a rewrite, its journal beside it", LOCK_EX, true, false},
      {"held alone", LOCK_EX, false, false},
      {"read by another printer", LOCK_SH, false, true},
  };
  const std::string in_use = "brindlex: a.htm: in use by another process\n";
  const std::string journal = at(".a.htm.brindlex-journal");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("a.htm", "<b>a</b>");
    ::unlink(journal.c_str());
    if (c.journal) write_file(journal, "<b>the original</b>");
    const int holder = ::open(at("a.htm").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, c.lock), 0);

    const Outcome print = run({"a.htm"});
    EXPECT_EQ(print.exit_status, c.printed ? 0 : 1);
    EXPECT_EQ(print.out, c.printed ? "a\r\n" : "\r\n");
    EXPECT_EQ(print.err, c.printed ? "" : in_use);

    const Outcome rewrite = run({"a*"});
    EXPECT_EQ(rewrite.exit_status, 1);
    EXPECT_EQ(rewrite.err, in_use);
    EXPECT_EQ(read_file(at("a.htm")), "<b>a</b>");
    if (c.journal) {
      EXPECT_EQ(read_file(journal), "<b>the original</b>");
    }
    ::close(holder);
  }
  ::unlink(journal.c_str());
  EXPECT_EQ(run({"a.htm"}).exit_status, 0);
}

TEST_F(Program, FileOver2GiBIsRefusedWithoutBeingRead) {
  put("big.htm", "");
  ASSERT_EQ(::truncate(at("big.htm").c_str(), 3LL << 30), 0);  // sparse: no blocks
  Launch print = in_dir({"big.htm"});
  // Far too little memory to hold it: only a refusal before reading passes.
  print.address_space_limit = 512ULL << 20;
  const Outcome printed = run(print);
  EXPECT_EQ(printed.exit_status, 1);
  EXPECT_EQ(printed.out, "\r\n");
  EXPECT_EQ(printed.err, "brindlex: big.htm: file too large\n");

  Launch rewrite = in_dir({"big.*"});
  rewrite.address_space_limit = 512ULL << 20;
  const Outcome rewritten = run(rewrite);
  EXPECT_EQ(rewritten.exit_status, 1);
  EXPECT_EQ(rewritten.err, "brindlex: big.htm: file too large\n");
  const struct stat after = stat_of(at("big.htm"));
  EXPECT_EQ(after.st_size, 3LL << 30);
  EXPECT_EQ(after.st_blocks, 0) << "something was written";
}

// The buffer a large text grows into never reserves far beyond what it
// has written, so a limit on address space (ulimit -v, strict overcommit)
// does not fail a file whose input and text fit in it with 16 MiB to spare.
TEST_F(Program, SlowLargeFileFitsInItsInputItsTextAnd16MiB) {
  // Plain lines come out as they go in: the text is as large as the input,
  // large enough that a buffer grown by half its size each time would
  // reserve some 40 MiB it never uses.
  const std::string line = "the quick brown fox jumps over the lazy dog\r\n";
  constexpr size_t kSize = size_t{150} << 20;
  std::string content;
  content.reserve(kSize + line.size());
  while (content.size() < kSize) content += line;
  put("big.htm", content);

  Launch rewrite = in_dir({"big.*"});
  // The program itself (code, stack, small allocations) needs under 2 MiB.
  constexpr rlim_t kHeadroom = rlim_t{16} << 20;
  constexpr rlim_t kProgram = rlim_t{8} << 20;
  rewrite.address_space_limit = 2 * content.size() + kHeadroom + kProgram;
  const Outcome outcome = run(rewrite);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(read_file(at("big.htm")) == content) << "the text differs from the input";
}

TEST_F(Program, FifoIsNeitherAcceptedNorWaitedOn) {
  ASSERT_EQ(::mkfifo(at("fifo.htm").c_str(), 0644), 0);
  const Outcome named = run({"fifo.htm"});
  EXPECT_FALSE(named.timed_out);
  EXPECT_EQ(named.exit_status, 2);
  EXPECT_EQ(named.err, "brindlex: no file matches fifo.htm\n");
  const Outcome wild = run({"*"});
  EXPECT_FALSE(wild.timed_out);
  EXPECT_EQ(wild.exit_status, 2);
}

TEST_F(Program, NamesWithControlCharactersAreShownSafely) {
  const std::string name = "a\x1b]0;owned\x07\n\x1b[2J.htm";
  put(name, "<b>x</b>");
  ASSERT_EQ(::chmod(at(name).c_str(), 0444), 0);
  const Outcome o = run({"*.htm"}, Stream::kPipe, Stream::kTerminal);
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.terminal,
            "Processing: a?]0;owned???[2J.htm\n"
            "brindlex: a?]0;owned???[2J.htm: read-only, not rewritten\n");
  EXPECT_EQ(o.terminal.find('\x1b'), std::string::npos);
}

// ---------------------------------------------------------------------------
// Standard output that refuses the text.

TEST_F(Program, ClosedPipeFailsSilentlyAndTheRunGoesOn) {
  put("a.htm", "<b>a</b>");
  put("b.htm", "<b>b</b>");
  const Outcome o = run({".\\"}, Stream::kClosedPipe, Stream::kTerminal);
  EXPECT_EQ(o.signal, 0) << "killed by a signal";
  EXPECT_EQ(o.exit_status, 1);
  const std::vector<std::string> names = status_names(o.terminal);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"a.htm", "b.htm"}));
  EXPECT_EQ(o.terminal.find("brindlex:"), std::string::npos) << o.terminal;
}

TEST_F(Program, FullDeviceIsReportedOncePerFile) {
  put("a.htm", "<b>a</b>");
  put("b.htm", "");
  const Outcome o = run({".\\"}, Stream::kDevFull, Stream::kPipe);
  EXPECT_EQ(o.exit_status, 1);
  // Names as the user wrote them.
  const std::string a = "brindlex: .\\a.htm: standard output: no space left on device\n";
  const std::string b = "brindlex: .\\b.htm: standard output: no space left on device\n";
  EXPECT_TRUE(o.err == a + b || o.err == b + a) << o.err;
}

TEST_F(Program, StreamsNotOpenAtStartNeverLeadIntoAFile) {
  put("a.htm", "<b>a</b>");
  const Outcome print = run({"a.htm"}, Stream::kNotOpen, Stream::kPipe);
  EXPECT_EQ(print.exit_status, 1);
  EXPECT_EQ(print.err, "brindlex: a.htm: standard output: bad file descriptor\n");
  EXPECT_EQ(read_file(at("a.htm")), "<b>a</b>");

  ASSERT_EQ(::chmod(at("a.htm").c_str(), 0444), 0);  // a failure, so a message is written
  const Outcome rewrite = run({"*.htm"}, Stream::kNotOpen, Stream::kNotOpen);
  EXPECT_EQ(rewrite.exit_status, 1);
  EXPECT_EQ(read_file(at("a.htm")), "<b>a</b>");
}

// ---------------------------------------------------------------------------
// A rewrite that cannot be completed leaves the file exactly as it was.

void expect_unchanged_after_failed_rewrite(const Outcome& o, const std::string& path,
                                           const std::string& original, std::string_view why) {
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_TRUE(read_file(path) == original) << "the file changed";
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_NE(o.err.find(why), std::string::npos) << o.err;
}

TEST_F(Program, FileSizeLimitLeavesTheFileIdentical) {
  const std::string doc = growing_document(200);
  ASSERT_GT(text_of(doc).size(), doc.size());
  put("grow.htm", doc);
  Launch l = in_dir({"*.htm"});
  l.file_size_limit = doc.size();
  const Outcome o = run(l);
  expect_unchanged_after_failed_rewrite(
      o, at("grow.htm"), doc, "brindlex: grow.htm: not rewritten, left as it was: file too large");
}

TEST_F(Program, FullFileSystemLeavesTheFileIdentical) {
  const std::string mount_point = at("mnt");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  const testing_support::TmpfsMount tmpfs(mount_point, "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();

  const std::string doc = growing_document(6000);  // 12 000 bytes, its text 18 000
  ASSERT_EQ(text_of(doc).size(), 18000u);
  const std::string grow = mount_point + "/grow.htm";
  write_file(grow, doc);
  // Fill every block that is left.
  const int filler = ::open((mount_point + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'f');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  while (::write(filler, "f", 1) > 0) {
  }
  ::close(filler);

  Launch l;
  l.args = {"*.htm"};
  l.cwd = mount_point;
  const Outcome o = run(l);
  expect_unchanged_after_failed_rewrite(o, grow, doc, "no space left on device");
}

// The write succeeds, then a later step fails: the original must be put back.
TEST_F(Program, FailedRewriteStepIsUndoneByteForByte) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // Its text is much shorter, so a half-done rewrite would show.
  const std::string shrink = "<p>" + std::string(5000, 'x') + "</p><!-- a long comment " +
                             std::string(20000, 'c') + " -->";
  // Its text is longer (every LF becomes CR LF): the space for it is reserved.
  const std::string grow = growing_document(6000);
  struct Case {
    std::string injection;
    std::string reason;
    const std::string& doc;
  };
  const Case cases[] = {
      {"inject=ftruncate:error=EIO:when=1", "input/output error", shrink},
      {"inject=pwrite64:error=ENOSPC:when=1", "no space left on device", shrink},
      {"inject=fallocate:error=ENOSPC:when=1", "no space left on device", grow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injection);
    const std::string& doc = c.doc;
    put("page.htm", doc);
    Launch l = in_dir({"*.htm"});
    l.wrapper = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", c.injection};
    const Outcome o = run(l);
    if (o.exit_status == 0 && read_file(at("page.htm")) != doc) {
      GTEST_SKIP() << "strace cannot inject faults here";
    }
    expect_unchanged_after_failed_rewrite(o, at("page.htm"), doc, c.reason);
    EXPECT_EQ(stat_of(at("page.htm")).st_size, static_cast<off_t>(doc.size()));
  }
}

// A signal that would end the process, arriving between writing the new
// bytes and cutting the file to length, waits until the rewrite is complete
// and then ends the process: every such signal that can be held.
TEST_F(Program, EveryTerminatingSignalWaitsUntilTheRewriteIsComplete) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string doc = "<p>" + std::string(3000, 'x') + "</p><!-- " + std::string(9000, 'c');
  const std::string text = text_of(doc);
  ASSERT_LT(text.size(), doc.size());
  const int signals[] = {SIGTERM, SIGINT,    SIGHUP,  SIGQUIT, SIGALRM, SIGUSR1,
                         SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGRTMIN};
  for (const int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    put("sig.htm", doc);
    const pid_t tracer = ::fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
      // The program stops for a moment right after its write returns.
      ::execl("/usr/bin/strace", "strace", "-qq", "-o", "/dev/null", "-e",
              "inject=pwrite64:delay_exit=300000", BRINDLEX_PROGRAM, "*.htm",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the new bytes are in the file, then signal the program.
    const std::string children =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    bool signalled = false;
    for (int i = 0; i < 5000 && !signalled; ++i) {
      ::usleep(2000);
      if (read_file(at("sig.htm")).compare(0, text.size(), text) != 0) continue;
      const pid_t program = static_cast<pid_t>(std::atoi(read_file(children).c_str()));
      if (program > 0) signalled = ::kill(program, sig) == 0;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
    ASSERT_TRUE(signalled) << "the rewrite was never seen under way";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_TRUE(read_file(at("sig.htm")) == text) << "the file was left half rewritten";
    EXPECT_NE(::access(at(".sig.htm.brindlex-journal").c_str(), F_OK), 0)
        << "the journal was left behind";
  }
}

// Two names of one file in a run: stripped once, since its text stripped
// again would lose more ("&amp;lt;" would become "<" and swallow the rest).
TEST_F(Program, FileReachedUnderTwoNamesIsRewrittenOnce) {
  const std::string doc = "<p>x &amp;lt; y</p> and the rest";
  put("a.htm", doc);
  ASSERT_EQ(::link(at("a.htm").c_str(), at("b.htm").c_str()), 0);
  const Outcome o = run({"*.htm"});
  EXPECT_EQ(o.exit_status, 0);  // the same file again is no failure
  EXPECT_EQ(read_file(at("a.htm")), text_of(doc));
  EXPECT_TRUE(o.err == "brindlex: b.htm: the same file as a.htm, not rewritten again\n" ||
              o.err == "brindlex: a.htm: the same file as b.htm, not rewritten again\n")
      << o.err;
}

// ---------------------------------------------------------------------------
// A run on every processor tells exactly what a run on one tells: the same
// status lines, messages, texts and exit status, in the same order, and
// leaves the same bytes in every file.

// "p<i>.htm". Appended, not added to a literal: GCC 12 at -O3 reports a
// false overlap (-Wrestrict) in `"p" + std::to_string(i)`.
std::string page_name(int i) {
  std::string name("p");
  name.append(std::to_string(i)).append(".htm");
  return name;
}

// A page of `size` bytes: paragraphs, entities, tags, line ends.
std::string page_of(size_t size, unsigned seed) {
  const std::string pieces[] = {"<p>word &amp; word</p>\n",
                                "<b>bold</b> and <i>it</i> ",
                                "<!-- note -->",
                                "line\r\n",
                                "<br>",
                                "&lt;tag&gt; ",
                                "<script>x()</script>",
                                "plain words and more words, and more "
                                "plain words in a sentence that runs on for a while "};
  std::string page;
  page.reserve(size + 64);
  for (unsigned i = seed; page.size() < size; i = i * 1103515245 + 12345) {
    page += pieces[(i >> 16) % std::size(pieces)];
  }
  page.resize(size);
  return page;
}

// Every entry of a directory (not below it) with its bytes, or the target
// of a link.
std::map<std::string, std::string> contents_of(const std::string& dir) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    contents[name] = entry.is_symlink()
                         ? "-> " + std::filesystem::read_symlink(entry.path()).string()
                         : read_file(entry.path());
  }
  return contents;
}

// `text` without the lines in which strace speaks of itself.
std::string without_strace_notes(const std::string& text) {
  std::string kept;
  for (size_t at = 0, end; at < text.size(); at = end) {
    end = std::min(text.find('\n', at), text.size() - 1) + 1;
    const std::string_view line(text.data() + at, end - at);
    if (!line.starts_with("/usr/bin/strace: ") && !line.starts_with("strace: ")) kept += line;
  }
  return kept;
}

class EveryProcessor : public Program {
 protected:
  void SetUp() override {
    if (testing_support::usable_processors() < 2) {
      GTEST_SKIP() << "one processor here: every run is one file after the other";
    }
  }

  // What a run saw and left.
  struct Seen {
    Outcome outcome;
    std::map<std::string, std::string> files;
  };

  // `make` fills a fresh directory; the program then runs in it with `l`
  // (its cwd set here), on one processor and on all, and both must agree.
  // Returns what the run on one processor told.
  Outcome expect_same_as_on_one_processor(const std::function<void(const std::string&)>& make,
                                          Launch l) {
    Seen seen[2];
    for (const bool one : {true, false}) {
      SCOPED_TRACE(one ? "one processor" : "every processor");
      const TempDir dir;
      make(dir.path());
      l.cwd = dir.path();
      Launch run_here = l;
      if (one) run_here.wrapper = testing_support::on_one_processor(l.wrapper);
      Seen& s = seen[one ? 0 : 1];
      s.outcome = testing_support::launch(run_here);
      EXPECT_FALSE(s.outcome.timed_out);
      s.files = contents_of(dir.path());
    }
    const Outcome& one = seen[0].outcome;
    const Outcome& all = seen[1].outcome;
    EXPECT_EQ(all.exit_status, one.exit_status);
    EXPECT_EQ(all.signal, one.signal);
    EXPECT_TRUE(all.out == one.out) << all.out.size() << " bytes against " << one.out.size();
    EXPECT_EQ(without_strace_notes(all.err), without_strace_notes(one.err));
    EXPECT_EQ(without_strace_notes(all.terminal), without_strace_notes(one.terminal));
    EXPECT_EQ(seen[1].files.size(), seen[0].files.size());
    for (const auto& [name, bytes] : seen[0].files) {
      const auto other = seen[1].files.find(name);
      if (other == seen[1].files.end()) {
        ADD_FAILURE() << name << " is missing";
      } else {
        EXPECT_TRUE(other->second == bytes) << name << " differs";
      }
    }
    return one;
  }
};

// Pages from 0 bytes to 8 MiB, so that files finish far out of their
// order, and two names of one page, and a link to another.
TEST_F(EveryProcessor, PagesOfEverySize) {
  const size_t sizes[] = {0,  8 << 20, 1, 3000,    100, 1 << 20, 65536,
                          12, 777,     0, 2 << 20, 5,   300,     40000};
  const auto make = [&](const std::string& dir) {
    for (size_t i = 0; i < 40; ++i) {
      const size_t size = i < std::size(sizes) ? sizes[i] : (i * 7919) % 5000;
      write_file(dir + "/p" + std::to_string(i) + ".htm", page_of(size, i));
    }
    ASSERT_EQ(::link((dir + "/p3.htm").c_str(), (dir + "/p3-again.htm").c_str()), 0);
    ASSERT_EQ(::symlink("p5.htm", (dir + "/to-p5.htm").c_str()), 0);
  };
  Launch l;
  l.out = Stream::kFile;
  l.err = Stream::kTerminal;  // status lines and messages, in their order
  for (const std::string& argument : {".\\"s, "*.htm"s}) {
    SCOPED_TRACE(argument);
    l.args = {argument};
    const Outcome one = expect_same_as_on_one_processor(make, l);
    EXPECT_EQ(testing_support::status_names(one.terminal).size(), 42u);
    EXPECT_EQ(one.exit_status, argument == "*.htm" ? 1 : 0);  // no rewrite through a link
  }
}

// Files that fail between pages that do not: locked by another process,
// read-only (for a rewrite), stopped by a journal, unreadable (run as
// another user, where the test may), and vanished when opened (strace,
// where installed).
TEST_F(EveryProcessor, FailuresInTheMiddle) {
  const bool as_root = ::geteuid() == 0;
  std::vector<int> holders;
  const auto make = [&](const std::string& dir) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    for (int i = 0; i < 30; ++i) {
      write_file(dir + "/p" + std::to_string(i) + ".htm", page_of(100 + 3000 * (i % 5), i));
      ASSERT_EQ(::chmod((dir + "/p" + std::to_string(i) + ".htm").c_str(), 0666), 0);
    }
    write_file(dir + "/locked.htm", "<b>locked</b>");
    const int holder = ::open((dir + "/locked.htm").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);  // a writer's hold keeps printers out too
    holders.push_back(holder);
    write_file(dir + "/ro.htm", "<b>read-only</b>");
    ASSERT_EQ(::chmod((dir + "/ro.htm").c_str(), 0444), 0);
    write_file(dir + "/journal.htm", "<b>half</b>");
    write_file(dir + "/.journal.htm.brindlex-journal", "<b>original</b>");
    write_file(dir + "/gone.htm", "<b>gone</b>");
    write_file(dir + "/unreadable.htm", "<b>unreadable</b>");
    ASSERT_EQ(::chmod((dir + "/unreadable.htm").c_str(), as_root ? 0 : 0644), 0);
  };
  Launch l;
  l.out = Stream::kFile;
  l.err = Stream::kTerminal;
  if (as_root) l.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  if (::access("/usr/bin/strace", X_OK) == 0) {
    for (const std::string word :
         {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", "gone.htm", "-P", "./gone.htm",
          "-e", "inject=openat:error=ENOENT"}) {
      l.wrapper.push_back(word);
    }
  }
  for (const std::string& argument : {".\\"s, "*.htm"s}) {
    SCOPED_TRACE(argument);
    l.args = {argument};
    const Outcome one = expect_same_as_on_one_processor(make, l);
    for (const std::string_view message :
         {"locked.htm: in use by another process", "journal.htm: an interrupted rewrite",
          as_root ? "unreadable.htm: permission denied" : "",
          l.wrapper.empty() ? "" : "gone.htm: no longer exists",
          argument == "*.htm" ? "ro.htm: read-only, not rewritten" : ""}) {
      EXPECT_NE(one.terminal.find(message), std::string::npos) << message;
    }
    for (const int holder : holders) ::close(holder);
    holders.clear();
  }
}

// Standard output or standard error written into a file the run takes:
// that file holds, at its turn, what the files before it told, and nothing
// of the files after it.
TEST_F(EveryProcessor, StandardStreamIntoAFileOfTheRun) {
  const auto make = [&](const std::string& dir) {
    for (int i = 0; i < 40; ++i) {
      write_file(dir + "/p" + std::to_string(i) + ".htm", page_of(1000 + 5000 * i, i));
      if (i % 7 == 0) {
        ASSERT_EQ(::chmod((dir + "/p" + std::to_string(i) + ".htm").c_str(), 0444), 0);
      }
    }
  };
  Launch l;
  l.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" > all.txt"};
  l.args = {".\\"};
  EXPECT_EQ(expect_same_as_on_one_processor(make, l).exit_status, 0);
  l.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" 2> messages.htm"};
  l.args = {"*.htm"};
  EXPECT_EQ(expect_same_as_on_one_processor(make, l).exit_status, 1);  // the read-only pages
}

// A print run of many small pages with nothing but files on its streams,
// so that texts finished ahead of their turn go out together: every way a
// write can fail part way, and messages between the texts on one stream,
// give what one file at a time gives. Every 17th page is stopped by its
// journal, so messages come between the texts.
TEST_F(EveryProcessor, TextsWrittenTogetherFailAsOneAtATime) {
  const auto make = [&](const std::string& dir) {
    for (int i = 0; i < 400; ++i) {
      const std::string name = page_name(i);
      write_file(dir + "/" + name, page_of(20 + 37 * (i % 11), i));
      if (i % 17 == 5) write_file(dir + "/." + name + ".brindlex-journal", "<b>original</b>");
    }
  };
  struct Case {
    const char* what;
    Stream out;
    rlim_t file_size_limit;
    const char* shell;  // the streams set by a shell instead, or null
  };
  const Case cases[] = {
      {"a full device", Stream::kDevFull, RLIM_INFINITY, nullptr},
      {"a closed pipe", Stream::kClosedPipe, RLIM_INFINITY, nullptr},
      {"the file-size limit part way", Stream::kFile, 40000, nullptr},
      {"both streams into one file of the run", Stream::kPipe, RLIM_INFINITY,
       "exec \"$0\" \"$@\" > both.htm 2>&1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Launch l;
    l.args = {".\\"};
    l.out = c.out;
    l.err = Stream::kPipe;
    l.file_size_limit = c.file_size_limit;
    if (c.shell != nullptr) l.wrapper = {"sh", "-c", c.shell};
    const Outcome one = expect_same_as_on_one_processor(make, l);
    EXPECT_EQ(one.exit_status, 1);  // the pages stopped by their journals, at least
  }
}

// Standard error into a file that a print run takes, where the files just
// before it are told long after the workers could read it: a large page
// holds up the turns, and the pages behind it fail, each with a message.
// The file's text is what the files before it told, as on one processor.
TEST_F(EveryProcessor, StandardErrorIntoAPrintedFileHoldsWhatCameBefore) {
  constexpr int kPages = 200;
  const auto name = [](int i) { return page_name(i); };
  std::vector<std::string> order;  // the names as a fresh directory lists them
  {
    const TempDir probe;
    for (int i = 0; i < kPages; ++i) write_file(probe / name(i), "");
    for (const auto& entry : std::filesystem::directory_iterator(probe.path())) {
      order.push_back(entry.path().filename());
    }
  }
  ASSERT_EQ(order.size(), size_t{kPages});
  const std::string& large = order[60];
  const std::string& target = order[100];
  const auto make = [&](const std::string& dir) {
    for (int i = 0; i < kPages; ++i) write_file(dir + "/" + name(i), page_of(50, i));
    write_file(dir + "/" + large, page_of(size_t{8} << 20, 1));
    for (size_t at = 61; at < 100; at += 2) {
      write_file(dir + "/." + order[at] + ".brindlex-journal", "<b>original</b>");
    }
  };
  Launch l;
  l.args = {".\\"};
  l.out = Stream::kFile;
  l.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" 2> " + target};
  const Outcome one = expect_same_as_on_one_processor(make, l);
  EXPECT_EQ(one.exit_status, 1);
  EXPECT_NE(one.out.find("brindlex: .\\" + order[99] + ": an interrupted rewrite"),
            std::string::npos)
      << "the messages before it are in its text";
}

// No thread for a run of one file, or on one processor; threads for
// several files on several processors.
TEST_F(EveryProcessor, ThreadsOnlyForSeveralFilesOnSeveralProcessors) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  put("a.htm", "<b>a</b>");
  put("b.htm", "<b>b</b>");
  put("c.txt", "<b>c</b>");
  const TempDir scratch;
  const std::string log = scratch / "strace.log";
  const auto threads_started = [&](std::vector<std::string> wrapper, const std::string& argument) {
    Launch l = in_dir({argument});
    l.wrapper = std::move(wrapper);
    const Outcome o = run(l);
    EXPECT_EQ(o.exit_status, 0);
    const std::string calls = read_file(log);
    size_t count = 0;
    for (size_t at = 0; (at = calls.find("clone", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  const std::vector<std::string> strace = {"/usr/bin/strace",   "-f", "-qq", "-o", log, "-e",
                                           "trace=clone,clone3"};
  EXPECT_GT(threads_started(strace, "*.htm"), 0u);
  EXPECT_GT(threads_started(strace, ".\\"), 0u);
  EXPECT_EQ(threads_started(strace, "c.*"), 0u);
  EXPECT_EQ(threads_started(strace, "a.htm"), 0u);
  EXPECT_EQ(threads_started(testing_support::on_one_processor(strace), "*.htm"), 0u);
}

}  // namespace
}  // namespace brindlex
