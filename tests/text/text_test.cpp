// SPDX-License-Identifier: MIT
// Every Text and WideText operation with the edge cases that the
// engine and the front end rely on (the naive model's own operations are
// tested in tests/strip/model_text_test.cpp). Table-driven: each table row is one case.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "text/text_ops.h"

namespace brindlex {
namespace {

using namespace std::literals;

Text T(std::string_view bytes) { return Text(bytes); }

// Bytes written readably for failure messages.
std::string show(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string show(std::u16string_view units) {
  std::string out = "u\"";
  for (const char16_t u : units) {
    if (u >= 0x20 && u < 0x7F && u != '"' && u != '\\') {
      out += static_cast<char>(u);
    } else {
      char hex[12];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(u));
      out += hex;
    }
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------
// Text as a value: explicit length, NUL is content.

TEST(TextValue, EmptyTextHasLengthZero) {
  const Text empty;
  EXPECT_EQ(empty.length(), 0);
  EXPECT_TRUE(empty.empty());
  EXPECT_NE(empty.data(), nullptr);
  EXPECT_TRUE(equals(empty, T("")));
}

TEST(TextValue, NulIsOrdinaryContent) {
  const Text t = T("a\0b\0"sv);
  EXPECT_EQ(t.length(), 4);
  EXPECT_EQ(t.at(1), 'a');
  EXPECT_EQ(t.at(2), 0);
  EXPECT_EQ(t.at(3), 'b');
  EXPECT_EQ(t.at(4), 0);
  EXPECT_EQ(t.view(), "a\0b\0"sv);
  EXPECT_EQ(T("\0\0\0"sv).length(), 3);
}

TEST(TextValue, AtIsOneBasedAndUnsigned) {
  const Text t = T("x\xFF\x80"sv);
  EXPECT_EQ(t.at(1), 'x');
  EXPECT_EQ(t.at(2), 0xFF);
  EXPECT_EQ(t.at(3), 0x80);
}

TEST(TextValue, CopiesAreIndependentValues) {
  Text a = T("abc");
  Text b = a;
  EXPECT_TRUE(equals(a, b));
  a = T("xyz");
  EXPECT_EQ(b.str(), "abc");
  Text c = std::move(b);
  EXPECT_EQ(c.str(), "abc");
  Text d;
  d = c;
  c = T("");
  EXPECT_EQ(d.str(), "abc");
  Text& alias = d;
  d = alias;  // self-assignment keeps the value
  EXPECT_EQ(d.str(), "abc");
}

TEST(TextValue, OperationsLeaveTheirArgumentsUnchanged) {
  const Text t = T("aXa");
  (void)to_lower(t);
  (void)equals(t, T("axa"));
  EXPECT_EQ(t.str(), "aXa");
}

// ---------------------------------------------------------------------------
// equals

struct EqualsCase {
  std::string_view a, b;
  bool expected;
};

TEST(TextEquals, Table) {
  const EqualsCase cases[] = {
      {"abc", "abc", true},    {"abc", "ABC", false},      {"a\0"sv, "a", false},
      {"a", "a\0"sv, false},   {"a\0b"sv, "a\0b"sv, true}, {"a\0b"sv, "a\0c"sv, false},
      {"", "", true},          {"", "a", false},           {"a", "", false},
      {"", "\0"sv, false},     {"ab", "abc", false},       {"\x80", "\x80", true},
      {"\x80", "\x81", false},
  };
  for (const EqualsCase& c : cases) {
    EXPECT_EQ(equals(T(c.a), T(c.b)), c.expected) << show(c.a) << " vs " << show(c.b);
  }
}

// ---------------------------------------------------------------------------
// to_lower

unsigned char expected_lower(unsigned char b) {
  if (b >= 'A' && b <= 'Z') return static_cast<unsigned char>(b + 32);
  switch (b) {
    case 0x80:
      return 0x87;
    case 0x8E:
      return 0x84;
    case 0x8F:
      return 0x86;
    case 0x90:
      return 0x82;
    case 0x99:
      return 0x94;
    case 0x9A:
      return 0x81;
    case 0xA5:
      return 0xA4;
    default:
      return b;
  }
}

TEST(TextToLower, EveryByteThroughTheFixedTable) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const Text got = to_lower(T(all));
  ASSERT_EQ(got.length(), 256);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(got.at(b + 1), expected_lower(static_cast<unsigned char>(b))) << "byte " << b;
  }
}

struct LowerCase {
  std::string_view t, expected;
};

TEST(TextToLower, Table) {
  const LowerCase cases[] = {
      {"/HELP", "/help"},
      {"/Help", "/help"},
      {"/H", "/h"},
      {"/help", "/help"},
      {"\x80", "\x87"},
      {"\xC0", "\xC0"},
      {"\xE9", "\xE9"},
      {"\xC9", "\xC9"},
      {"1?", "1?"},
      {"", ""},
      {"@[`{", "@[`{"},  // the bytes next to A..Z and a..z stay
      {"AZaz", "azaz"},
      {"\x8E\x8F\x90\x99\x9A\xA5", "\x84\x86\x82\x94\x81\xA4"},
      {"\x87\x84\x86\x82\x94\x81\xA4", "\x87\x84\x86\x82\x94\x81\xA4"},  // small stay small
      {"A\0B"sv, "a\0b"sv},
  };
  for (const LowerCase& c : cases) {
    const Text got = to_lower(T(c.t));
    EXPECT_EQ(got.view(), c.expected) << "to_lower(" << show(c.t) << ") gave " << show(got.view());
  }
}

// ---------------------------------------------------------------------------
// WideText: first_field, trim_left_any, trim_right_any

WideText W(std::u16string_view units) { return WideText(units); }

struct FieldCase {
  std::u16string_view w, delimiter, expected;
};

TEST(WideFirstField, Table) {
  const FieldCase cases[] = {
      {u"abc>def", u">", u"abc"},
      {u">abc", u">", u""},
      {u"abc", u">", u"abc"},
      {u"", u">", u""},
      {u" \"x y\" > out.txt", u">", u" \"x y\" "},
      {u"a>b>c", u">", u"a"},
      {u"abc>", u">", u"abc"},
      // The delimiter is a whole sequence, not a set.
      {u"a>b<>c", u"<>", u"a>b"},
      {u"ab", u"ba", u"ab"},
      {u"abc", u"abc", u""},
      {u"ab", u"abc", u"ab"},
      // Units are compared as numbers: a NUL unit is content.
      {std::u16string_view(u"a\0b>c", 5), u">", std::u16string_view(u"a\0b", 3)},
      {u"a\u0100>b", u">", u"a\u0100"},
  };
  for (const FieldCase& c : cases) {
    const WideText got = first_field(W(c.w), W(c.delimiter));
    EXPECT_EQ(got.view(), c.expected) << "first_field(" << show(c.w) << ", " << show(c.delimiter)
                                      << ") gave " << show(got.view());
  }
}

struct TrimCase {
  std::u16string_view w, set, left, right;
};

TEST(WideTrim, Table) {
  const std::u16string_view bq = u" \"";
  const TrimCase cases[] = {
      {u"  \"abc\"  ", bq, u"abc\"  ", u"  \"abc"},
      {u"   ", bq, u"", u""},
      {u"\" \"", bq, u"", u""},
      {u"abc", bq, u"abc", u"abc"},
      {u"\tabc", bq, u"\tabc", u"\tabc"},
      {u" \tabc\t ", bq, u"\tabc\t ", u" \tabc\t"},
      {u"", bq, u"", u""},
      // The empty set removes nothing.
      {u"  abc  ", u"", u"  abc  ", u"  abc  "},
      // The set is a set of units: order and repetition do not matter.
      {u"\" \"x\" \"", u"\"\" ", u"x\" \"", u"\" \"x"},
      {u"abcba", u"ab", u"cba", u"abc"},
      {u"a b", bq, u"a b", u"a b"},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(trim_left_any(W(c.w), W(c.set)).view(), c.left)
        << "trim_left_any(" << show(c.w) << ", " << show(c.set) << ")";
    EXPECT_EQ(trim_right_any(W(c.w), W(c.set)).view(), c.right)
        << "trim_right_any(" << show(c.w) << ", " << show(c.set) << ")";
  }
  EXPECT_EQ(trim_right_any(trim_left_any(W(u"  \"abc\"  "), W(bq)), W(bq)).view(), u"abc");
}

TEST(WideText, EmptyMeansLengthZero) {
  EXPECT_TRUE(WideText().empty());
  EXPECT_EQ(WideText().length(), 0);
  EXPECT_FALSE(W(std::u16string_view(u"\0", 1)).empty());
  EXPECT_EQ(W(std::u16string_view(u"\0", 1)).length(), 1);
}

// ---------------------------------------------------------------------------
// to_wide / to_narrow: ISO-8859-1, every byte the unit of the same value
// and back, so a name of bytes survives the round trip (text_ops.h).

TEST(WideConversion, EmptyBothWays) {
  EXPECT_TRUE(to_wide(Text()).empty());
  EXPECT_TRUE(to_narrow(std::u16string_view()).empty());
}

TEST(WideConversion, AsciiUnitForUnitBothWays) {
  const std::string_view ascii = "/help *.html a?b \"x y\" > out.txt";
  const WideText w = to_wide(T(ascii));
  ASSERT_EQ(w.length(), static_cast<int32_t>(ascii.size()));
  for (size_t i = 0; i < ascii.size(); ++i) EXPECT_EQ(w.view()[i], char16_t(ascii[i]));
  EXPECT_EQ(to_narrow(w.view()).view(), ascii);
}

TEST(WideConversion, NulInTheMiddleIsConverted) {
  const WideText w = to_wide(T("a\0b"sv));
  EXPECT_EQ(w.view(), std::u16string_view(u"a\0b", 3));
  EXPECT_EQ(to_narrow(w.view()).view(), "a\0b"sv);
}

// A view into a longer string: the units around it are not read, nor is a
// NUL looked for at its end.
TEST(WideConversion, NarrowTakesOnlyTheUnitsOfItsView) {
  const std::u16string_view line = u"x a.htm y";
  EXPECT_EQ(to_narrow(line.substr(2, 5)).view(), "a.htm");
}

struct NarrowCase {
  std::u16string_view w;
  std::string_view expected;
};

#ifdef _WIN32
constexpr UINT kWesternCodePage = 1252;

// The system's ANSI code page; the cases are those of the Western one, the
// code page of Wine and of most Windows installations in the West.
TEST(WideConversion, AnsiCodePageBothWays) {
  if (GetACP() != kWesternCodePage) GTEST_SKIP() << "the ANSI code page is " << GetACP();
  const NarrowCase cases[] = {
      {u"\u00E9t\u00E9.htm", "\xE9t\xE9.htm"},
      {u"\u20AC", "\x80"},
      {u"\u00FF", "\xFF"},
  };
  for (const NarrowCase& c : cases) {
    EXPECT_EQ(to_narrow(c.w).view(), c.expected) << "to_narrow(" << show(c.w) << ")";
    EXPECT_EQ(to_wide(T(c.expected)).view(), c.w) << "to_wide of " << show(c.w);
  }
  // A character it lacks has no byte of its own, so its name does not come
  // back unchanged.
  EXPECT_EQ(to_narrow(u"a\u4E2Db").view(), "a?b");
  EXPECT_NE(to_wide(to_narrow(u"a\u4E2Db")).view(), u"a\u4E2Db");
}
#else
TEST(WideConversion, EveryByteMapsToTheUnitOfTheSameValueAndBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const WideText w = to_wide(T(all));
  ASSERT_EQ(w.length(), 256);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(w.view()[b], char16_t(b)) << "byte " << b;
  EXPECT_EQ(to_narrow(w.view()).view(), all);
}

TEST(WideConversion, UnitsAbove255BecomeQuestionMarks) {
  const NarrowCase cases[] = {
      {u"\u0100", "?"},
      {u"a\u20ACb", "a?b"},
      {u"\u00FF\u0100", "\xFF?"},
      {u"\uFFFF", "?"},
      // A surrogate pair is two units, each above 255: two question marks.
      {u"x\U0001F600y", "x??y"},
  };
  for (const NarrowCase& c : cases) {
    EXPECT_EQ(to_narrow(c.w).view(), c.expected) << "to_narrow(" << show(c.w) << ")";
  }
  // So such a name does not come back unchanged.
  EXPECT_NE(to_wide(to_narrow(u"a\u20ACb")).view(), u"a\u20ACb");
}
#endif

// ---------------------------------------------------------------------------
// TextBuilder: a limit it never grows past.

// A large-buffer memory that keeps a record of its calls, over the C
// library's.
struct MemoryCall {
  char kind;  // 'm'ap, 'r'emap, 'u'nmap
  size_t size;
  bool operator==(const MemoryCall&) const = default;
};
std::vector<MemoryCall> g_memory_calls;
void* record_map(size_t size) noexcept {
  g_memory_calls.push_back({'m', size});
  return std::malloc(size);
}
void* record_remap(void* data, size_t /*old_size*/, size_t size) noexcept {
  g_memory_calls.push_back({'r', size});
  return std::realloc(data, size);
}
void record_unmap(void* data, size_t size) noexcept {
  g_memory_calls.push_back({'u', size});
  std::free(data);
}
constexpr LargeBufferPolicy kRecordedMemory{
    .granule = 4096, .map = &record_map, .remap = &record_remap, .unmap = &record_unmap};

// Every buffer from the threshold on comes from the policy's memory, first
// reservation, growth and a smaller buffer grown past it alike, with its
// bytes; none below; and each goes back to the memory it came from, at the
// size it was given, even once the policy is gone.
TEST(TextBuilderTest, LargeBuffersComeFromThePolicysMemory) {
  keep_spare_buffers({});  // every buffer fresh, and let go at once
  g_memory_calls.clear();
  set_large_buffer_policy(kRecordedMemory);
  using Calls = std::vector<MemoryCall>;
  {
    TextBuilder small(kMaxTextLength, 4096);
    small.append(std::string(10000, 'a'));
    TextBuilder spare_sized(kMaxTextLength, kSpareFrom);  // large, but below the threshold
    EXPECT_EQ(g_memory_calls, Calls{});
    const std::string bytes(kLargeBuffer + 1, 'x');
    spare_sized.append(bytes.substr(0, 1000));
    spare_sized.append(bytes.substr(1000));  // grows past the threshold: copied over
    ASSERT_EQ(g_memory_calls.size(), 1u);
    EXPECT_EQ(g_memory_calls[0].kind, 'm');
    EXPECT_GE(g_memory_calls[0].size, bytes.size());
    EXPECT_EQ(spare_sized.finish().view(), bytes);
    EXPECT_EQ(g_memory_calls[1], (MemoryCall{'u', g_memory_calls[0].size}));
  }
  g_memory_calls.clear();
  {
    TextBuilder large(kMaxTextLength, kLargeBuffer);
    EXPECT_EQ(g_memory_calls, (Calls{{'m', kLargeBuffer}}));
    const std::string bytes(2 * kLargeBuffer + 3, 'y');
    large.append(bytes);  // grows where the memory can
    ASSERT_EQ(g_memory_calls.size(), 2u);
    EXPECT_EQ(g_memory_calls[1].kind, 'r');
    const size_t grown = g_memory_calls[1].size;
    EXPECT_GE(grown, bytes.size());
    Text text = large.finish();
    EXPECT_EQ(text.view(), bytes);
    set_large_buffer_policy({});
    TextBuilder after(kMaxTextLength, kLargeBuffer);  // the C library's now
    after.append("z");
    EXPECT_EQ(g_memory_calls.size(), 2u);
    // `text` goes back to the recorded memory as it is let go, policy or none.
    g_memory_calls.clear();
    { const Text gone = std::move(text); }
    EXPECT_EQ(g_memory_calls, (Calls{{'u', grown}}));
  }
  // A spare kept in the store goes back there too when it is dropped.
  keep_spare_buffers({.buffers = 1, .bytes = kLargeBuffer});
  set_large_buffer_policy(kRecordedMemory);
  g_memory_calls.clear();
  {
    TextBuilder kept(kMaxTextLength, kLargeBuffer);
    kept.append("k");
    const Text text = kept.finish();
  }
  set_large_buffer_policy({});
  EXPECT_EQ(g_memory_calls, (Calls{{'m', kLargeBuffer}}));
  keep_spare_buffers({});
  EXPECT_EQ(g_memory_calls, (Calls{{'m', kLargeBuffer}, {'u', kLargeBuffer}}));
  keep_spare_buffers(kDefaultSpareLimits);
}

// Under a granule, a large buffer fills whole granules, first reservation
// and growth alike; small buffers, and sizes already whole, keep their size.
TEST(TextBuilderTest, LargeBuffersFillWholeGranules) {
  constexpr size_t kGranule = size_t{1} << 21;
  static_assert(kLargeBuffer == 2 * kGranule);
  keep_spare_buffers({});
  g_memory_calls.clear();
  LargeBufferPolicy policy = kRecordedMemory;
  policy.granule = kGranule;
  set_large_buffer_policy(policy);
  const struct {
    size_t size;
    size_t rounded;
  } cases[] = {
      {4096, 4096},
      {kLargeBuffer - 1, kLargeBuffer - 1},  // not large: left alone
      {kLargeBuffer, kLargeBuffer},
      {kLargeBuffer + 1, 3 * kGranule},
      {3 * kGranule - 1, 3 * kGranule},
  };
  for (const auto& c : cases) EXPECT_EQ(large_buffer_size(c.size), c.rounded) << c.size;
  {
    TextBuilder large(kMaxTextLength, kLargeBuffer + 1);
    const std::string bytes(3 * kLargeBuffer, 'y');
    large.append(bytes);
    ASSERT_EQ(g_memory_calls.size(), 2u);
    for (const MemoryCall& call : g_memory_calls) EXPECT_EQ(call.size % kGranule, 0u) << call.size;
    EXPECT_GE(g_memory_calls[1].size, bytes.size());
    EXPECT_EQ(large.finish().view(), bytes);
  }
  set_large_buffer_policy({});
  EXPECT_EQ(large_buffer_size(kLargeBuffer + 1), kLargeBuffer + 1);
  keep_spare_buffers(kDefaultSpareLimits);
}

TEST(TextBuilderTest, BuildsWhatWasAppended) {
  TextBuilder b;
  b.append("ab", 2);
  b.push_back('\0');
  b.append("cd"sv);
  b.append("", 0);
  EXPECT_EQ(b.size(), 5u);
  const Text t = b.finish();
  EXPECT_EQ(t.view(), "ab\0cd"sv);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(b.finish().empty());
}

TEST(TextBuilderTest, EmptyBuilderGivesTheEmptyText) {
  TextBuilder b;
  EXPECT_TRUE(b.finish().empty());
  TextBuilder reserved(kMaxTextLength, 1000);
  EXPECT_TRUE(reserved.finish().empty());
}

TEST(TextBuilderTest, LargeResultKeepsEveryByte) {
  TextBuilder b;
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    const char c = static_cast<char>(i * 7);
    b.push_back(c);
    expected.push_back(c);
  }
  EXPECT_EQ(b.finish().view(), expected);
}

struct LimitCase {
  int32_t limit;
  size_t capacity;
};

TEST(TextBuilderTest, AppendPastTheLimitThrows) {
  const LimitCase cases[] = {{0, 0},    {1, 0},    {5, 0},       {5, 100},    {4095, 0},  {4096, 0},
                             {4097, 0}, {5000, 0}, {5000, 4999}, {10000, 64}, {100000, 1}};
  for (const LimitCase& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " capacity " + std::to_string(c.capacity));
    {
      // push_back up to the limit is fine; one more throws.
      TextBuilder b(c.limit, c.capacity);
      for (int32_t i = 0; i < c.limit; ++i) b.push_back('x');
      EXPECT_THROW(b.push_back('y'), TextTooLong);
      EXPECT_THROW(b.append("y", 1), TextTooLong);
      EXPECT_EQ(b.finish().view(), std::string(static_cast<size_t>(c.limit), 'x'));
    }
    {
      // One append of exactly the limit is fine; any further byte throws.
      const std::string full(static_cast<size_t>(c.limit), 'z');
      TextBuilder b(c.limit, c.capacity);
      b.append(full);
      EXPECT_THROW(b.append("z", 1), TextTooLong);
      EXPECT_EQ(b.finish().view(), full);
    }
    {
      // One append of the limit plus one throws at once.
      const std::string over(static_cast<size_t>(c.limit) + 1, 'z');
      TextBuilder b(c.limit, c.capacity);
      EXPECT_THROW(b.append(over), TextTooLong);
    }
    if (c.limit >= 2) {
      // Half, then more than the rest.
      const std::string half(static_cast<size_t>(c.limit / 2), 'h');
      const std::string rest(static_cast<size_t>(c.limit - c.limit / 2) + 1, 'r');
      TextBuilder b(c.limit, c.capacity);
      b.append(half);
      EXPECT_THROW(b.append(rest), TextTooLong);
    }
  }
}

