// SPDX-License-Identifier: MIT
// Reading a file whole and rewriting it in place, at the level of the
// statuses the front end turns into messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "io/file_primitives.h"
#include "io/io.h"

namespace brindlex::io {
namespace {

using namespace std::literals;

class Files : public ::testing::Test {
 protected:
  Files() {
    char name[] = "/tmp/brindlex-io-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  ~Files() override { std::filesystem::remove_all(dir_); }

  std::string at(std::string_view name) const { return dir_ + "/" + std::string(name); }
  NativeName path(std::string_view name) const { return native(at(name)); }
  static NativeName native(std::string_view path) { return NativeName(to_wide(Text(path))); }
  void put(std::string_view name, std::string_view bytes) const {
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::string get(std::string_view name) const {
    ReadResult r = read_whole_file(path(name), Purpose::kPrint);
    EXPECT_TRUE(r.status.ok());
    return r.content.str();
  }
  bool exists(std::string_view name) const {
    struct stat info {};
    return ::lstat(at(name).c_str(), &info) == 0;
  }

  std::string dir_;
};

TEST_F(Files, ReadRefusesWhatIsNotARegularFileWithoutWaiting) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);  // an open that waited would hang here
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("dir", at("dirlink").c_str()), 0);
  for (const std::string name : {"fifo", "dir", "dirlink"}) {
    const ReadResult r = read_whole_file(path(name), Purpose::kPrint);
    EXPECT_EQ(r.status.failure, Failure::kNotRegularFile) << name;
    EXPECT_TRUE(r.content.empty());
    EXPECT_FALSE(r.file.is_open());
  }
  EXPECT_EQ(read_whole_file(native("/dev/null"), Purpose::kPrint).status.failure,
            Failure::kNotRegularFile);
}

TEST_F(Files, ReadRefusesWildcardEmptyAndNulNamesWithoutAskingTheSystem) {
  for (const std::string_view name : {""sv, "a*b"sv, "a?b"sv, "a\0b"sv}) {
    const NativeName p = name.empty() ? NativeName() : path(name);
    EXPECT_EQ(read_whole_file(p, Purpose::kRewrite).status.failure, Failure::kInvalidName);
  }
  EXPECT_EQ(read_whole_file(NativeName(u"a\u0100b"s), Purpose::kPrint).status.failure,
            Failure::kInvalidName);  // a unit no byte name has
}

// A name that leads nowhere is reported, and nothing is made in its place:
// not the file, and not a dangling link's target.
TEST_F(Files, MissingFileIsNeverCreated) {
  ASSERT_EQ(::symlink("target.htm", at("dangling.htm").c_str()), 0);
  for (const Purpose purpose : {Purpose::kPrint, Purpose::kRewrite}) {
    EXPECT_EQ(read_whole_file(path("vanished.htm"), purpose).status.failure, Failure::kVanished);
  }
  EXPECT_EQ(read_whole_file(path("dangling.htm"), Purpose::kPrint).status.failure,
            Failure::kVanished);
  EXPECT_EQ(read_whole_file(path("dangling.htm"), Purpose::kRewrite).status.failure,
            Failure::kSymbolicLink);
  EXPECT_FALSE(exists("vanished.htm"));
  EXPECT_FALSE(exists("target.htm"));
}

TEST_F(Files, SymbolicLinkIsReadForPrintingButNeverOpenedForARewrite) {
  put("f.htm", "<b>f</b>");
  ASSERT_EQ(::symlink("f.htm", at("link.htm").c_str()), 0);
  EXPECT_EQ(read_whole_file(path("link.htm"), Purpose::kPrint).content.view(), "<b>f</b>");
  const ReadResult r = read_whole_file(path("link.htm"), Purpose::kRewrite);
  EXPECT_EQ(r.status.failure, Failure::kSymbolicLink);
  EXPECT_FALSE(r.file.is_open());
}

// An entry a printer's search takes on the listing's word, without a look
// of its own: whatever is put in its place before the open is refused
// there, for what it is, and a file left alone is read whole.
TEST_F(Files, EntryTakenOnTheListingsWordIsCheckedAtTheOpen) {
  put("other.txt", "<b>other</b>");
  struct Swap {
    const char* what;
    void (*swap)(const std::string& path);
    Failure failure;
  };
  const Swap swaps[] = {
      {"left alone", [](const std::string&) {}, Failure::kNone},
      {"deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
       Failure::kVanished},
      {"a FIFO",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);  // an open that waited would hang here
       },
       Failure::kNotRegularFile},
      {"a directory",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
       },
       Failure::kNotRegularFile},
      {"a link to another file",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink("other.txt", p.c_str()), 0);
       },
       Failure::kChangedSinceSearch},
  };
  for (const Swap& c : swaps) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(at("page.htm"));
    put("page.htm", "<b>page</b>");
    DirectorySearch search;
    const std::optional<Found> found = search.first(path("*.htm"), EntryLook::kKindFromListing);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->symbolic_link);
    c.swap(at("page.htm"));
    const ReadResult r = read_whole_file(found->path, Purpose::kPrint, &*found);
    EXPECT_EQ(r.status.failure, c.failure);
    EXPECT_EQ(r.content.view(), c.failure == Failure::kNone ? "<b>page</b>" : "");
  }
}

