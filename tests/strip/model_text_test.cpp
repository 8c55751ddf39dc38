// SPDX-License-Identifier: MIT
// The naive model's text operations with their edge cases, and the search
// they share against a plain one. Table-driven: each table row is one case.
#include "tests/strip/model_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/strip/naive_model.h"

namespace brindlex::model {
namespace {

using namespace std::literals;

Text T(std::string_view bytes) { return Text(bytes); }

TEST(ModelText, OperationsLeaveTheirArgumentsUnchanged) {
  const Text t = T("aXa");
  const Text m = T("a");
  const Text r = T("bb");
  (void)replace_all(t, m, r);
  (void)concat(t, r);
  (void)substring(t, 2, 1);
  (void)find(t, m);
  EXPECT_EQ(t.str(), "aXa");
  EXPECT_EQ(m.str(), "a");
  EXPECT_EQ(r.str(), "bb");
}

TEST(ModelText, LengthCountsNul) {
  EXPECT_EQ(length(Text()), 0);
  EXPECT_EQ(length(T("a\0b\0"sv)), 4);
}

// ---------------------------------------------------------------------------
// concat

struct ConcatCase {
  std::string_view a, b, expected;
};

TEST(TextConcat, Table) {
  const ConcatCase cases[] = {
      {"ab", "cd", "abcd"},           {"", "cd", "cd"},     {"ab", "", "ab"}, {"", "", ""},
      {"a\0"sv, "\0b"sv, "a\0\0b"sv}, {"\r", "\n", "\r\n"},
  };
  for (const ConcatCase& c : cases) {
    const Text got = concat(T(c.a), T(c.b));
    EXPECT_EQ(got.view(), c.expected)
        << escaped(c.a) << " + " << escaped(c.b) << " gave " << escaped(got.view());
    EXPECT_EQ(length(got), static_cast<int32_t>(c.a.size() + c.b.size()));
  }
}

// ---------------------------------------------------------------------------
// substring

struct SubstringCase {
  std::string_view t;
  int32_t start, count;
  std::string_view expected;
};

TEST(TextSubstring, Table) {
  const SubstringCase cases[] = {
      {"abcdef", 1, 3, "abc"},
      {"abcdef", 6, 3, "f"},
      {"abcdef", 7, 3, ""},
      {"abcdef", 2, kMaxTextLength, "bcdef"},
      {"abcdef", 100, kMaxTextLength, ""},
      {"abcdef", kMaxTextLength, kMaxTextLength, ""},
      {"abcdef", 1, 0, ""},
      {"abcdef", 3, 0, ""},
      {"abcdef", 7, 0, ""},
      {"abcdef", 1, 6, "abcdef"},
      {"abcdef", 1, 7, "abcdef"},
      {"abcdef", 1, kMaxTextLength, "abcdef"},
      {"abcdef", 6, 1, "f"},
      {"abcdef", 3, 2, "cd"},
      {"", 1, 0, ""},
      {"", 1, 5, ""},
      {"", 1, kMaxTextLength, ""},
      {"", 2, 1, ""},
      {"a\0b\0c"sv, 2, 3, "\0b\0"sv},
      {"a\0b\0c"sv, 4, kMaxTextLength, "\0c"sv},
  };
  for (const SubstringCase& c : cases) {
    const Text got = substring(T(c.t), c.start, c.count);
    EXPECT_EQ(got.view(), c.expected) << "substring(" << escaped(c.t) << ", " << c.start << ", "
                                      << c.count << ") gave " << escaped(got.view());
  }
}

// ---------------------------------------------------------------------------
// find

struct FindCase {
  std::string_view t, needle;
  int32_t start, expected;
};

TEST(TextFind, Table) {
  const FindCase cases[] = {
      {"abc<script x", "<script", 1, 4},
      {"abc", "c", 1, 3},
      {"abc", "c", 3, 3},
      {"abc", "c", 4, 0},
      {"abc", "c", 100, 0},
      {"ABC", "b", 1, 0},
      // Any needle in the empty text, the empty needle included.
      {"", "a", 1, 0},
      {"", "", 1, 0},
      {"", "", 5, 0},
      // The empty needle in a non-empty text gives start, whatever it is.
      {"abc", "", 1, 1},
      {"abc", "", 3, 3},
      {"abc", "", 4, 4},
      {"abc", "", 7, 7},
      {"abc", "", kMaxTextLength, kMaxTextLength},
      {"abc", "abcd", 1, 0},
      {"ab  c", "  ", 1, 3},
      {"a</script>", "</script>", 1, 2},
      // The needle must fit whole between start and the end.
      {"abcab", "ab", 2, 4},
      {"abcab", "ab", 5, 0},
      {"abcab", "cab", 3, 3},
      {"abcab", "cab", 4, 0},
      {"aaa", "aa", 1, 1},
      {"aaa", "aa", 2, 2},
      {"aaa", "aa", 3, 0},
      {"abc", "abc", 1, 1},
      {"abc", "abc", 2, 0},
      // Partial matches that fail later do not hide an overlapping match.
      {"<scr<script>", "<script", 1, 5},
      {"aab", "ab", 1, 2},
      {"\r\n\r\r\n\r\n\r\n", "\r\n\r\n\r\n", 1, 4},
      // NUL bytes are compared like any other.
      {"a\0b\0c"sv, "\0c"sv, 1, 4},
      {"a\0b"sv, "\0"sv, 1, 2},
      {"ab", "\0"sv, 1, 0},
      {"a\0bc"sv, "bc", 1, 3},
      // Bytes above 127 are compared as numbers.
      {"x\xE9y", "\xE9", 1, 2},
      {"x\xC9y", "\xE9", 1, 0},
  };
  for (const FindCase& c : cases) {
    EXPECT_EQ(find(T(c.t), T(c.needle), c.start), c.expected)
        << "find(" << escaped(c.t) << ", " << escaped(c.needle) << ", " << c.start << ")";
  }
}

// Every needle of up to 5 bytes against every text of up to 8 bytes over a
// two-letter alphabet: periodic needles, near misses and overlaps all occur.
// std::string_view::find is the plain reference.
TEST(TextFind, ExhaustiveSmallAlphabetMatchesPlainSearch) {
  const auto spell = [](unsigned bits, size_t size) {
    std::string s(size, 'a');
    for (size_t i = 0; i < size; ++i) s[i] = (bits >> i) & 1 ? 'b' : 'a';
    return s;
  };
  for (size_t m = 1; m <= 5; ++m) {
    for (unsigned nb = 0; nb < (1u << m); ++nb) {
      const std::string needle = spell(nb, m);
      for (size_t n = 1; n <= 8; ++n) {
        for (unsigned tb = 0; tb < (1u << n); ++tb) {
          const std::string t = spell(tb, n);
          for (int32_t start = 1; start <= static_cast<int32_t>(n); ++start) {
            const size_t want = std::string_view(t).find(needle, static_cast<size_t>(start - 1));
            const int32_t expected =
                want == std::string_view::npos ? 0 : static_cast<int32_t>(want + 1);
            ASSERT_EQ(find(T(t), T(needle), start), expected)
                << "find(" << escaped(t) << ", " << escaped(needle) << ", " << start << ")";
          }
        }
      }
    }
  }
}

// Long needles that match all but their last byte at every position: the
// search stays linear (a quadratic one would take minutes here).
TEST(TextFind, LongNearMissesAreLinear) {
  const std::string hay(1 << 20, 'a');
  const std::string needle = std::string(1 << 12, 'a') + "b";
  EXPECT_EQ(find(T(hay), T(needle)), 0);
  EXPECT_EQ(find(T(hay + needle), T(needle)), (1 << 20) + 1);
  const std::string mixed = std::string(1 << 12, 'a') + "ba";
  EXPECT_EQ(find(T(hay + mixed), T(mixed)), (1 << 20) + 1);
}

TEST(TextFind, DefaultStartIsOne) {
  EXPECT_EQ(find(T("xxab"), T("ab")), 3);
  EXPECT_EQ(find(T("abc"), T("")), 1);
  EXPECT_EQ(find(T(""), T("")), 0);
}

// ---------------------------------------------------------------------------
// replace_all

struct ReplaceCase {
  std::string_view t, match, replacement, expected;
};

TEST(TextReplaceAll, Table) {
  const ReplaceCase cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"aaaa", "aa", "a", "aa"},
      {"     ", "  ", " ", "   "},
      {"\r\n\r\n\r\n\r\n", "\r\n\r\n\r\n", "\r\n\r\n", "\r\n\r\n\r\n"},
      {"x<p>y<p", "<p", "\r\n<p", "x\r\n<p>y\r\n<p"},
      {"&amp;lt;", "&amp;", "&", "&lt;"},
      {"abab", "ab", "", ""},
      {"AbAB", "ab", "x", "AbAB"},
      {"a\0b\0"sv, "\0"sv, "-", "a-b-"},
      // Empty match, empty subject, match longer than the subject.
      {"abc", "", "x", "abc"},
      {"", "a", "x", ""},
      {"", "", "x", ""},
      {"ab", "abc", "x", "ab"},
      // No occurrence.
      {"abc", "d", "x", "abc"},
      // The whole text, first and last positions.
      {"abc", "abc", "", ""},
      {"abc", "abc", "xyz", "xyz"},
      {"abca", "a", "[]", "[]bc[]"},
      // Inserted text is never searched, even when it holds the match.
      {"aa", "a", "aa", "aaaa"},
      {"ab", "a", "ba", "bab"},
      {"<p<p", "<p", "\r\n<p", "\r\n<p\r\n<p"},
      // Replacement joining with what follows is not rescanned.
      {"&&amp;amp;", "&amp;", "&", "&&amp;"},
      {"a  b", " ", "  ", "a    b"},
      // Of two overlapping candidates, the left one wins.
      {"\r\n\r\n\r\n\r\n\r\n", "\r\n\r\n\r\n", "\r\n\r\n", "\r\n\r\n\r\n\r\n"},
      {"abcabc", "bca", "X", "aXbc"},
      // A partial match that fails does not hide the next one.
      {"aab", "ab", "X", "aX"},
      // Longer and shorter replacements.
      {"x.y.z", ".", "...", "x...y...z"},
      {"x...y", "...", ".", "x.y"},
  };
  for (const ReplaceCase& c : cases) {
    const Text got = replace_all(T(c.t), T(c.match), T(c.replacement));
    EXPECT_EQ(got.view(), c.expected)
        << "replace_all(" << escaped(c.t) << ", " << escaped(c.match) << ", "
        << escaped(c.replacement) << ") gave " << escaped(got.view());
  }
}

TEST(TextReplaceAll, ResultLongerThanTheLimitThrows) {
  // 65 536 occurrences of "a", each replaced by 32 768 bytes: the result
  // would be 2^31 bytes, one more than the limit. replace_all counts before
  // it allocates, so this needs no memory of that size.
  const Text subject(std::string(65536, 'a'));
  const Text replacement(std::string(32768, 'b'));
  EXPECT_THROW(replace_all(subject, T("a"), replacement), TextTooLong);
  // A TextTooLong is a std::length_error.
  EXPECT_THROW(replace_all(subject, T("a"), replacement), std::length_error);
}

TEST(TextReplaceAll, ManyOccurrencesRemovedLeaveTheEmptyText) {
  const Text subject(std::string(100000, 'a'));
  const Text got = replace_all(subject, T("aa"), T(""));
  EXPECT_EQ(length(got), 0);
}

}  // namespace
}  // namespace brindlex::model
