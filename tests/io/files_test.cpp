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
#include <string>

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
  void put(std::string_view name, std::string_view bytes) const {
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::string get(std::string_view name) const {
    ReadResult r = read_whole_file(Text(at(name)));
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
    const ReadResult r = read_whole_file(Text(at(name)));
    EXPECT_EQ(r.status.failure, Failure::kNotRegularFile) << name;
    EXPECT_TRUE(r.content.empty());
    EXPECT_FALSE(r.file.is_open());
  }
  EXPECT_EQ(read_whole_file(Text("/dev/null")).status.failure, Failure::kNotRegularFile);
}

TEST_F(Files, ReadRefusesWildcardEmptyAndNulNamesWithoutAskingTheSystem) {
  for (const std::string_view name : {""sv, "a*b"sv, "a?b"sv, "a\0b"sv}) {
    const std::string path = name.empty() ? std::string() : at(name);
    EXPECT_EQ(read_whole_file(Text(path)).status.failure, Failure::kInvalidName) << path;
  }
  EXPECT_FALSE(exists("a"));  // "a\0b" would otherwise have created "a"
  EXPECT_FALSE(exists("a*b"));
}

TEST_F(Files, MissingFileIsCreatedEmptyButNeverThroughADanglingLink) {
  const ReadResult created = read_whole_file(Text(at("vanished.htm")));
  EXPECT_TRUE(created.status.ok());
  EXPECT_TRUE(created.content.empty());
  EXPECT_TRUE(exists("vanished.htm"));

  ASSERT_EQ(::symlink("target.htm", at("dangling.htm").c_str()), 0);
  const ReadResult dangling = read_whole_file(Text(at("dangling.htm")));
  EXPECT_EQ(dangling.status.failure, Failure::kSystem);
  EXPECT_EQ(dangling.status.error, ENOENT);
  EXPECT_FALSE(exists("target.htm"));
}

TEST_F(Files, ReadGivesEveryByteAndLocksTheFileWhileOpen) {
  const std::string bytes = "a\0b\r\n\x80\xFF"s + std::string(200000, 'z');  // several chunks
  put("f", bytes);
  ReadResult first = read_whole_file(Text(at("f")));
  ASSERT_TRUE(first.status.ok());
  EXPECT_TRUE(first.content.view() == bytes);
  EXPECT_TRUE(first.file.is_open());
  // While one open holds the file, a second is refused, as any other
  // process's would be.
  EXPECT_EQ(read_whole_file(Text(at("f"))).status.failure, Failure::kInUse);
  first.file = OpenFile();
  EXPECT_TRUE(read_whole_file(Text(at("f"))).status.ok());

  put("empty", "");
  const ReadResult empty = read_whole_file(Text(at("empty")));
  EXPECT_TRUE(empty.status.ok());
  EXPECT_TRUE(empty.content.empty());
}

TEST_F(Files, FileOverTheTextLimitIsRefusedBeforeReading) {
  put("big", "");
  ASSERT_EQ(::truncate(at("big").c_str(), static_cast<off_t>(kMaxTextLength) + 1), 0);
  const ReadResult r = read_whole_file(Text(at("big")));
  EXPECT_EQ(r.status.failure, Failure::kTooLarge);
  EXPECT_TRUE(r.content.empty());
}

TEST_F(Files, RewriteReplacesTheContentInPlaceExactly) {
  const std::string_view replacements[] = {"", "short", "exactly ten",
                                           "a much longer text than the original\0\r\n"sv};
  for (const std::string_view replacement : replacements) {
    SCOPED_TRACE(std::string(replacement));
    put("f", "original content!");
    ASSERT_EQ(::chmod(at("f").c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(at("f").c_str(), &before), 0);
    ReadResult r = read_whole_file(Text(at("f")));
    ASSERT_TRUE(r.status.ok());
    EXPECT_TRUE(rewrite_file(r.file, r.content, Text(replacement)).ok());
    EXPECT_FALSE(r.file.is_open());
    EXPECT_EQ(get("f"), replacement);
    struct stat after {};
    ASSERT_EQ(::stat(at("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST_F(Files, ReadOnlyFileIsNeverRewrittenEvenByRoot) {
  put("ro", "<b>keep</b>");
  ASSERT_EQ(::chmod(at("ro").c_str(), 0444), 0);
  ReadResult r = read_whole_file(Text(at("ro")));
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(rewrite_file(r.file, r.content, Text("keep")).failure, Failure::kReadOnly);
  EXPECT_FALSE(r.file.is_open());
  EXPECT_EQ(get("ro"), "<b>keep</b>");
}

}  // namespace
}  // namespace brindlex::io