// ---------------------------------------------------------------------------
// Spare buffers: large buffers let go are taken again, smallest fit first,
// within their limits, from any thread.

constexpr size_t kMiB = size_t{1} << 20;

// Each case starts with no spares and no large-buffer policy, whatever the
// tests before it left (all may run in one process), and leaves the
// process's own limits behind.
class SpareBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_large_buffer_policy({});
    keep_spare_buffers({});
  }
  void TearDown() override { keep_spare_buffers(kDefaultSpareLimits); }
};

// A text of exactly `size` bytes of `fill`, in a buffer of exactly `size`
// (no large-buffer policy is installed here).
Text filled(size_t size, char fill) {
  TextBuilder builder(kMaxTextLength, size);
  builder.append(std::string(size, fill));
  return builder.finish();
}

bool same_held(SpareBuffers held, size_t buffers, size_t bytes) {
  return held.buffers == buffers && held.bytes == bytes;
}

// Spares of 1, 2 and 4 MiB, made while none is kept (so that each is a
// buffer of its own), then given back in that order under `limits`.
void give_back_three(const SpareBuffers& limits) {
  keep_spare_buffers({});
  std::optional<Text> texts[] = {filled(1 * kMiB, '1'), filled(2 * kMiB, '2'),
                                 filled(4 * kMiB, '4')};
  keep_spare_buffers(limits);
  for (std::optional<Text>& text : texts) text.reset();
}

