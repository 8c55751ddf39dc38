// SPDX-License-Identifier: MIT
// The built program under faults: system calls that fail or are interrupted
// (injected with strace on the Nth call touching one file), a full file
// system, the file-size limit, a lock held elsewhere, files swapped for a
// FIFO, a directory or a symbolic link between the search and the open,
// files that grow or shrink while they are read, and signals in the middle
// of a large rewrite.
//
// Each case checks the exit status, the one message, and the point of it
// all: every matched file afterwards holds either its old bytes or its new
// bytes (its text, computed by the naive model), with the same inode, and
// nothing else under the test's directory tree is created or changed.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "program_harness.h"
#include "tests/strip/naive_model.h"

namespace brindlex {
namespace {

using namespace std::literals;
using testing_support::Launch;
using testing_support::on_one_processor;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::Stream;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kSetarch = "/usr/bin/setarch";
// How long an injected delay holds the program, for the test to act meanwhile.
constexpr auto kDelayMicroseconds = "700000";
constexpr auto kSwapDeadline = std::chrono::seconds(20);

std::string text_of(std::string_view document) { return model::strip_markup(Text(document)).str(); }

// A document whose text is much shorter: a long comment.
std::string shrinking_document(size_t size) {
  std::string doc = "<p>kept text</p><!-- ";
  doc.resize(size - 4, 'c');
  return doc + " -->";
}

// A document whose text is half as long again: every lone LF becomes CR LF.
std::string growing_document(size_t lines) {
  std::string doc;
  for (size_t i = 0; i < lines; ++i) doc += "a\n";
  return doc;
}

// Writes at `path` a document whose text is shorter but runs through a
// hole: a paragraph, a hole of two 4096-byte blocks, then
// shrinking_document(40000). Writing that text fills the hole.
void write_with_hole(const std::string& path) {
  constexpr off_t kHoleEnd = 3 * 4096;
  write_file(path, "<p>kept</p>");
  const std::string tail = shrinking_document(40000);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), kHoleEnd), static_cast<ssize_t>(tail.size()));
  ::close(fd);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  ASSERT_LT(info.st_blocks * 512, info.st_size) << "the file system filled the hole";
  ASSERT_LT(text_of(read_file(path)).size(), static_cast<size_t>(kHoleEnd + 2 * 4096));
  ASSERT_GT(text_of(read_file(path)).size(), static_cast<size_t>(kHoleEnd));
}

// strace's expressions that trace `call` and hold its `when`-th return for
// the injected delay, for the test to act meanwhile.
std::vector<std::string> delayed(const std::string& call, int when) {
  return {"trace=" + call,
          "inject=" + call + ":delay_exit=" + kDelayMicroseconds + ":when=" + std::to_string(when)};
}

// Appends a little markup to the file at `path`, as a writer beside the
// program would.
void append_more(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "<b>more</b>", 11), 11);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// The directory tree before and after a run.

struct Node {
  mode_t mode = 0;  // type and permission bits
  ino_t inode = 0;
  off_t size = 0;
  std::string bytes;  // a regular file's content, a link's target
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;  // by path relative to the root

void walk(const std::string& root, const std::string& relative, Tree& tree) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  DIR* stream = ::opendir(dir.c_str());
  ASSERT_NE(stream, nullptr) << dir;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    const std::string full = root + "/" + path;
    struct stat info {};
    ASSERT_EQ(::lstat(full.c_str(), &info), 0) << full;
    Node node{info.st_mode, info.st_ino, info.st_size, {}};
    if (S_ISREG(info.st_mode)) {
      node.bytes = read_file(full);
    } else if (S_ISLNK(info.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      ASSERT_GE(n, 0);
      node.bytes.assign(target, static_cast<size_t>(n));
    }
    tree[path] = node;
    if (S_ISDIR(info.st_mode)) walk(root, path, tree);
  }
  ::closedir(stream);
}

Tree snapshot(const std::string& root) {
  Tree tree;
  walk(root, "", tree);
  return tree;
}

// What a matched file may hold afterwards. A journal beside it is allowed
// only where a case says so, and must then hold the file's old bytes.
enum class After {
  kOld,
  kNew,
  kOldOrNew,
  kAnything,
  kJournaled,          // its journal holds its old bytes; the file anything
  kOldNewOrJournaled,  // its old or new bytes, or else its journal holds the old
};

// Where a rewrite saves the original of the file at `path`.
std::string journal_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, start) + "." + path.substr(start) + ".brindlex-journal";
}

std::string describe(const std::string& bytes, const std::string& old_bytes,
                     const std::string& new_bytes) {
  if (bytes == old_bytes) return "its old bytes";
  if (bytes == new_bytes) return "its new bytes";
  return "other bytes (" + std::to_string(bytes.size()) + " of them)";
}

// Every entry of `after` is as in `before`, except the matched files named in
// `matched`, which keep their inode and mode and hold what they may.
void expect_only_matched_changed(const Tree& before, const Tree& after,
                                 const std::map<std::string, After>& matched) {
  std::set<std::string> paths;
  for (const auto& [path, node] : before) paths.insert(path);
  for (const auto& [path, node] : after) paths.insert(path);
  std::set<std::string> journals;  // checked with their files
  for (const auto& [path, rule] : matched) {
    if (rule == After::kJournaled || rule == After::kOldNewOrJournaled) {
      journals.insert(journal_of(path));
      journals.insert(journal_of(path) + "-partial");
    }
  }
  for (const std::string& path : paths) {
    const auto was = before.find(path);
    const auto is = after.find(path);
    if (was == before.end() && journals.contains(path)) continue;
    if (was == before.end()) {
      ADD_FAILURE() << path << " was created";
      continue;
    }
    if (is == after.end()) {
      ADD_FAILURE() << path << " was removed";
      continue;
    }
    const Node& old_node = was->second;
    const Node& new_node = is->second;
    const auto rule = matched.find(path);
    if (rule == matched.end()) {
      EXPECT_TRUE(old_node == new_node) << path << " changed";
      continue;
    }
    EXPECT_EQ(new_node.inode, old_node.inode) << path << " is another file now";
    EXPECT_EQ(new_node.mode, old_node.mode) << path;
    const std::string new_bytes = text_of(old_node.bytes);
    const std::string held = describe(new_node.bytes, old_node.bytes, new_bytes);
    switch (rule->second) {
      case After::kOld:
        EXPECT_TRUE(new_node.bytes == old_node.bytes) << path << " holds " << held;
        break;
      case After::kNew:
        EXPECT_TRUE(new_node.bytes == new_bytes) << path << " holds " << held;
        break;
      case After::kOldOrNew:
        EXPECT_TRUE(new_node.bytes == old_node.bytes || new_node.bytes == new_bytes)
            << path << " holds " << held;
        break;
      case After::kAnything:
        break;
      case After::kJournaled:
      case After::kOldNewOrJournaled: {
        // A journal cut short while it was written, before it had its name:
        // the file was never touched.
        if (after.contains(journal_of(path) + "-partial")) {
          EXPECT_TRUE(new_node.bytes == old_node.bytes)
              << path << " holds " << held << " beside a partial journal";
        }
        const auto journal = after.find(journal_of(path));
        if (journal != after.end()) {
          EXPECT_TRUE(journal->second.bytes == old_node.bytes)
              << path << ": its journal holds "
              << describe(journal->second.bytes, old_node.bytes, new_bytes);
        } else if (rule->second == After::kJournaled) {
          ADD_FAILURE() << path << " has no journal";
        } else {
          EXPECT_TRUE(new_node.bytes == old_node.bytes || new_node.bytes == new_bytes)
              << path << " holds " << held << " and has no journal";
        }
        break;
      }
    }
  }
}

// Standard error without strace's own notes.
std::string messages(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + at, end - at);
    if (!line.starts_with("strace: ") && !line.starts_with(std::string(kStrace) + ": ")) {
      out += line;
    }
    at = end;
  }
  return out;
}