TEST_F(Files, ReadGivesEveryByteAndLocksTheFileWhileOpen) {
  const std::string bytes = "a\0b\r\n\x80\xFF"s + std::string(200000, 'z');  // several chunks
  put("f", bytes);
  ReadResult first = read_whole_file(path("f"), Purpose::kRewrite);
  ASSERT_TRUE(first.status.ok());
  EXPECT_TRUE(first.content.view() == bytes);
  EXPECT_TRUE(first.file.is_open());
  struct stat info {};
  ASSERT_EQ(::stat(at("f").c_str(), &info), 0);
  EXPECT_TRUE(first.identity == FileIdentity(info.st_dev, info.st_ino));
  // While one open holds the file, a second is refused, as any other
  // process's would be.
  EXPECT_EQ(read_whole_file(path("f"), Purpose::kPrint).status.failure, Failure::kInUse);
  first.file = OpenFile();
  EXPECT_TRUE(read_whole_file(path("f"), Purpose::kPrint).status.ok());

  put("empty", "");
  const ReadResult empty = read_whole_file(path("empty"), Purpose::kRewrite);
  EXPECT_TRUE(empty.status.ok());
  EXPECT_TRUE(empty.content.empty());
}

// A file under /sys says it holds 4096 bytes and holds fewer: printing takes
// what it holds; a rewrite would not take a file that changes under it.
TEST_F(Files, PrintingTakesAFileThatHoldsLessThanItsSize) {
  const NativeName sys = native("/sys/kernel/mm/transparent_hugepage/enabled");
  const ReadResult r = read_whole_file(sys, Purpose::kPrint);
  if (r.status.failure == Failure::kVanished) GTEST_SKIP() << "no such file under /sys here";
  ASSERT_TRUE(r.status.ok()) << r.status.reason.text();
  EXPECT_GT(r.content.length(), 0);
  EXPECT_LT(r.content.length(), 4096);
}

