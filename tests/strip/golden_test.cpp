// SPDX-License-Identifier: MIT
// Golden files: real, broken and ordinary HTML (tests/strip/golden/NAME.html)
// with the plain text that the naive model gives for it (NAME.txt, made by
// golden_generate and read by eye against the rules). The real strip_markup
// must give exactly those bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include <brindlex/strip.h>

#include "tests/strip/naive_model.h"

#ifndef BRINDLEX_GOLDEN_DIR
#error "BRINDLEX_GOLDEN_DIR must name the directory of the golden files"
#endif

namespace brindlex {
namespace {

namespace fs = std::filesystem;
const fs::path kGoldenDir = BRINDLEX_GOLDEN_DIR;

// Every pair in the directory, by name. A fixture that is added to the
// directory but not here fails GoldenFiles.EveryFixtureIsListed.
const char* const kNames[] = {
    "comment-variants",            // Cold Fusion comments, <!---->, <!- ... ->
    "entities-nbsp",               // runs of &nbsp;, &amp;nbsp;, &lt;/pre&gt;
    "line-ends-mixed",             // lone CR, LF and CR LF in one file
    "lone-cr-and-nul",             // UTF-16 text: CR-only line ends, NUL bytes
    "rust-book-start",             // 40 KB of a real page: scripts, comments, code
    "script-markers-in-code",      // "<script" inside script code, four elements
    "stray-quote",                 // an unclosed quoted value swallows the rest
    "upper-case-multiline-tags",   // <DIV>, <BR>, tags over several lines
    "upper-case-unclosed-script",  // <HTML> ... one <script> never closed
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first position where two byte strings differ, with some context.
std::string first_difference(std::string_view expected, std::string_view actual) {
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return "first difference at byte " + std::to_string(at) + " (expected " +
         std::to_string(expected.size()) + " bytes, got " + std::to_string(actual.size()) +
         ")\n  expected ..." + model::escaped(expected.substr(from, 120)) + "\n       got ..." +
         model::escaped(actual.substr(from, 120));
}

class GoldenFiles : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenFiles, StripMarkupGivesTheGoldenText) {
  const std::string name = GetParam();
  const std::string html = read_file(kGoldenDir / (name + ".html"));
  const std::string txt = read_file(kGoldenDir / (name + ".txt"));
  ASSERT_FALSE(html.empty()) << name << ".html is missing or empty";
  const StripResult r = strip_markup(Text(html));
  ASSERT_EQ(r.status, StripStatus::kOk);
  EXPECT_TRUE(r.text.view() == txt) << name << ": " << first_difference(txt, r.text.view());
}

TEST_P(GoldenFiles, ModelStillGivesTheGoldenText) {
  // Guards the fixtures themselves: the .txt is what the model gives now.
  const std::string name = GetParam();
  const std::string html = read_file(kGoldenDir / (name + ".html"));
  const std::string txt = read_file(kGoldenDir / (name + ".txt"));
  const Text expected = model::strip_markup(Text(html));
  EXPECT_TRUE(expected.view() == txt) << name << ": " << first_difference(txt, expected.view());
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenFiles, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string id = info.param;
                           std::replace(id.begin(), id.end(), '-', '_');
                           return id;
                         });

TEST(GoldenDirectory, EveryFixtureIsListed) {
  std::set<std::string> listed(std::begin(kNames), std::end(kNames));
  std::set<std::string> html, txt;
  for (const fs::directory_entry& e : fs::directory_iterator(kGoldenDir)) {
    const fs::path& p = e.path();
    if (p.extension() == ".html") html.insert(p.stem().string());
    if (p.extension() == ".txt") txt.insert(p.stem().string());
  }
  EXPECT_EQ(html, listed) << "every NAME.html in " << kGoldenDir << " is listed in kNames";
  EXPECT_EQ(txt, listed) << "every NAME.html has its NAME.txt";
}

}  // namespace
}  // namespace brindlex