bool have_strace() { return ::access(kStrace, X_OK) == 0; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// One system call of an strace log: its name, its number among the log's
// calls of that name from 1 (what strace's inject=NAME:when=N counts), and
// its whole line.
struct TracedCall {
  std::string name;
  int number;
  std::string line;
};

// The calls of an strace log, in order; lines that are no call (a signal,
// the exit) are left out.
std::vector<TracedCall> traced_calls(const std::string& log) {
  std::vector<TracedCall> calls;
  std::map<std::string, int> counted;
  for (std::string& line : lines_of(log)) {
    const size_t paren = line.find('(');
    if (paren == std::string::npos) continue;
    std::string name = line.substr(0, paren);
    const int number = ++counted[name];
    calls.push_back({std::move(name), number, std::move(line)});
  }
  return calls;
}

// What replaces a matched file behind the program's back, and the reason the
// program must then give for it.
struct Swap {
  const char* what;
  std::function<void(const std::string&)> swap;
  std::string reason;
};

// ---------------------------------------------------------------------------
// The fixture: a working directory with two matched files, and around it
// files that must never change: an unmatched file, a hidden one, one in a
// subdirectory, and a directory beside the working one.

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { make_tree(); }

  // Back to the files SetUp made, for the next case of a table.
  void reset() {
    std::filesystem::remove_all(work());
    std::filesystem::remove_all(outside());
    std::filesystem::remove(root_ / "strace.log");
    make_tree();
  }

  void make_tree() {
    ASSERT_EQ(::mkdir(work().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((work() + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside().c_str(), 0755), 0);
    put("a.htm", shrinking_document(30000));
    put("b.htm", growing_document(300));
    put("keep.txt", "<b>not matched</b>");
    put(".hidden.htm", "<b>hidden</b>");
    put("sub/c.htm", "<b>in a subdirectory</b>");
    write_file(outside() + "/target.htm", "<b>outside</b> the working directory");
  }

  std::string work() const { return root_ / "work"; }
  std::string outside() const { return root_ / "outside"; }
  std::string at(std::string_view name) const { return work() + "/" + std::string(name); }
  void put(std::string_view name, std::string_view bytes) { write_file(at(name), bytes); }
  Tree tree() const { return snapshot(root_.path()); }

  // Starts the program on "big.*" in the working directory, its output
  // discarded, and returns at once: for signals sent while it runs. With
  // `own_group` it runs in a process group of its own, with its parent in
  // another group of the session: the system discards a stop sent into an
  // orphaned one. Returns the child's pid, or -1 when it cannot fork.
  pid_t start_on_big(bool own_group) const {
    const std::string dir = work();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);  // dup2 copies are inherited
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if ((own_group && ::setpgid(0, 0) != 0) || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl(BRINDLEX_PROGRAM, BRINDLEX_PROGRAM, "big.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  Launch in_work(std::vector<std::string> args) const {
    Launch l;
    l.args = std::move(args);
    l.cwd = work();
    return l;
  }

  // The program under strace, its calls on `paths` (relative to the working
  // directory) traced into `log`, with each of `expressions` ("inject=...",
  // "trace=...") applied to them. The address layout is fixed: a sanitizer's
  // runtime reads its own memory map at start-up in as many calls as the
  // map's length needs, which varies with a random layout, and a case that
  // counts the run's calls from its start must find the same calls each time.
  static std::vector<std::string> strace(const std::vector<std::string>& paths,
                                         const std::vector<std::string>& expressions,
                                         const std::string& log = "/dev/null") {
    std::vector<std::string> words = {kSetarch, "-R", kStrace, "-qq", "-o", log};
    for (const std::string& path : paths) {
      words.push_back("-P");
      words.push_back(path);
    }
    for (const std::string& expression : expressions) {
      words.push_back("-e");
      words.push_back(expression);
    }
    return words;
  }

  // The same, following every thread of the program: for cases whose
  // calls all touch one file, which one thread makes in the order of a run
  // of one file after the other, however many files are in flight.
  static std::vector<std::string> strace_threads(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& expressions) {
    std::vector<std::string> words = strace(paths, expressions);
    words.insert(std::find(words.begin(), words.end(), kStrace) + 1, "-f");
    return words;
  }

  void expect_swap_refused(const Swap& c);

  TempDir root_;
};

// One injected failure on one matched file (a.htm unless a case names
// another) in a wildcard run; every other matched file is rewritten.
struct Injection {
  std::string fault;    // strace's inject= expression
  int exit_status;      // expected
  std::string message;  // the whole of standard error, or empty for none
  After after;          // what the file then holds
  std::string file = "a.htm";
};

TEST_F(Faults, FailingCallOnOneFileLeavesItWholeAndTheRunGoesOn) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string not_rewritten = "brindlex: a.htm: not rewritten, left as it was: ";
  const std::string b_not_rewritten = "brindlex: b.htm: not rewritten, left as it was: ";
  const Injection cases[] = {
      // Opening: the read-write open fails, the read-only one then works.
      // The system's own reason, not "read-only": that is the owner's write bit.
      {"openat:error=EACCES:when=1", 1, not_rewritten + "permission denied\n", After::kOld},
      {"openat:error=ETXTBSY:when=1", 1, not_rewritten + "text file busy\n", After::kOld},
      {"openat:error=EACCES", 1, "brindlex: a.htm: permission denied\n", After::kOld},
      {"openat:error=ENOENT", 1, "brindlex: a.htm: no longer exists\n", After::kOld},
      {"openat:error=EMFILE", 1, "brindlex: a.htm: too many open files\n", After::kOld},
      {"newfstatat:error=EIO", 1, "brindlex: a.htm: input/output error\n", After::kOld},
      {"flock:error=EAGAIN", 1, "brindlex: a.htm: in use by another process\n", After::kOld},
      {"flock:error=ENOLCK", 1, "brindlex: a.htm: no locks available\n", After::kOld},
      // Reading.
      {"read:error=EIO:when=1", 1, "brindlex: a.htm: input/output error\n", After::kOld},
      {"read:error=EINTR:when=1", 0, "", After::kNew},
      // The second and last read of a file over one read chunk, the one
      // that also finds the end.
      {"read:error=EIO:when=2", 1, "brindlex: big.htm: input/output error\n", After::kOld,
       "big.htm"},
      {"read:error=EINTR:when=2", 0, "", After::kNew, "big.htm"},
      // Reserving space, for b.htm's longer text, and for a shorter text
      // that fills a hole; writing, cutting to length: undone byte for byte.
      {"fallocate:error=ENOSPC", 1, b_not_rewritten + "no space left on device\n", After::kOld,
       "b.htm"},
      {"fallocate:error=EDQUOT", 1, b_not_rewritten + "disk quota exceeded\n", After::kOld,
       "b.htm"},
      {"fallocate:error=EOPNOTSUPP", 0, "", After::kNew, "b.htm"},  // nothing to reserve with
      {"fallocate:error=EINTR:when=1", 0, "", After::kNew, "b.htm"},
      {"fallocate:error=ENOSPC", 1,
       "brindlex: hole.htm: not rewritten, left as it was: no space left on device\n", After::kOld,
       "hole.htm"},
      {"pwrite64:error=ENOSPC:when=1", 1, not_rewritten + "no space left on device\n", After::kOld},
      {"pwrite64:error=EIO:when=1", 1, not_rewritten + "input/output error\n", After::kOld},
      {"pwrite64:error=EFBIG:when=1", 1, not_rewritten + "file too large\n", After::kOld},
      {"pwrite64:error=EINTR:when=1", 0, "", After::kNew},
      {"ftruncate:error=EIO:when=1", 1, not_rewritten + "input/output error\n", After::kOld},
      {"ftruncate:error=EINTR:when=1", 0, "", After::kNew},
  };
  const std::string large = growing_document(600000);  // 1.2 MB: two reads
  for (const Injection& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.fault);
    reset();
    std::map<std::string, After> matched = {{"work/a.htm", After::kNew},
                                            {"work/b.htm", After::kNew}};
    if (c.file == "big.htm") put(c.file, large);
    if (c.file == "hole.htm") write_with_hole(at(c.file));
    matched["work/" + c.file] = c.after;
    const Tree before = tree();
    Launch l = in_work({"*.htm"});
    l.wrapper = strace_threads({c.file}, {"inject=" + c.fault});
    const Outcome o = testing_support::launch(l);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.exit_status, c.exit_status);
    EXPECT_EQ(messages(o.err), c.message);
    EXPECT_EQ(o.out, "");
    expect_only_matched_changed(before, tree(), matched);
  }
}

// A failure after the new bytes are complete must not be reported as if the
// file had been left as it was; one while putting the old bytes back must be
// reported as such.
TEST_F(Faults, MessagesTellWhatTheFileHolds) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    std::vector<std::string> faults;
    After a_after;
    std::string says;        // the message holds this
    std::string never_says;  // and not this
  };
  const Case cases[] = {
      // The cut to the new length fails; putting back the old bytes works.
      {{"inject=ftruncate:error=EIO:when=1"}, After::kOld, "left as it was", ""},
      // The cut fails, and so does writing back the old bytes: the journal
      // keeps them.
      {{"inject=ftruncate:error=EIO:when=1", "inject=pwrite64:error=EIO:when=2"},
       After::kJournaled,
       "could not be put back (input/output error); it is kept in .a.htm.brindlex-journal",
       "left as it was"},
      // Closing fails after the file holds its new bytes.
      {{"inject=close:error=EIO:when=1"},
       After::kNew,
       "rewritten, but closing it failed: input/output error",
       "left as it was"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.faults));
    reset();
    const Tree before = tree();
    Launch l = in_work({"*.htm"});
    l.wrapper = strace_threads({"a.htm"}, c.faults);
    const Outcome o = testing_support::launch(l);
    const std::string err = messages(o.err);
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("brindlex: a.htm: ")) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    if (!c.never_says.empty()) {
      EXPECT_EQ(err.find(c.never_says), std::string::npos) << err;
    }
    expect_only_matched_changed(before, tree(),
                                {{"work/a.htm", c.a_after}, {"work/b.htm", After::kNew}});
  }
}