// Files whose size does not tell what they hold: a rewrite takes the bytes
// only when its reads end exactly at the size, so it takes neither of these.
TEST_F(Files, RewriteTakesNoFileThatHoldsOtherThanItsSize) {
  struct Case {
    const char* path;
    const char* what;
  };
  const Case cases[] = {
      {"/sys/kernel/mm/transparent_hugepage/enabled", "says 4096 bytes, holds fewer"},
      {"/proc/self/status", "says 0 bytes, holds more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ": " + c.what);
    const ReadResult r = read_whole_file(native(c.path), Purpose::kRewrite);
    if (r.status.failure == Failure::kVanished) continue;  // not on this system
    EXPECT_EQ(r.status.failure, Failure::kChangedWhileRead) << r.status.reason.text();
    EXPECT_TRUE(r.content.empty());
    EXPECT_FALSE(r.file.is_open());
  }
}

TEST_F(Files, FileOverTheTextLimitIsRefusedBeforeReading) {
  put("big", "");
  ASSERT_EQ(::truncate(at("big").c_str(), static_cast<off_t>(kMaxTextLength) + 1), 0);
  const ReadResult r = read_whole_file(path("big"), Purpose::kPrint);
  EXPECT_EQ(r.status.failure, Failure::kTooLarge);
  EXPECT_TRUE(r.content.empty());
}

TEST_F(Files, RewriteReplacesTheContentInPlaceExactlyAndLeavesNoJournal) {
  // Shorter, as long as, and longer than the original's 17 bytes.
  const std::string_view replacements[] = {"", "short", "exactly ten", "same length, new!",
                                           "a much longer text than the original\0\r\n"sv};
  for (const std::string_view replacement : replacements) {
    SCOPED_TRACE(std::string(replacement));
    put("f", "original content!");
    ASSERT_EQ(::chmod(at("f").c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(at("f").c_str(), &before), 0);
    ReadResult r = read_whole_file(path("f"), Purpose::kRewrite);
    ASSERT_TRUE(r.status.ok());
    EXPECT_TRUE(rewrite_file(r.file, r.content, Text(replacement)).ok());
    EXPECT_FALSE(r.file.is_open());
    EXPECT_EQ(get("f"), replacement);
    struct stat after {};
    ASSERT_EQ(::stat(at("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(exists(".f.brindlex-journal"));
  }
}

TEST_F(Files, JournalNamesAreHiddenBesideTheFile) {
  struct Case {
    std::u16string_view path, journal;
  };
  const Case cases[] = {
      {u"a.htm", u".a.htm.brindlex-journal"},
      {u"d/e/a.htm", u"d/e/.a.htm.brindlex-journal"},
      {u"/a", u"/.a.brindlex-journal"},
      {u"d\\e.htm", u".d\\e.htm.brindlex-journal"},  // one name here, not a directory
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(journal_path(NativeName(std::u16string(c.path))).units() == c.journal);
  }
}

// A name too long to take the journal's marks whole gets a hashed journal
// name, which keeps room for a partial's suffix within a name's 255 units,
// is the same beside any directory, and tells names apart by their ends.
TEST_F(Files, JournalNamesOfLongNamesAreHashedAndFitInAName) {
  constexpr size_t kMostNameUnits = 255;
  constexpr std::u16string_view kPartial = primitives::kPartialSuffix;
  const std::u16string long_name = std::u16string(240, u'l') + u".htm";
  const std::u16string other = std::u16string(240, u'l') + u".html";
  const std::u16string journal(journal_name(NativeName(long_name)).units());
  EXPECT_TRUE(journal.starts_with(u".lll"));
  EXPECT_TRUE(journal.ends_with(kJournalSuffix));
  EXPECT_LE(journal.size() + kPartial.size(), kMostNameUnits);
  EXPECT_GT(journal.size() + kPartial.size(), kMostNameUnits - 16);  // cut no more than needed
  EXPECT_TRUE(is_journal_name(journal));
  EXPECT_FALSE(journal == journal_name(NativeName(other)).units());
  EXPECT_TRUE(journal_path(NativeName(u"d/e/" + long_name)).units() == u"d/e/" + journal);
  EXPECT_TRUE(journal_path(NativeName(long_name)).units() == journal);
}

// A journal beside the file means an earlier rewrite was cut short: the file
// may hold part of a new text, and only the user can tell what to keep.
TEST_F(Files, FileWithAJournalIsNeverProcessed) {
  put("f.htm", "<b>f</b>");
  put(".f.htm.brindlex-journal", "<b>the original</b>");
  for (const Purpose purpose : {Purpose::kPrint, Purpose::kRewrite}) {
    const ReadResult r = read_whole_file(path("f.htm"), purpose);
    EXPECT_EQ(r.status.failure, Failure::kJournalExists);
    EXPECT_FALSE(r.file.is_open());
  }
}

// Another process's write between the read and the rewrite, even one that
// keeps the size, is never overwritten.
TEST_F(Files, FileChangedSinceTheReadIsNotRewritten) {
  put("f", "<b>first</b>");
  ReadResult r = read_whole_file(path("f"), Purpose::kRewrite);
  ASSERT_TRUE(r.status.ok());
  ::usleep(10000);  // a later modification time, on any clock granularity
  const int other = ::open(at("f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::pwrite(other, "<i>", 3, 0), 3);
  ::close(other);
  EXPECT_EQ(rewrite_file(r.file, r.content, Text("first")).failure, Failure::kChangedSinceRead);
  EXPECT_EQ(get("f"), "<i>first</b>");
  EXPECT_FALSE(exists(".f.brindlex-journal"));
}

// Whatever the text, even the bytes the file holds already.
TEST_F(Files, ReadOnlyFileIsNeverRewrittenEvenByRoot) {
  for (const char* text : {"keep", "<b>keep</b>"}) {
    SCOPED_TRACE(text);
    put("ro", "<b>keep</b>");
    ASSERT_EQ(::chmod(at("ro").c_str(), 0444), 0);
    ReadResult r = read_whole_file(path("ro"), Purpose::kRewrite);
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(rewrite_file(r.file, r.content, Text(text)).failure, Failure::kReadOnly);
    EXPECT_FALSE(r.file.is_open());
    EXPECT_EQ(get("ro"), "<b>keep</b>");
    ASSERT_EQ(::chmod(at("ro").c_str(), 0644), 0);
  }
}

// A text the file holds already is no change: the file keeps its
// modification and change times, and its directory no journal came and
// went in keeps its own. A text one byte off changes both.
TEST_F(Files, TextTheFileHoldsAlreadyLeavesItAndItsTimesAsTheyWere) {
  const timespec kLongAgo[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the same text" : "another text");
    put("f", "plain text\r\n");
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), kLongAgo, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.c_str(), kLongAgo, 0), 0);
    struct stat file_before {};
    ASSERT_EQ(::stat(at("f").c_str(), &file_before), 0);
    const std::string text = same ? "plain text\r\n" : "plain text\r\r";
    ReadResult r = read_whole_file(path("f"), Purpose::kRewrite);
    ASSERT_TRUE(r.status.ok());
    EXPECT_TRUE(rewrite_file(r.file, r.content, Text(text)).ok());
    EXPECT_EQ(get("f"), text);
    struct stat file_after {};
    struct stat dir_after {};
    ASSERT_EQ(::stat(at("f").c_str(), &file_after), 0);
    ASSERT_EQ(::stat(dir_.c_str(), &dir_after), 0);
    EXPECT_EQ(file_after.st_ino, file_before.st_ino);
    EXPECT_EQ(file_after.st_mtim.tv_sec == kLongAgo[1].tv_sec, same);
    EXPECT_EQ(dir_after.st_mtim.tv_sec == kLongAgo[1].tv_sec, same) << "a journal came and went";
    if (same) {
      EXPECT_EQ(file_after.st_ctim.tv_sec, file_before.st_ctim.tv_sec);
      EXPECT_EQ(file_after.st_ctim.tv_nsec, file_before.st_ctim.tv_nsec);
    }
  }
}

TEST(SystemReason, TheSystemsMessageAsMessageWords) {
  EXPECT_EQ(SystemReason::from_message("No space left on device").text(),
            "no space left on device");
  EXPECT_EQ(SystemReason::from_message("I/O error").text(), "I/O error");
  EXPECT_EQ(SystemReason::from_message("Access is denied.\r\n").text(), "access is denied");
  EXPECT_EQ(SystemReason::from_message(std::string(500, 'x')).text().size(),
            SystemReason::kCapacity);
  EXPECT_TRUE(SystemReason().empty());
}

}  // namespace
}  // namespace brindlex::io