TEST_F(SpareBufferTest, TheSmallestThatHoldsItIsTaken) {
  give_back_three({.buffers = 4, .bytes = 64 * kMiB});
  ASSERT_TRUE(same_held(spare_buffers_held(), 3, 7 * kMiB));
  const struct {
    size_t asked;
    size_t taken;  // the capacity of the spare it gets
  } cases[] = {
      {kSpareFrom, 1 * kMiB}, {1 * kMiB, 1 * kMiB},     {1 * kMiB + 1, 2 * kMiB},
      {3 * kMiB, 4 * kMiB},   {4 * kMiB - 7, 4 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    TextBuilder builder(kMaxTextLength, c.asked);
    EXPECT_TRUE(same_held(spare_buffers_held(), 2, 7 * kMiB - c.taken));
    // Its old bytes are of no account: what is appended is what it holds.
    builder.append(std::string(c.asked, 'n'));
    const Text text = builder.finish();
    EXPECT_EQ(text.view(), std::string(c.asked, 'n'));
    EXPECT_EQ(held_bytes(text), c.taken);
  }
  EXPECT_TRUE(same_held(spare_buffers_held(), 3, 7 * kMiB));
}

TEST_F(SpareBufferTest, TheLimitsKeepTheLargest) {
  const struct {
    SpareBuffers limits;
    SpareBuffers held;  // after 1, 2 and 4 MiB are given back in turn
  } cases[] = {
      {{.buffers = 4, .bytes = 64 * kMiB}, {.buffers = 3, .bytes = 7 * kMiB}},
      {{.buffers = 2, .bytes = 64 * kMiB}, {.buffers = 2, .bytes = 6 * kMiB}},
      {{.buffers = 1, .bytes = 64 * kMiB}, {.buffers = 1, .bytes = 4 * kMiB}},
      // 1 and 2 MiB are 3; 4 MiB more goes over, so the smallest go first.
      {{.buffers = 4, .bytes = 5 * kMiB}, {.buffers = 1, .bytes = 4 * kMiB}},
      // A buffer larger than the limit in bytes is never kept.
      {{.buffers = 4, .bytes = 3 * kMiB}, {.buffers = 2, .bytes = 3 * kMiB}},
      {{.buffers = 0, .bytes = 64 * kMiB}, {}},
      {{.buffers = 4, .bytes = 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.buffers) + " buffers, " + std::to_string(c.limits.bytes));
    give_back_three(c.limits);
    EXPECT_TRUE(same_held(spare_buffers_held(), c.held.buffers, c.held.bytes));
  }
  // Lower limits let the spares beyond them go at once, the smallest first.
  give_back_three({.buffers = 4, .bytes = 64 * kMiB});
  keep_spare_buffers({.buffers = 1, .bytes = 64 * kMiB});
  EXPECT_TRUE(same_held(spare_buffers_held(), 1, 4 * kMiB));
  // The number of spares has a ceiling of its own.
  keep_spare_buffers({.buffers = 10 * kMostSpareBuffers, .bytes = 64 * kMiB});
  EXPECT_EQ(spare_buffer_limits().buffers, kMostSpareBuffers);
  keep_spare_buffers({});
  EXPECT_TRUE(same_held(spare_buffers_held(), 0, 0));
}

// With no spare large enough, the largest grows: the builder gets all it
// asked for, and what it gives back is the larger buffer.
TEST_F(SpareBufferTest, WithoutOneLargeEnoughTheLargestGrows) {
  give_back_three({.buffers = 4, .bytes = 64 * kMiB});
  {
    TextBuilder builder(kMaxTextLength, 6 * kMiB);
    EXPECT_TRUE(same_held(spare_buffers_held(), 2, 3 * kMiB));
    builder.append(std::string(6 * kMiB, 'g'));
    const Text text = builder.finish();
    EXPECT_EQ(text.view(), std::string(6 * kMiB, 'g'));
    EXPECT_EQ(held_bytes(text), 6 * kMiB);
  }
  EXPECT_TRUE(same_held(spare_buffers_held(), 3, 9 * kMiB));
}

// Small buffers are the C library's alone; a builder that grows past
// kSpareFrom takes a spare, its bytes so far copied over.
TEST_F(SpareBufferTest, OnlyLargeBuffersAreSpares) {
  keep_spare_buffers({});
  keep_spare_buffers({.buffers = 4, .bytes = 64 * kMiB});
  {
    const Text small = filled(kSpareFrom - 1, 'q');
    EXPECT_EQ(held_bytes(small), kSpareFrom - 1);
    const Text copied(small.view());
    EXPECT_EQ(held_bytes(copied), kSpareFrom - 1);
  }
  EXPECT_TRUE(same_held(spare_buffers_held(), 0, 0));
  std::string expected;
  TextBuilder grown;
  for (size_t i = 0; expected.size() < 2 * kSpareFrom; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    grown.push_back(c);
    expected.push_back(c);
  }
  {
    const Text text = grown.finish();
    EXPECT_EQ(text.view(), expected);
    EXPECT_GE(held_bytes(text), expected.size());
  }
  EXPECT_EQ(spare_buffers_held().buffers, 1u);
  // An empty result gives its buffer back at once.
  {
    TextBuilder reserved(kMaxTextLength, 2 * kMiB);
    EXPECT_EQ(spare_buffers_held().buffers, 0u);
    EXPECT_TRUE(reserved.finish().empty());
    EXPECT_EQ(spare_buffers_held().buffers, 1u);
  }
  keep_spare_buffers({});
}

// A text in a spare is still a value: a copy owns bytes of its own, a move
// hands the buffer over, and a text assigned over gives its buffer back.
TEST_F(SpareBufferTest, TextsInSparesAreValues) {
  keep_spare_buffers({});
  keep_spare_buffers({.buffers = 4, .bytes = 64 * kMiB});
  // 2 MiB of text in a buffer of 3, so that an exact copy shows.
  TextBuilder builder(kMaxTextLength, 3 * kMiB);
  builder.append(std::string(2 * kMiB, 'o'));
  Text original = builder.finish();
  EXPECT_EQ(held_bytes(original), 3 * kMiB);  // kept whole, to go back whole
  const char* const buffer = original.data();
  const Text copy = original;
  EXPECT_NE(copy.data(), buffer);
  EXPECT_EQ(held_bytes(copy), 2 * kMiB);  // its length: an exact copy
  Text moved = std::move(original);
  EXPECT_EQ(moved.data(), buffer);
  EXPECT_TRUE(same_held(spare_buffers_held(), 0, 0));
  moved = filled(1 * kMiB, 'm');  // takes no spare: there is none yet
  EXPECT_TRUE(same_held(spare_buffers_held(), 1, 3 * kMiB));
  EXPECT_EQ(moved.view(), std::string(1 * kMiB, 'm'));
  EXPECT_EQ(copy.view(), std::string(2 * kMiB, 'o'));
  keep_spare_buffers({});
}

// Texts made on some threads and let go on others: each holds its own
// bytes to the end (two texts never share a spare), and the spares stay
// within their limits.
TEST_F(SpareBufferTest, ThreadsShareTheSpares) {
  keep_spare_buffers({});
  constexpr SpareBuffers kLimits{.buffers = 6, .bytes = 16 * kMiB};
  keep_spare_buffers(kLimits);
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::mutex mutex;
  std::vector<Text> passed;  // made on one thread, let go on another
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const char fill = static_cast<char>('A' + (t * kRounds + round) % 50);
        const size_t size =
            kSpareFrom + static_cast<size_t>((t * 7 + round * 13) % 16) * kSpareFrom;
        Text text = filled(size, fill);
        Text other;
        {
          const std::lock_guard<std::mutex> hold(mutex);
          passed.push_back(std::move(text));
          other = std::move(passed.front());
          passed.erase(passed.begin());
        }
        const char expected = other.view().front();
        if (other.view().find_first_not_of(expected) != std::string_view::npos) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  passed.clear();
  const SpareBuffers held = spare_buffers_held();
  EXPECT_LE(held.buffers, kLimits.buffers);
  EXPECT_LE(held.bytes, kLimits.bytes);
  EXPECT_GT(held.buffers, 0u);
  keep_spare_buffers({});
}

}  // namespace
}  // namespace brindlex