// A file whose rewrite was torn (the original could not be put back) is the
// run's all the same: reached again under a second name, it is neither
// stripped again from its torn bytes nor journaled anew, and the first
// name's journal keeps the original. One whose rewrite was undone is the
// run's no more: the second name rewrites it. The faults go to whichever
// name the directory lists first, the name the run reaches first.
TEST_F(Faults, FileRewrittenInPartIsNotRewrittenAgainUnderAnotherName) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    std::vector<std::string> faults;  // on the first name
    bool torn;                        // else the original was put back
  };
  const Case cases[] = {
      {{"inject=ftruncate:error=EIO:when=1", "inject=pwrite64:error=EIO:when=2"}, true},
      {{"inject=ftruncate:error=EIO:when=1"}, false},
  };
  const std::string link = "a-link.htm";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.faults));
    reset();
    ASSERT_EQ(::link(at("a.htm").c_str(), at(link).c_str()), 0);
    std::string first;
    std::string second;
    DIR* stream = ::opendir(work().c_str());
    ASSERT_NE(stream, nullptr);
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "a.htm" && name != link) continue;
      (first.empty() ? first : second) = name;
    }
    ::closedir(stream);
    ASSERT_FALSE(second.empty());
    const Tree before = tree();
    const std::string original = before.at("work/a.htm").bytes;
    const std::string text = text_of(original);
    ASSERT_LT(text.size(), original.size());
    // The text written over the start, then the cut and the bytes put back
    // failed.
    const std::string torn = text + original.substr(text.size());

    Launch l = in_work({"*.htm"});
    l.wrapper = strace_threads({first}, c.faults);
    const Outcome o = testing_support::launch(l);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.out, "");
    const std::string err = messages(o.err);
    EXPECT_TRUE(err.starts_with("brindlex: " + first + ": ")) << err;
    const Tree after = tree();
    EXPECT_EQ(after.at("work/" + second).inode, after.at("work/" + first).inode);
    if (c.torn) {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
      EXPECT_NE(err.find("could not be put back (input/output error); it is kept in ." + first +
                         ".brindlex-journal\n"),
                std::string::npos)
          << err;
      EXPECT_TRUE(err.ends_with("\nbrindlex: " + second + ": the same file as " + first +
                                ", not rewritten again\n"))
          << err;
      EXPECT_TRUE(after.at("work/" + first).bytes == torn) << "not the torn bytes";
      // Only the first name's journal, holding the original.
      expect_only_matched_changed(before, after,
                                  {{"work/" + first, After::kJournaled},
                                   {"work/" + second, After::kAnything},
                                   {"work/b.htm", After::kNew}});
    } else {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find("left as it was"), std::string::npos) << err;
      // No journal left: the second name's rewrite removed its own.
      expect_only_matched_changed(before, after,
                                  {{"work/" + first, After::kNew},
                                   {"work/" + second, After::kNew},
                                   {"work/b.htm", After::kNew}});
    }
  }
}

// A journal is linked in by its descriptor alone. Where the system refuses
// that (with ENOENT, as kernels that allow it only to the privileged do),
// /proc/self/fd/N names it instead, for that file and, without asking
// again, for every later one; where that fails too, the file is left as it
// was and the run goes on. On one processor, so that the first file's two
// tries come before the second file's.
TEST_F(Faults, JournalIsLinkedByItsDescriptorElseThroughProc) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* fault;
    int exit_status;
    bool first_rewritten;
  };
  const Case cases[] = {
      {"inject=linkat:error=ENOENT:when=1", 0, true},
      {"inject=linkat:error=ENOENT:when=1..2", 1, false},
  };
  const std::string log = root_ / "strace.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    reset();
    const Tree before = tree();
    Launch l = in_work({"*.htm"});
    l.wrapper = on_one_processor(strace({}, {"trace=linkat", c.fault}, log));
    const Outcome o = testing_support::launch(l);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.exit_status, c.exit_status);
    const std::vector<TracedCall> links = traced_calls(read_file(log));
    ASSERT_EQ(links.size(), 3u) << read_file(log);
    EXPECT_NE(links[0].line.find("AT_EMPTY_PATH"), std::string::npos) << links[0].line;
    for (const size_t i : {1u, 2u}) {
      EXPECT_NE(links[i].line.find("\"/proc/self/fd/"), std::string::npos) << links[i].line;
    }
    const std::string first =
        links[0].line.find(".a.htm.") != std::string::npos ? "a.htm" : "b.htm";
    const std::string second = first == "a.htm" ? "b.htm" : "a.htm";
    EXPECT_NE(links[2].line.find("." + second + "."), std::string::npos) << links[2].line;
    EXPECT_EQ(messages(o.err), c.first_rewritten
                                   ? ""
                                   : "brindlex: " + first +
                                         ": not rewritten, left as it was: the original could not "
                                         "be saved in ." +
                                         first + ".brindlex-journal: no such file or directory\n");
    Tree after = tree();
    after.erase("strace.log");
    expect_only_matched_changed(before, after,
                                {{"work/" + first, c.first_rewritten ? After::kNew : After::kOld},
                                 {"work/" + second, After::kNew}});
  }
}

// Standard output that fails or is interrupted in a run that prints.
TEST_F(Faults, StandardOutputFaultsChangeNoFile) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string text = text_of(read_file(at("a.htm")));
  struct Case {
    std::vector<std::string> wrapper;
    Stream out;
    int exit_status;
    std::string out_bytes;
    std::string message;
  };
  // The program's first writev is its text and CR LF on standard output;
  // what a partial write leaves is written after it (a faked count stands
  // for bytes taken, so they are missing from the output), and a failed
  // text still gets its line end, with the write the line end alone takes.
  const std::string first = "inject=writev:retval=1:when=1";
  const std::string all_but_lf =
      "inject=writev:retval=" + std::to_string(text.size() + 1) + ":when=1";
  const Case cases[] = {
      {strace({}, {"inject=writev:error=EIO:when=1"}), Stream::kPipe, 1, "\r\n",
       "brindlex: a.htm: standard output: input/output error\n"},
      {strace({}, {"inject=writev:error=EINTR:when=1"}), Stream::kPipe, 0, text + "\r\n", ""},
      {strace({}, {first}), Stream::kPipe, 0, text.substr(1) + "\r\n", ""},
      {strace({}, {all_but_lf}), Stream::kPipe, 0, "\n", ""},
      {strace({}, {all_but_lf, "inject=write:error=EIO:when=1"}), Stream::kPipe, 1, "",
       "brindlex: a.htm: standard output: input/output error\n"},
      {{}, Stream::kDevFull, 1, "", "brindlex: a.htm: standard output: no space left on device\n"},
      {{}, Stream::kClosedPipe, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.wrapper) + " out " +
                 std::to_string(static_cast<int>(c.out)));
    const Tree before = tree();
    Launch l = in_work({"a.htm"});
    l.wrapper = c.wrapper;
    l.out = c.out;
    const Outcome o = testing_support::launch(l);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.exit_status, c.exit_status);
    if (c.out == Stream::kPipe) {
      EXPECT_TRUE(o.out == c.out_bytes) << model::escaped(o.out);
    }
    EXPECT_EQ(messages(o.err), c.message);
    expect_only_matched_changed(before, tree(), {});
  }
}

TEST_F(Faults, LockHeldByAnotherProcess) {
  const int holder = ::open(at("a.htm").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const Tree before = tree();
  const Outcome o = testing_support::launch(in_work({"*.htm"}));
  ::close(holder);
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.err, "brindlex: a.htm: in use by another process\n");
  expect_only_matched_changed(before, tree(),
                              {{"work/a.htm", After::kOld}, {"work/b.htm", After::kNew}});
}

