// SPDX-License-Identifier: MIT
// The POSIX search's wildcard rule and UTF-8 sequence lengths.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "io/io.h"
#include "io/name_match.h"

namespace brindlex::io {
namespace {

TEST(Utf8SequenceLength, WellFormedOnly) {
  struct Case {
    std::string_view bytes;
    size_t expected;
  };
  const Case cases[] = {
      {"a", 1},
      {"\x7F", 1},
      {"\xC3\xA9", 2},          // é
      {"\xC2\x80", 2},          // U+0080, a C1 control, but well-formed
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // U+1F600
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\x80", 0},              // stray continuation
      {"\xC0\xAF", 0},          // overlong
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x80\xAF", 0},      // overlong
      {"\xF0\x80\x80\xAF", 0},  // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\xC3", 0},      // cut off
      {"\xE2\x82", 0},  // cut off
      {"\xC3\x41", 0},  // not a continuation
      {"\xE2\x82\x41", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(NameMatches, Table) {
  struct Case {
    std::string_view name, pattern;
    bool expected;
  };
  const Case cases[] = {
      {"a.htm", "*.htm", true},
      {"a.html", "*.htm", false},
      {"a.HTM", "*.htm", false},  // case-sensitive
      {".htm", "*.htm", true},    // the matcher itself; hidden names are the search's
      {"a.htm", "a.htm", true},
      {"a.htm", "?.htm", true},
      {"ab.htm", "?.htm", false},
      {"\xC3\xA9.htm", "?.htm", true},  // "?" is one UTF-8 character
      {"\xC3\xA9.htm", "??.htm", false},
      {"\xE9\xE8.htm", "??.htm", true},  // not UTF-8: one byte each
      {"\xE9\xE8.htm", "?.htm", false},
      {"\xC3\xA9", "*\xA9", false},  // "*" never stops inside a character
      // A lone byte of the pattern matches one byte; the rest of the name's
      // sequence is then read byte by byte.
      {"\xC3\xA9", "\xC3*", true},
      {"\xC3\xA9"
       "abc",
       "\xC3?abc", true},
      {"\xC3\xA9"
       "abc",
       "\xC3??abc", false},
      {"\xC3\xA9\xC3\xA9", "*\xC3*\xA9", true},  // the first "*" takes a whole "\xC3\xA9"
      {"abc", "*", true},
      {"", "*", true},
      {"abc", "a*c", true},
      {"abc", "a*b*c", true},
      {"abcbc", "a*bc", true},
      {"abcbd", "a*bc", false},
      {"aaab", "*a*ab", true},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*x", false},
      {"[a].htm", "[a].htm", true},  // "[" is literal
      {"a.htm", "[a].htm", false},
      {"README", "*.*", true},  // ".*" also matches a name without a dot
      {"a.b.c", "*.*", true},
      {"foo", "foo.*", true},
      {"foo.txt", "foo.*", true},
      {"foobar", "foo.*", false},
      {"foo.", "foo.*", true},
      {"README", "*.htm", false},
      {"a", "a.", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_matches(c.name, c.pattern), c.expected)
        << testing::PrintToString(c.name) << " vs " << testing::PrintToString(c.pattern);
  }
}

TEST(NameMatches, ManyStarsStayFast) {
  // Backtracking over every star would take ages here; the set of reachable
  // positions keeps it at name length times pattern length.
  const std::string name(255, 'a');
  const std::string pattern = std::string(120, '*') + "b";
  EXPECT_FALSE(name_matches(name, pattern));
  EXPECT_TRUE(name_matches(name + "b", pattern));
}

}  // namespace
}  // namespace brindlex::io