// The file-size limit, and a file system with little space left. Room for
// the journal but not for the longer text, or for a shorter text that fills
// a hole: the text fails and the file stays as it was. No room for the
// journal: nothing is changed at all.
TEST_F(Faults, SizeLimitAndFullFileSystemLeaveTheFileAsItWas) {
  const std::string b = growing_document(6000);  // 12 000 bytes, its text 18 000
  ASSERT_GT(text_of(b).size(), b.size());
  const std::string no_text = "brindlex: b.htm: not rewritten, left as it was: ";
  const std::string no_journal =
      no_text + "the original could not be saved in .b.htm.brindlex-journal: ";
  {
    SCOPED_TRACE("ulimit -f");
    put("b.htm", b);
    const Tree before = tree();
    Launch l = in_work({"*.htm"});
    l.file_size_limit = 12000 + 4000;  // a.htm shrinks, and its 30 000 bytes are not journaled
    const Outcome o = testing_support::launch(l);
    EXPECT_EQ(o.signal, 0) << "killed by SIGXFSZ";
    EXPECT_EQ(o.exit_status, 1);
    const std::string a_message =
        "brindlex: a.htm: not rewritten, left as it was: the original could not be saved in "
        ".a.htm.brindlex-journal: file too large\n";
    const std::string b_message = no_text + "file too large\n";
    EXPECT_TRUE(o.err == a_message + b_message || o.err == b_message + a_message) << o.err;
    expect_only_matched_changed(before, tree(),
                                {{"work/a.htm", After::kOld}, {"work/b.htm", After::kOld}});
  }
  const std::string mount_point = at("sub");
  const testing_support::TmpfsMount tmpfs(mount_point, "128k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  write_file(mount_point + "/b.htm", b);
  write_with_hole(mount_point + "/hole.htm");  // 52 288 bytes, 11 blocks of 4096 held
  // A filler that takes all the space, then gives back `free` bytes.
  const std::string filler_path = mount_point + "/filler";
  const int filler = ::open(filler_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'f');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);
  const auto full = static_cast<off_t>(std::filesystem::file_size(filler_path));
  struct Case {
    const char* what;
    std::string file;  // the one matched
    off_t free;
    std::string message;
  };
  const Case cases[] = {
      // In this order: the filler only ever shrinks.
      {"no room for the journal", "b.htm", 1 * 4096, no_journal + "no space left on device\n"},
      {"room for the journal only", "b.htm", 4 * 4096, no_text + "no space left on device\n"},
      // Its journal takes 13 blocks, its text 2 more where the hole was.
      {"room for the journal and one block", "hole.htm", 14 * 4096,
       "brindlex: hole.htm: not rewritten, left as it was: no space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::truncate(filler_path.c_str(), full - c.free), 0);
    const Tree before = snapshot(mount_point);
    Launch l;
    l.args = {c.file.substr(0, c.file.find('.')) + ".*"};
    l.cwd = mount_point;
    const Outcome o = testing_support::launch(l);
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.err, c.message);
    expect_only_matched_changed(before, snapshot(mount_point), {{c.file, After::kOld}});
  }
}

// ---------------------------------------------------------------------------
// Changes made by another process while the program runs: the program is
// held by an injected delay on a call touching one file, and the test acts
// while it waits.

// Runs `act` with the name of the file whose call was delayed, once strace's
// log shows the delay, on its own thread while `l` runs.
Outcome launch_and_act_during_delay(const Launch& l, const std::string& log,
                                    const std::function<void(const std::string&)>& act,
                                    bool& acted) {
  std::atomic<bool> done{false};
  acted = false;
  std::thread actor([&] {
    const auto deadline = std::chrono::steady_clock::now() + kSwapDeadline;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::string text;
      if (::access(log.c_str(), R_OK) == 0) text = read_file(log);
      const size_t delayed = text.find("(DELAYED)");
      if (delayed != std::string::npos) {
        const size_t open_quote = text.rfind('"', text.rfind('"', delayed) - 1);
        const size_t close_quote = text.find('"', open_quote + 1);
        act(text.substr(open_quote + 1, close_quote - open_quote - 1));
        acted = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const Outcome o = testing_support::launch(l);
  done = true;
  actor.join();
  return o;
}

// Between the search and the open, the second file of a wildcard run is
// replaced (Swap): the run is held right after the search has looked at
// that file's entry, until the swap is done. The swapped file must fail
// with its reason, and the other file alone be rewritten. On one
// processor, so that the run's calls come in the order of a first run
// traced to find that look: the last one at either name before the open of
// the file opened second.
void Faults::expect_swap_refused(const Swap& c) {
  SCOPED_TRACE(c.what);
  reset();
  const std::string log = root_ / "strace.log";
  Launch l = in_work({"*.htm"});
  l.wrapper = on_one_processor(strace({}, {"trace=newfstatat,openat"}, log));
  ASSERT_EQ(testing_support::launch(l).exit_status, 0);
  const std::vector<TracedCall> calls = traced_calls(read_file(log));
  std::string second;  // the file opened second, and its search's last look
  int look = 0;
  std::map<std::string, int> looks;
  for (const TracedCall& call : calls) {
    for (const std::string file : {"a.htm", "b.htm"}) {
      if (call.line.find("\"" + file + "\"") == std::string::npos) continue;
      if (call.name == "newfstatat") looks[file] = call.number;
      if (call.name == "openat" && !looks.empty()) {
        second = file;
        look = looks[file];
      }
    }
  }
  reset();
  // A search that looks at no entry has found nothing out by the first
  // open: the run is held there, and the file not yet opened is swapped.
  l.wrapper = on_one_processor(look != 0 ? strace({}, delayed("newfstatat", look), log)
                                         : strace({"a.htm", "b.htm"}, delayed("openat", 1), log));
  Tree before;
  std::string swapped;
  bool acted = false;
  const Outcome o = launch_and_act_during_delay(
      l, log,
      [&](const std::string& held) {
        swapped = look != 0 ? second : held == "a.htm" ? "b.htm" : "a.htm";
        before = tree();  // the tree the program must leave alone from here on
        before.erase("strace.log");
        c.swap(at(swapped));
        const Tree swapped_tree = tree();
        const std::string key = "work/" + swapped;
        if (const auto now = swapped_tree.find(key); now != swapped_tree.end()) {
          before[key] = now->second;
        } else {
          before.erase(key);  // deleted
        }
        for (const auto& [path, node] : swapped_tree) {
          if (path.starts_with(key + "/")) before[path] = node;
        }
      },
      acted);
  ASSERT_TRUE(acted) << "the program never looked at the entry";
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(messages(o.err), "brindlex: " + swapped + ": " + c.reason + "\n");
  Tree after = tree();
  after.erase("strace.log");
  const std::string kept = swapped == "a.htm" ? "work/b.htm" : "work/a.htm";
  expect_only_matched_changed(before, after, {{kept, After::kNew}});
}

TEST_F(Faults, FileSwappedBetweenSearchAndOpen) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const Swap cases[] = {
      {"fifo",
       [](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       },
       "not a regular file"},
      {"directory",
       [](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
       },
       "not a regular file"},
      {"dangling link",
       [](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink("../outside/missing.htm", path.c_str()), 0);
       },
       "changed since the search, not processed"},
      // Deleted: reported, and never made again by the open.
      {"deleted", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       "no longer exists"},
      // Another regular file renamed over the name: not the file the search
      // found, whatever the listing said of the entry's type.
      {"regular file renamed over it",
       [](const std::string& path) {
         write_file(path + ".new", "<b>another file</b>");
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       "changed since the search, not processed"},
  };
  for (const Swap& c : cases) expect_swap_refused(c);
}

// Printing a name that is deleted after the search found it: a failure, not
// an empty document, and the file is not made again.
TEST_F(Faults, FileDeletedAfterTheSearchIsReportedWhenPrinted) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string log = root_ / "strace.log";
  Launch l = in_work({"a.htm"});
  // The run's own search (after the usage check's) is held once it has
  // looked at the name, while the test deletes it.
  l.wrapper = strace({"a.htm"}, delayed("newfstatat", 2), log);
  bool acted = false;
  const Outcome o = launch_and_act_during_delay(
      l, log, [&](const std::string&) { ASSERT_EQ(::unlink(at("a.htm").c_str()), 0); }, acted);
  ASSERT_TRUE(acted) << "the search never looked at the name";
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(messages(o.err), "brindlex: a.htm: no longer exists\n");
  EXPECT_EQ(o.out, "\r\n");  // one (empty) text per file, as for every failed file
  EXPECT_NE(::access(at("a.htm").c_str(), F_OK), 0) << "the deleted file was made again";
}

// Another process writes the file between the read and the rewrite, keeping
// its size: its bytes are kept, not overwritten with a text of the old ones.
// The rewrite is held as its journal is linked in.
TEST_F(Faults, FileChangedSinceTheReadIsNotRewritten) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string log = root_ / "strace.log";
  Launch l = in_work({"a.*"});
  l.wrapper = strace({}, delayed("linkat", 1), log);
  bool acted = false;
  Tree before;
  const Outcome o = launch_and_act_during_delay(
      l, log,
      [&](const std::string&) {
        const int fd = ::open(at("a.htm").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "<i>", 3, 0), 3);  // "<p>" becomes "<i>": the same size
        ::close(fd);
        before = tree();
        before.erase("strace.log");
        before.erase("work/.a.htm.brindlex-journal");
      },
      acted);
  ASSERT_TRUE(acted) << "the rewrite never linked its journal";
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(messages(o.err), "brindlex: a.htm: changed since it was read, not rewritten\n");
  Tree after = tree();
  after.erase("strace.log");
  expect_only_matched_changed(before, after, {{"work/a.htm", After::kOld}});
}

// A journal that another program puts beside a file after the run has
// listed the directory's journals (the test plants it while the file's read
// is held) still stops the rewrite before a byte changes: the file and the
// planted journal stay as they are, and the run tells of it as of a journal
// found at the start; one of another user is never offered for restoring.
// On one processor, so that one thread makes every call.
TEST_F(Faults, JournalPutThereDuringTheRunStopsTheRewrite) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the journal away";
  constexpr uid_t kNobody = 65534;
  struct Case {
    uid_t owner;
    std::string message;
  };
  const Case cases[] = {
      {0,
       "brindlex: a.htm: an interrupted rewrite left the original in .a.htm.brindlex-journal; to "
       "put it back: cat -- .a.htm.brindlex-journal > a.htm && rm -- .a.htm.brindlex-journal; to "
       "keep the file as it is: rm -- .a.htm.brindlex-journal\n"},
      {kNobody,
       "brindlex: a.htm: not processed: its journal .a.htm.brindlex-journal belongs to another "
       "user than the file's owner, so it may hold anything but this file's original\n"},
  };
  const std::string log = root_ / "strace.log";
  const std::string journal = journal_of(at("a.htm"));
  for (const Case& c : cases) {
    SCOPED_TRACE("owner " + std::to_string(c.owner));
    reset();
    Launch l = in_work({"*.htm"});
    l.wrapper = on_one_processor(strace({"a.htm"}, delayed("read", 1), log));
    Tree before;
    bool acted = false;
    const Outcome o = launch_and_act_during_delay(
        l, log,
        [&](const std::string&) {
          write_file(journal, "<b>planted</b>");
          ASSERT_EQ(::chown(journal.c_str(), c.owner, c.owner), 0);
          before = tree();
          before.erase("strace.log");
        },
        acted);
    ASSERT_TRUE(acted) << "the program never read a.htm";
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(messages(o.err), c.message);
    Tree after = tree();
    after.erase("strace.log");
    expect_only_matched_changed(before, after,
                                {{"work/a.htm", After::kOld}, {"work/b.htm", After::kNew}});
    ::unlink(journal.c_str());
    ::unlink(log.c_str());
  }
}

// Only a journal that is there stops a file: a journal's name that the
// system refuses to look at (an injected EIO on every look at it) is told
// as that failure, not as an interrupted rewrite to undo, whether the run
// prints or rewrites (where it was found by the run's one listing, and
// asked again by name); the run goes on with the other files.
TEST_F(Faults, JournalNameThatCannotBeLookedAtIsToldAsItIs) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (const std::string argument : {"a.htm", "*.htm"}) {
    SCOPED_TRACE(argument);
    reset();
    put(".a.htm.brindlex-journal", "<b>the original</b>");
    const Tree before = tree();
    Launch l = in_work({argument});
    l.wrapper = strace_threads({".a.htm.brindlex-journal"}, {"inject=newfstatat:error=EIO"});
    const Outcome o = testing_support::launch(l);
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(messages(o.err), "brindlex: a.htm: input/output error\n");
    const bool rewrite = argument.find('*') != std::string::npos;
    std::map<std::string, After> matched = {{"work/a.htm", After::kOld}};
    if (rewrite) matched["work/b.htm"] = After::kNew;
    expect_only_matched_changed(before, tree(), matched);
  }
}

// A second rewrite run over the same directory, started while the first
// is held in the middle of its first file (its write delayed), and named
// by another path: it says so and touches nothing, so no file is stripped
// twice ("&amp;lt;" would become "<"). A printer meanwhile is not kept out.
TEST_F(Faults, OverlappingRewriteRunsExcludeEachOther) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  put("b.htm", "<p>x &amp;lt; y</p>");
  ASSERT_NE(text_of(text_of(read_file(at("b.htm")))), text_of(read_file(at("b.htm"))));
  const Tree before = tree();
  const std::string log = root_ / "strace.log";
  Launch l = in_work({"*.htm"});
  l.wrapper = on_one_processor(strace({}, delayed("pwrite64", 1), log));
  Outcome second;
  Outcome printer;
  bool acted = false;
  const Outcome first = launch_and_act_during_delay(
      l, log,
      [&](const std::string&) {
        Launch again = in_work({work() + "/../work/*.htm"});
        second = testing_support::launch(again);
        printer = testing_support::launch(in_work({"keep.txt"}));
      },
      acted);
  ASSERT_TRUE(acted) << "the first run never wrote";
  EXPECT_EQ(first.exit_status, 0) << messages(first.err);
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, "brindlex: " + work() +
                            "/../work/*.htm: another run is rewriting files in this directory, "
                            "nothing done\n");
  EXPECT_EQ(printer.exit_status, 0) << printer.err;
  EXPECT_EQ(printer.out, "not matched\r\n");
  Tree after = tree();
  after.erase("strace.log");
  expect_only_matched_changed(before, after,
                              {{"work/a.htm", After::kNew}, {"work/b.htm", After::kNew}});
}

// Names up to the longest a file system takes are rewritten, each with a
// journal of its own: killed in its first write, a rewrite leaves the
// original in a journal that the next run finds and names; once that is
// removed, the file is rewritten. Two long names alike in all but their
// last bytes do not share a journal: the next run stops at the killed one
// alone.
TEST_F(Faults, LongestNamesHaveJournalsOfTheirOwn) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string doc = shrinking_document(3000);
  for (const size_t length : {229u, 230u, 238u, 247u, 255u}) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    reset();
    const std::string name = std::string(length - 5, 'n') + "1.htm";
    const std::string twin = std::string(length - 5, 'n') + "2.htm";
    put(name, doc);
    put(twin, doc);
    const Tree before = tree();
    Launch l = in_work({"n*.htm"});
    l.wrapper = on_one_processor(strace({}, {"inject=pwrite64:signal=SIGKILL:when=1"}));
    ASSERT_EQ(testing_support::launch(l).signal, SIGKILL);
    Tree after = tree();
    std::vector<std::string> journals;
    for (const auto& [path, node] : after) {
      if (!before.contains(path)) journals.push_back(path);
    }
    ASSERT_EQ(journals.size(), 1u) << "not one journal for the file killed in its write";
    const std::string journal = journals.front().substr(std::string("work/").size());
    EXPECT_LE(journal.size() + std::string("-partial").size(), 255u) << journal;
    EXPECT_EQ(after[journals.front()].bytes, doc);
    const Outcome next = testing_support::launch(in_work({"n*.htm"}));
    EXPECT_EQ(next.exit_status, 1);
    EXPECT_NE(next.err.find(": an interrupted rewrite left the original in " + journal + ";"),
              std::string::npos)
        << next.err;
    EXPECT_EQ(std::count(next.err.begin(), next.err.end(), '\n'), 1) << next.err;
    ASSERT_EQ(::unlink(at(journal).c_str()), 0);
    const Outcome last = testing_support::launch(in_work({"n*.htm"}));
    EXPECT_EQ(last.exit_status, 0) << last.err;
    expect_only_matched_changed(before, tree(),
                                {{"work/" + name, After::kNew}, {"work/" + twin, After::kNew}});
  }
}

// Whether user nobody may open `path` for reading: asked of a child that
// has become that user.
bool nobody_may_read(const std::string& path) {
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that everyone may read by its mode, but whose access list locks
// user nobody out: its journal, there while the rewrite is held in its
// first write, is no more readable by nobody than the file.
TEST_F(Faults, JournalIsReadableByNoOneTheFileLocksOut) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become nobody";
  // An access list in the system's own form: the owner reads and writes,
  // nobody nothing, the group and others read.
  constexpr uint32_t kVersion = 2;
  constexpr uint32_t kUndefined = 0xFFFFFFFF;
  struct [[gnu::packed]] AclEntry {
    uint16_t tag, permissions;
    uint32_t id;
  };
  const AclEntry entries[] = {{0x01, 6, kUndefined},
                              {0x02, 0, 65534},
                              {0x04, 4, kUndefined},
                              {0x10, 4, kUndefined},
                              {0x20, 4, kUndefined}};
  std::string acl(reinterpret_cast<const char*>(&kVersion), sizeof kVersion);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  ASSERT_EQ(::chmod(work().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("a.htm").c_str(), 0644), 0);
  if (::setxattr(at("a.htm").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  }
  ASSERT_FALSE(nobody_may_read(at("a.htm"))) << "the access list does not lock nobody out";
  ASSERT_TRUE(nobody_may_read(at("keep.txt")));
  const std::string log = root_ / "strace.log";
  Launch l = in_work({"a.*"});
  l.wrapper = strace({}, delayed("pwrite64", 1), log);
  bool journal_there = false;
  bool journal_readable = false;
  bool acted = false;
  const Outcome o = launch_and_act_during_delay(
      l, log,
      [&](const std::string&) {
        const std::string journal = journal_of(at("a.htm"));
        journal_there = ::access(journal.c_str(), F_OK) == 0;
        journal_readable = nobody_may_read(journal);
      },
      acted);
  ASSERT_TRUE(acted) << "the rewrite never wrote";
  EXPECT_EQ(o.exit_status, 0) << messages(o.err);
  EXPECT_TRUE(journal_there) << "no journal while the file was written";
  EXPECT_FALSE(journal_readable) << "nobody read the journal of a file it may not read";
}

// A directory listing that fails part way: the names listed before it are
// processed, and the failure is reported, not taken for the end.
TEST_F(Faults, ListingThatFailsIsReported) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* when;
    std::string message;
    After files;
  };
  const Case cases[] = {
      // The usage check's listing, the run's first request, its second.
      {"1", "brindlex: *.htm: search failed: input/output error\n", After::kOld},
      {"2", "brindlex: *.htm: search failed: input/output error\n", After::kOld},
      {"3", "brindlex: *.htm: search failed: input/output error\n", After::kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    reset();
    const Tree before = tree();
    Launch l = in_work({"*.htm"});
    l.wrapper = strace({}, {"inject=getdents64:error=EIO:when="s + c.when});
    const Outcome o = testing_support::launch(l);
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(messages(o.err), c.message);
    expect_only_matched_changed(before, tree(), {{"work/a.htm", c.files}, {"work/b.htm", c.files}});
  }
}

// The same in a run long enough that the search is read ahead on a thread
// of its own (strace counts each thread's calls apart: its third listing
// request is the run's fourth, past the first thousand names, since a
// request returns some five hundred of these): the names listed before
// are rewritten, those after are not, and the failure is reported once.
TEST_F(Faults, ListingThatFailsAheadOfTheRunIsReported) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  constexpr int kPages = 4000;
  const std::string name_part(40, 'n');
  const auto name_of = [&](int i) { return name_part + std::to_string(10000 + i) + ".htm"; };
  for (int i = 0; i < kPages; ++i) put(name_of(i), "<b>page</b>");
  Launch l = in_work({"*.htm"});
  l.wrapper = strace_threads({}, {"inject=getdents64:error=EIO:when=3"});
  const Outcome o = testing_support::launch(l);
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(messages(o.err), "brindlex: *.htm: search failed: input/output error\n");
  int rewritten = 0;
  for (int i = 0; i < kPages; ++i) {
    const std::string bytes = read_file(at(name_of(i)));
    EXPECT_TRUE(bytes == "page" || bytes == "<b>page</b>") << name_of(i) << ": " << bytes;
    rewritten += bytes == "page" ? 1 : 0;
  }
  EXPECT_GT(rewritten, 1000);
  EXPECT_LT(rewritten, kPages - 1000);
}

// A link to a file outside, swapped in for the matched file: following it
// would rewrite a file the search never matched, so the open checks that it
// reached the very file the search accepted (device and inode).
TEST_F(Faults, LinkSwappedInBetweenSearchAndOpenIsNotFollowed) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  expect_swap_refused({"link to a file outside",
                       [](const std::string& path) {
                         ASSERT_EQ(::unlink(path.c_str()), 0);
                         ASSERT_EQ(::symlink("../outside/target.htm", path.c_str()), 0);
                       },
                       "changed since the search, not processed"});
}

// Every key of `tree` under `from` moved under `to`, as a rename of that
// directory leaves them.
Tree moved(const Tree& tree, const std::string& from, const std::string& to) {
  Tree out;
  for (const auto& [path, node] : tree) {
    const bool under = path == from || path.starts_with(from + "/");
    out[under ? to + path.substr(from.size()) : path] = node;
  }
  return out;
}

// The pattern's directory renamed away and a symbolic link to another
// directory put in its place, right after any one call of a run (held
// there by a delay while the test swaps them): the run goes on in the
// directory it opened when its search began, and no file of the other
// directory is opened, printed, rewritten or journalled. Each call's
// descriptors are decoded (-y), so the log shows every file a call reached.
// A swap before the run's own search began (after the usage check's) finds
// a directory that is a link: a rewrite there is refused, touching nothing.
TEST_F(Faults, DirectorySwappedForALinkAtAnyStepReachesNothingElsewhere) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string calls =
      "openat,newfstatat,getdents64,fcntl,flock,read,write,pwrite64,fallocate,ftruncate,"
      "linkat,unlinkat,fchown,close";
  const std::string log = root_ / "strace.log";
  const std::string site = at("site");
  const auto make_site = [&] {
    ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
    write_file(site + "/a.htm", shrinking_document(3000));
    write_file(site + "/b.htm", growing_document(40));
    write_file(outside() + "/a.htm", "<b>the other directory's a</b>");
    write_file(outside() + "/b.htm", "<b>the other directory's b</b>");
  };
  const auto traced = [&](const std::vector<std::string>& expressions) {
    std::vector<std::string> words = strace({}, expressions, log);
    words.insert(std::find(words.begin(), words.end(), kStrace) + 1, "-y");
    return on_one_processor(words);
  };
  const std::string elsewhere = outside() + "/";
  for (const std::string argument : {"site/*.htm", "site/a.htm"}) {
    SCOPED_TRACE(argument);
    const bool rewrite = argument.find('*') != std::string::npos;
    reset();
    make_site();
    Launch l = in_work({argument});
    l.wrapper = traced({"trace=" + calls});
    ASSERT_EQ(testing_support::launch(l).exit_status, 0);
    const std::vector<TracedCall> run = traced_calls(read_file(log));
    // The directory opens: the usage check's search, then the run's.
    std::vector<size_t> opens;
    for (size_t i = 0; i < run.size(); ++i) {
      if (run[i].name == "openat" && run[i].line.find("\"site") != std::string::npos &&
          run[i].line.find("O_DIRECTORY") != std::string::npos) {
        opens.push_back(i);
      }
    }
    ASSERT_EQ(opens.size(), 2u) << "the directory was not opened once per search";
    const std::string site_text = text_of(read_file(site + "/a.htm"));
    // Printing follows a directory that is a link when its search begins.
    for (size_t step = rewrite ? opens[0] : opens[1]; step < run.size(); ++step) {
      const TracedCall& call = run[step];
      SCOPED_TRACE("after " + call.line);
      reset();
      make_site();
      const Tree before = tree();
      l.wrapper = traced({"trace=" + calls, "inject=" + call.name + ":delay_exit=150000:when=" +
                                                std::to_string(call.number)});
      bool acted = false;
      const Outcome o = launch_and_act_during_delay(
          l, log,
          [&](const std::string&) {
            ASSERT_EQ(::rename(site.c_str(), (site + ".moved").c_str()), 0);
            ASSERT_EQ(::symlink("../outside", site.c_str()), 0);
          },
          acted);
      ASSERT_TRUE(acted) << "the run never made that call";
      const std::string trace = read_file(log);
      EXPECT_EQ(trace.find(elsewhere), std::string::npos)
          << "a file of the other directory was reached:\n"
          << trace;
      Tree after = tree();
      after.erase("strace.log");
      Tree expected = moved(before, "work/site", "work/site.moved");
      expected["work/site"] = after["work/site"];  // the link put in its place
      const bool searched = step >= opens[1];      // the run's search had its directory
      if (rewrite) {
        EXPECT_EQ(o.exit_status, searched ? 0 : 1) << messages(o.err);
        if (!searched) {
          // Each of the other directory's files, named, refused unopened.
          const std::string err = messages(o.err);
          EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
          for (const std::string name : {"a.htm", "b.htm", "target.htm"}) {
            EXPECT_NE(err.find("brindlex: site/" + name +
                               ": its directory is a symbolic link, not rewritten\n"),
                      std::string::npos)
                << err;
          }
        }
        const After held = searched ? After::kNew : After::kOld;
        expect_only_matched_changed(
            expected, after, {{"work/site.moved/a.htm", held}, {"work/site.moved/b.htm", held}});
      } else {
        EXPECT_EQ(o.exit_status, 0) << messages(o.err);
        EXPECT_TRUE(o.out == site_text + "\r\n") << model::escaped(o.out);
        expect_only_matched_changed(expected, after, {});
      }
    }
  }
}

// A file that grows, shrinks or is written while it is read (the test
// changes it while the first read is held). What the program leaves must be
// what the file held when it was done with it, or that content's text:
// never a text made from bytes the file no longer holds. A file within one
// read chunk is read whole by the first read, so the change comes after
// it: the check before the file's first byte changes finds it. One over a
// chunk (1.2 MB) is changed before its last read, which then finds the
// bytes added or the end come early; written over in place, it keeps its
// size, and that check finds it too.
TEST_F(Faults, FileChangedWhileRead) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string big = growing_document(100000);    // 200 000 bytes
  const std::string large = growing_document(600000);  // 1 200 000 bytes
  struct Case {
    const char* what;
    const std::string& document;
    std::function<void(const std::string&)> change;
    int exit_status;
    std::string message;
    bool rewritten;  // whether the file then holds the text of its content
  };
  const std::string changed = "brindlex: big.htm: changed while being read, not processed\n";
  const std::string since = "brindlex: big.htm: changed since it was read, not rewritten\n";
  const auto cut_to = [](off_t length) {
    return [length](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), length), 0); };
  };
  const auto written_over = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "b\n", 2, 0), 2);  // "a\n" becomes "b\n": the same size
    ::close(fd);
  };
  const Case cases[] = {
      {"grows", big, append_more, 1, since, false},
      {"shrinks, keeping more than the first read", big, cut_to(150000), 1, since, false},
      {"shrinks below what was already read", big, cut_to(1000), 1, since, false},
      {"written over, keeping its size", big, written_over, 1, since, false},
      {"over one chunk, grows", large, append_more, 1, changed, false},
      {"over one chunk, shrinks into its last chunk", large, cut_to(1100000), 1, changed, false},
      {"over one chunk, shrinks to its first chunk", large, cut_to(1 << 20), 1, changed, false},
      {"over one chunk, written over, keeping its size", large, written_over, 1, since, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("big.htm", c.document);
    const std::string log = root_ / "strace.log";
    Launch l = in_work({"big.*"});
    l.wrapper = strace({"big.htm"}, delayed("read", 1), log);
    bool acted = false;
    Tree before;
    const Outcome o = launch_and_act_during_delay(
        l, log,
        [&](const std::string&) {
          c.change(at("big.htm"));
          before = tree();
          before.erase("strace.log");
        },
        acted);
    ASSERT_TRUE(acted) << "the program never reached its first read";
    EXPECT_EQ(o.exit_status, c.exit_status);
    EXPECT_EQ(messages(o.err), c.message);
    Tree after = tree();
    after.erase("strace.log");
    expect_only_matched_changed(before, after,
                                {{"work/big.htm", c.rewritten ? After::kNew : After::kOld}});
    ::unlink(log.c_str());
  }
}

// A log that grows while it is printed: the bytes up to its size at the
// open are printed, and that is no failure.
TEST_F(Faults, GrowingFileIsPrintedUpToItsSizeAtTheOpen) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string big = growing_document(100000);
  put("big.htm", big);
  const std::string log = root_ / "strace.log";
  Launch l = in_work({"big.htm"});
  l.wrapper = strace({"big.htm"}, delayed("read", 1), log);
  bool acted = false;
  const Outcome o = launch_and_act_during_delay(
      l, log, [&](const std::string&) { append_more(at("big.htm")); }, acted);
  ASSERT_TRUE(acted) << "the program never reached its first read";
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(messages(o.err), "");
  EXPECT_TRUE(o.out == text_of(big) + "\r\n") << o.out.size() << " bytes";
}

// A kill at any step of a rewrite, small file and large: before each call
// that writes, cuts, links, unlinks, opens, closes or changes a file's
// attributes, SIGKILL. Afterwards the file holds its old bytes or its new
// bytes, or else its journal holds the old ones; nothing else in the tree
// changed; and a journal left behind stops the next run.
TEST_F(Faults, KillAtAnyStepOfARewriteLosesNothing) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string steps =
      "openat,write,pwrite64,fallocate,ftruncate,linkat,renameat2,unlink,fchown,close";
  const std::string log = root_ / "strace.log";
  const std::string journal = at(".k.htm.brindlex-journal");
  const std::string partial = journal + "-partial";
  // Small, and over one read chunk.
  const std::string documents[] = {shrinking_document(3000), growing_document(50'000)};
  for (const std::string& doc : documents) {
    // Where unnamed files are there, and (small file only) where they are
    // not, the open of one refused: the journal is then written under a
    // partial name.
    for (const bool unnamed : {true, false}) {
      if (!unnamed && doc.size() > 3000) continue;
      SCOPED_TRACE(std::to_string(doc.size()) + " bytes" + (unnamed ? "" : ", no unnamed files"));
      std::vector<std::string> base;
      if (!unnamed) {
        // Which open makes the unnamed journal, among all the program's opens.
        put("k.htm", doc);
        Launch l = in_work({"k.*"});
        l.wrapper = strace({}, {"trace=openat"}, log);
        ASSERT_EQ(testing_support::launch(l).exit_status, 0);
        const std::vector<TracedCall> opens = traced_calls(read_file(log));
        const auto unnamed_open = std::find_if(opens.begin(), opens.end(), [](const TracedCall& c) {
          return c.line.find("O_TMPFILE") != std::string::npos;
        });
        ASSERT_NE(unnamed_open, opens.end()) << "no open made an unnamed journal";
        base.push_back("inject=openat:error=EOPNOTSUPP:when=" +
                       std::to_string(unnamed_open->number));
      }
      // Every call of those kinds in a whole rewrite, as its kind and its
      // number among calls of that kind, from the file's first open on
      // (what comes before is the program's start).
      put("k.htm", doc);
      Launch l = in_work({"k.*"});
      std::vector<std::string> traced = base;
      traced.push_back("trace=" + steps);
      l.wrapper = strace({}, traced, log);
      ASSERT_EQ(testing_support::launch(l).exit_status, 0);
      std::vector<std::pair<std::string, int>> kills;
      bool started = false;
      bool journal_named = false;
      for (const TracedCall& call : traced_calls(read_file(log))) {
        started = started || call.line.find("\"k.htm\"") != std::string::npos;
        journal_named = journal_named || call.name == (unnamed ? "linkat" : "renameat2");
        // Opens are already refused by the injection above where unnamed
        // files are not; the unlink before the partial's open stands in.
        if (started && (unnamed || call.name != "openat"))
          kills.emplace_back(call.name, call.number);
      }
      ::unlink(log.c_str());
      ASSERT_TRUE(journal_named) << "the rewrite saved no journal";
      for (const auto& [call, n] : kills) {
        SCOPED_TRACE(call + " #" + std::to_string(n));
        put("k.htm", doc);
        const Tree before = tree();
        std::vector<std::string> faults = base;
        faults.push_back("inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n));
        l.wrapper = strace({}, faults);
        const Outcome o = testing_support::launch(l);
        ASSERT_EQ(o.signal, SIGKILL) << "the kill never came; exit status " << o.exit_status;
        expect_only_matched_changed(before, tree(), {{"work/k.htm", After::kOldNewOrJournaled}});
        // The next run on the same file system: stopped by a journal, not by
        // a stale partial one, which it replaces.
        Launch again = in_work({"k.*"});
        if (!base.empty()) again.wrapper = strace({}, base);
        const Outcome next = testing_support::launch(again);
        if (::access(journal.c_str(), F_OK) == 0) {
          EXPECT_EQ(next.exit_status, 1);
          EXPECT_EQ(messages(next.err),
                    "brindlex: k.htm: an interrupted rewrite left the original in "
                    ".k.htm.brindlex-journal; to put it back: cat -- .k.htm.brindlex-journal "
                    "> k.htm && rm -- .k.htm.brindlex-journal; to keep the file as it is: "
                    "rm -- .k.htm.brindlex-journal\n");
          ASSERT_EQ(::unlink(journal.c_str()), 0);
        } else {
          EXPECT_EQ(next.exit_status, 0) << messages(next.err);
        }
        EXPECT_NE(::access(partial.c_str(), F_OK), 0) << "a partial journal was left";
        ::unlink(partial.c_str());
      }
    }
  }
}

// A signal that would end the process, at every call of a batch of two
// rewrites, from the first file's open on: one that arrives while a file is
// being changed (from before its journal is written until it is closed)
// ends the process right after that file, whole and without its journal;
// one that arrives anywhere else ends it at once, before or after the
// handlers that defer it are installed. Inside a file, each call is also
// made to fail with EINTR as the signal arrives: the file must still be
// completed, not reported as failed or left with its journal. On one
// processor, so that every run makes its calls in the order traced first.
TEST_F(Faults, SignalAtAnyCallTakesEffectRightAfterTheFileItArrivesIn) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string calls =
      "openat,newfstatat,flock,read,write,linkat,close,fallocate,pwrite64,ftruncate,unlink";
  const std::string log = root_ / "strace.log";
  Launch l = in_work({"*.htm"});
  l.wrapper = on_one_processor(strace({}, {"trace=" + calls}, log));
  ASSERT_EQ(testing_support::launch(l).exit_status, 0);
  // Each traced call from the first matched file's open on, and, for each
  // file, the position of the first call of its critical section: the open
  // of its unnamed journal.
  struct Call {
    std::string name;
    int number;    // among the run's calls of that name
    bool in_file;  // between a file's first journal call and its close
  };
  std::vector<Call> steps;
  std::vector<std::pair<std::string, size_t>> sections;  // file, first step
  std::string current;                                   // the file being processed
  std::string descriptor;                                // its descriptor, as its open returned it
  bool in_file = false;
  for (const TracedCall& call : traced_calls(read_file(log))) {
    const std::string& line = call.line;
    for (const std::string file : {"a.htm", "b.htm"}) {
      if (call.name == "openat" && line.find("\"" + file + "\"") != std::string::npos) {
        current = file;
        descriptor = line.substr(line.rfind("= ") + 2);
      }
    }
    if (current.empty()) continue;
    if (call.name == "openat" && line.find("O_TMPFILE") != std::string::npos) {
      sections.emplace_back(current, steps.size());
      in_file = true;
    }
    steps.push_back({call.name, call.number, in_file});
    if (in_file && line.starts_with("close(" + descriptor + ")")) in_file = false;
  }
  ::unlink(log.c_str());
  ASSERT_EQ(sections.size(), 2u) << "the batch did not rewrite both files";
  for (size_t step = 0; step < steps.size(); ++step) {
    const Call& call = steps[step];
    for (const bool interrupted : {false, true}) {
      if (interrupted && !call.in_file) continue;
      SCOPED_TRACE(call.name + " #" + std::to_string(call.number) +
                   (call.in_file ? ", inside a file" : ", between files") +
                   (interrupted ? ", failing with EINTR" : ""));
      reset();
      const Tree before = tree();
      l.wrapper =
          on_one_processor(strace({}, {"inject=" + call.name + (interrupted ? ":error=EINTR" : "") +
                                       ":signal=SIGTERM:when=" + std::to_string(call.number)}));
      const Outcome o = testing_support::launch(l);
      EXPECT_EQ(o.signal, SIGTERM) << "exit status " << o.exit_status << ": " << messages(o.err);
      EXPECT_EQ(messages(o.err), "");
      // A file is rewritten exactly when its critical section had begun.
      std::map<std::string, After> matched;
      for (const auto& [file, first] : sections) {
        matched["work/" + file] = first <= step ? After::kNew : After::kOld;
      }
      expect_only_matched_changed(before, tree(), matched);
    }
  }
}

// Signals the program was started with ignored (nohup) stay ignored: inside
// a file, and between files once the handlers for the others are in place.
TEST_F(Faults, SignalIgnoredAtTheStartStaysIgnored) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const Tree before = tree();
  Launch l = in_work({"*.htm"});
  l.ignored_signals = {SIGHUP, SIGTERM};
  // SIGHUP as the first file is written, SIGTERM as the second is locked.
  l.wrapper =
      strace({}, {"inject=pwrite64:signal=SIGHUP:when=1", "inject=flock:signal=SIGTERM:when=2"});
  const Outcome o = testing_support::launch(l);
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(messages(o.err), "");
  expect_only_matched_changed(before, tree(),
                              {{"work/a.htm", After::kNew}, {"work/b.htm", After::kNew}});
}

// A stop (Ctrl-Z) in the middle of a large rewrite, once its journal is in
// place, stops the program there and then; after SIGCONT it goes on where
// it was, and the file is rewritten whole. The stop is sent at a few
// moments after the journal appears; a run whose stop lands only once the
// file is complete (or not at all, the program having ended) is tried
// again.
TEST_F(Faults, StopDuringARewriteStopsAtOnceAndSigcontGoesOn) {
  const std::string big = growing_document(10'000'000);  // 20 MB, its text 30 MB
  const std::string text = text_of(big);
  const std::string journal = at(".big.htm.brindlex-journal");
  constexpr int kAttempts = 5;
  const int delays_us[] = {0, 1000, 2000};
  for (const int delay : delays_us) {
    SCOPED_TRACE("SIGTSTP " + std::to_string(delay) + " us after the journal appeared");
    bool stopped = false;
    for (int attempt = 0; attempt < kAttempts && !stopped; ++attempt) {
      put("big.htm", big);
      const pid_t pid = start_on_big(/*own_group=*/true);
      ASSERT_GE(pid, 0);
      int status = 0;
      bool journaled = false;
      while (!journaled && ::waitpid(pid, &status, WNOHANG) == 0) {
        journaled = ::access(journal.c_str(), F_OK) == 0;
        if (!journaled) ::usleep(100);
      }
      if (!journaled) {
        ADD_FAILURE() << "the program ended without a journal; status " << status;
        break;
      }
      ::usleep(delay);
      ASSERT_EQ(::kill(pid, SIGTSTP), 0);
      ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
      if (WIFSTOPPED(status)) {
        EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
        // Stopped with its journal still there: in the middle of the file.
        stopped = ::access(journal.c_str(), F_OK) == 0;
        ::usleep(20000);
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      const std::string held = read_file(at("big.htm"));
      EXPECT_TRUE(held == text) << describe(held, big, text);
      EXPECT_NE(::access(journal.c_str(), F_OK), 0) << "the journal was left behind";
    }
    EXPECT_TRUE(stopped) << "the program never stopped inside the file in " << kAttempts << " runs";
  }
}

// SIGTERM, SIGINT or SIGHUP at any moment of a large rewrite: the file holds
// its old bytes or its new bytes, never a mix or a cut.
TEST_F(Faults, SignalDuringLargeRewriteLeavesOldOrNewBytes) {
  const std::string big = growing_document(2'000'000);  // 4 MB, its text 6 MB
  const std::string text = text_of(big);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  const int delays_ms[] = {1, 5, 10, 20, 30, 45, 60, 80};
  int interrupted = 0;
  for (const int sig : signals) {
    for (const int delay : delays_ms) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(delay) + " ms");
      put("big.htm", big);
      const pid_t pid = start_on_big(/*own_group=*/false);
      ASSERT_GE(pid, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(pid, sig);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), sig);
        ++interrupted;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      const std::string held = read_file(at("big.htm"));
      EXPECT_TRUE(held == big || held == text) << describe(held, big, text);
    }
  }
  EXPECT_GT(interrupted, 0) << "no signal arrived while the program ran";
}

// ---------------------------------------------------------------------------
// Several files in flight at once: a run on every processor, each file's
// writes held by strace for a moment, so that the files in flight are in
// the middle of their rewrites together.

class InFlight : public Faults {
 protected:
  void SetUp() override {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    if (testing_support::usable_processors() < 2) GTEST_SKIP() << "one processor here";
    Faults::SetUp();
    // More files than workers, so that some are still to begin when the
    // test acts.
    files_ = std::min(3 * testing_support::usable_processors(), 48u);
    for (unsigned i = 0; i < files_; ++i) put(name(i), shrinking_document(3000 + i));
  }

  // Built by appending: g++ 12 warns falsely (-Wrestrict) of "m" + a
  // temporary string at -O2.
  static std::string name(unsigned i) {
    std::string name = "m";
    name += std::to_string(i);
    name += ".htm";
    return name;
  }

  // Starts the program on "m*.htm" under strace (every thread followed,
  // every write held), and returns once at least two files have their
  // journals at the same moment, with `signal` sent to the program then.
  // Returns strace's wait status; `seen` gets the files whose journals were
  // there together.
  int run_until_two_in_flight(int signal, std::set<std::string>& seen) {
    const std::string dir = work();
    const pid_t tracer = ::fork();
    if (tracer == 0) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execl(kStrace, kStrace, "-f", "-qq", "-o", "/dev/null", "-e",
              "inject=pwrite64:delay_exit=400000", BRINDLEX_PROGRAM, "m*.htm",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string children =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    bool signalled = false;
    for (int i = 0; i < 10000 && !signalled; ++i) {
      ::usleep(1000);
      std::set<std::string> journals;
      for (unsigned f = 0; f < files_; ++f) {
        if (::access(journal_of(at(name(f))).c_str(), F_OK) == 0) journals.insert(name(f));
      }
      if (journals.size() < 2) continue;
      const pid_t program = static_cast<pid_t>(std::atoi(read_file(children).c_str()));
      if (program > 0 && ::kill(program, signal) == 0) {
        signalled = true;
        seen = journals;
      }
    }
    int status = 0;
    EXPECT_EQ(::waitpid(tracer, &status, 0), tracer);
    EXPECT_TRUE(signalled) << "never two files in flight at once";
    return status;
  }

  unsigned files_ = 0;
};

// A signal while several files are in the middle of their rewrites ends
// the run once every one of them is complete: each of those holds its new
// bytes, no journal is left, and no file begins after the signal.
TEST_F(InFlight, SignalTakesEffectWhenEveryFileInFlightIsComplete) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    reset();
    for (unsigned i = 0; i < files_; ++i) put(name(i), shrinking_document(3000 + i));
    const Tree before = tree();
    std::set<std::string> seen;
    const int status = run_until_two_in_flight(sig, seen);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    std::map<std::string, After> matched;
    unsigned rewritten = 0;
    for (unsigned i = 0; i < files_; ++i) {
      const bool in_flight = seen.contains(name(i));
      matched["work/" + name(i)] = in_flight ? After::kNew : After::kOldOrNew;
      rewritten += read_file(at(name(i))) == text_of(before.at("work/" + name(i)).bytes);
    }
    expect_only_matched_changed(before, tree(), matched);
    EXPECT_GE(rewritten, 2u);
    EXPECT_LT(rewritten, files_) << "files went on beginning after the signal";
  }
}

// A kill while several files are in the middle of their rewrites: each of
// them holds its old bytes or its new bytes, or else its journal holds the
// old ones; the next run names every journal left.
TEST_F(InFlight, KillLosesNothingOfAnyFileInFlight) {
  const Tree before = tree();
  std::set<std::string> seen;
  const int status = run_until_two_in_flight(SIGKILL, seen);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  std::map<std::string, After> matched;
  for (unsigned i = 0; i < files_; ++i) matched["work/" + name(i)] = After::kOldNewOrJournaled;
  const Tree after = tree();
  expect_only_matched_changed(before, after, matched);
  size_t journals = 0;
  for (unsigned i = 0; i < files_; ++i) journals += after.contains(journal_of("work/" + name(i)));
  EXPECT_GE(journals, 2u) << "the kill found fewer than two files in flight";
  const Outcome next = testing_support::launch(in_work({"m*.htm"}));
  EXPECT_EQ(next.exit_status, 1);
  EXPECT_EQ(static_cast<size_t>(std::count(next.err.begin(), next.err.end(), '\n')), journals)
      << next.err;
  EXPECT_EQ(next.err.find("interrupted rewrite left the original") == std::string::npos,
            journals == 0);
}

}  // namespace
}  // namespace brindlex
