// The real engine against the naive model, byte for byte: strip_markup and
// each of the eight stages, (a) on every input up to a small length over an
// alphabet of marker fragments and (b) on many seeded random documents built
// from the constructs that matter and their near misses.
//
// Each stage is compared twice: on the raw input (a stage must give its
// rule's result on any text) and on the text that the model's pipeline hands
// it (the input it sees inside strip_markup). On a mismatch the test prints
// the input, a minimal input that still fails (found by removing bytes), and
// both outputs, with bytes escaped readably.
//
// Tests whose name contains "Slow" are registered with the ctest label
// "slow" (tests/strip/CMakeLists.txt); `ctest -LE slow` leaves them out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "strip/strip.h"
#include "tests/strip/naive_model.h"

namespace brindlex {
namespace {

using model::escaped;
using Stage = Text (*)(const Text&);

// The real stages, in the order of model::kStages.
constexpr Stage kRealStages[8] = {
    &brindlex::normalize_line_breaks, &brindlex::remove_script_blocks,
    &brindlex::insert_block_breaks,   &brindlex::scan_markup,
    &brindlex::collapse_spaces,       &brindlex::trim_line_spaces,
    &brindlex::limit_blank_lines,     &brindlex::decode_entities};

struct Mismatch {
  std::string function;  // what was called, e.g. "scan_markup (on raw input)"
  std::string input;     // the bytes that function was given
  std::string expected;  // the model's result
  std::string actual;    // the engine's result, or what it threw
};

std::string describe(const Mismatch& m) {
  return m.function + "\n    input  " + escaped(m.input) + "\n    model  " +
         escaped(m.expected) + "\n    engine " + m.actual;
}

// Runs a real stage; a throw is a mismatch too (the model did not throw).
std::optional<Mismatch> check_stage(const char* name, const char* where, Stage real,
                                    const Text& input, const Text& expected) {
  std::string actual;
  try {
    const Text got = real(input);
    if (equals(got, expected)) return std::nullopt;
    actual = escaped(got);
  } catch (const std::exception& e) {
    actual = std::string("threw ") + e.what();
  }
  return Mismatch{std::string(name) + " (" + where + ")", input.str(), expected.str(), actual};
}

struct Options {
  bool check_limits = false;  // also strip_markup(doc, n) and (doc, n - 1)
};

// The first difference between engine and model on this document, if any.
std::optional<Mismatch> first_mismatch(std::string_view doc_bytes, const Options& options = {}) {
  const Text doc(doc_bytes);

  // The model's pipeline: stage_inputs[k] is what stage k + 1 receives.
  Text stage_inputs[9];
  stage_inputs[0] = doc;
  for (int k = 0; k < 8; ++k) stage_inputs[k + 1] = model::kStages[k].stage(stage_inputs[k]);
  const Text& expected = stage_inputs[8];

  // The whole engine.
  const StripResult r = strip_markup(doc);
  if (r.status != StripStatus::kOk || !equals(r.text, expected)) {
    std::string actual = r.status == StripStatus::kOk ? escaped(r.text)
                                                      : "failed with status " +
                                                            std::to_string(int(r.status));
    return Mismatch{"strip_markup", doc.str(), expected.str(), actual};
  }
  if (options.check_limits) {
    const int32_t n = expected.length();
    const StripResult fits = strip_markup(doc, n);
    if (fits.status != StripStatus::kOk || !equals(fits.text, expected)) {
      return Mismatch{"strip_markup with max_length = length of the result", doc.str(),
                      expected.str(),
                      "status " + std::to_string(int(fits.status)) + " " + escaped(fits.text)};
    }
    if (n > 0) {
      const StripResult over = strip_markup(doc, n - 1);
      if (over.status != StripStatus::kTooLong || !over.text.empty()) {
        return Mismatch{"strip_markup with max_length = length of the result - 1", doc.str(),
                        "status kTooLong and the empty text",
                        "status " + std::to_string(int(over.status)) + " " + escaped(over.text)};
      }
    }
  }

  // Each stage on the text the pipeline hands it.
  for (int k = 0; k < 8; ++k) {
    if (auto m = check_stage(model::kStages[k].name, "in the pipeline", kRealStages[k],
                             stage_inputs[k], stage_inputs[k + 1])) {
      return m;
    }
  }
  // Each stage on the raw document (stage 1 was just done on it; a stage
  // whose pipeline input is the document itself was just done too).
  for (int k = 1; k < 8; ++k) {
    if (equals(stage_inputs[k], doc)) continue;
    if (auto m = check_stage(model::kStages[k].name, "on the raw input", kRealStages[k], doc,
                             model::kStages[k].stage(doc))) {
      return m;
    }
  }
  return std::nullopt;
}

// A smaller input that still fails: greedily remove chunks of bytes, from
// large to single bytes, while any mismatch remains.
std::string minimize(std::string failing) {
  bool progress = true;
  while (progress) {
    progress = false;
    for (size_t chunk = failing.size() / 2; chunk >= 1; chunk /= 2) {
      for (size_t at = 0; at + chunk <= failing.size();) {
        std::string shorter = failing.substr(0, at) + failing.substr(at + chunk);
        if (first_mismatch(shorter)) {
          failing = std::move(shorter);
          progress = true;
        } else {
          ++at;
        }
      }
      if (chunk == 1) break;
    }
  }
  return failing;
}

std::string report(std::string_view doc, const Mismatch& m, const std::string& context) {
  std::string out = context + "\n  document " + escaped(doc) + "\n  " + describe(m);
  const std::string small = minimize(std::string(doc));
  if (auto sm = first_mismatch(small)) {
    out += "\n  minimal failing document " + escaped(small) + "\n  " + describe(*sm);
  }
  return out;
}

// ---------------------------------------------------------------------------
// (a) Every input up to a small length over an alphabet of marker fragments.

// Fragments of every marker the rules know, so that concatenations build the
// markers, their near misses and the junctions (cutting "<script>x</script>"
// out of "<scr" ... "ipt>" makes "<script>").
const std::vector<std::string> kFragments = {
    "<",    ">",         "\"",   "'",   "<!--", "-->", "-",   "!",
    "<script", "</script>", "<scr", "ipt>", "<p",   "</t", "<br", "\r",
    "\n",   " ",         "&amp;", "&lt;", "&nbsp;", "&",  "a",   "<P"};

// A smaller alphabet of single bytes, for longer inputs: every byte that any
// rule looks at, with one ordinary letter.
const std::vector<std::string> kBytes = {"<", ">", "\"", "!", "-", "\r", "\n", " ", "a"};

struct Exhaustive {
  uint64_t inputs = 0;
  uint64_t mismatches = 0;
  std::vector<std::string> reports;
};

// Every sequence of up to max_length fragments, shorter ones first. With
// parts > 1, only the sequences whose first fragment's index is `part`
// modulo `parts` (the empty one goes to part 0), so that ctest can run the
// parts side by side.
Exhaustive run_exhaustive(const std::vector<std::string>& alphabet, int max_length,
                          size_t part = 0, size_t parts = 1) {
  Exhaustive result;
  std::vector<size_t> digits;
  std::string doc;
  for (int length = 0; length <= max_length; ++length) {
    digits.assign(static_cast<size_t>(length), 0);
    for (;;) {
      if (digits.empty() ? part == 0 : digits[0] % parts == part) {
        doc.clear();
        for (const size_t d : digits) doc += alphabet[d];
        ++result.inputs;
        if (auto m = first_mismatch(doc)) {
          ++result.mismatches;
          if (result.reports.size() < 3) {
            result.reports.push_back(report(doc, *m, "exhaustive, " + std::to_string(length) +
                                                         " fragments"));
          }
        }
      }
      // Next sequence of this length (an odometer over the alphabet).
      size_t i = digits.size();
      while (i > 0 && ++digits[i - 1] == alphabet.size()) digits[--i] = 0;
      if (i == 0) break;
    }
  }
  return result;
}

void expect_no_mismatch(const Exhaustive& r, const char* what) {
  std::printf("%s: %llu inputs, %llu mismatches\n", what,
              static_cast<unsigned long long>(r.inputs),
              static_cast<unsigned long long>(r.mismatches));
  EXPECT_EQ(r.mismatches, 0u) << what << ": " << r.mismatches << " of " << r.inputs
                              << " inputs differ";
  for (const std::string& s : r.reports) ADD_FAILURE() << s;
}

constexpr size_t kParts = 4;

class EquivalenceExhaustive : public ::testing::TestWithParam<size_t> {};

TEST_P(EquivalenceExhaustive, EveryInputOfUpToFourFragments) {
  expect_no_mismatch(run_exhaustive(kFragments, 4, GetParam(), kParts),
                     "24 fragments, up to 4");
}

TEST_P(EquivalenceExhaustive, EveryInputOfUpToFiveBytes) {
  expect_no_mismatch(run_exhaustive(kBytes, 5, GetParam(), kParts), "9 bytes, up to 5");
}

INSTANTIATE_TEST_SUITE_P(Part, EquivalenceExhaustive, ::testing::Range<size_t>(0, kParts));

class EquivalenceSlowExhaustive : public ::testing::TestWithParam<size_t> {};

TEST_P(EquivalenceSlowExhaustive, EveryInputOfUpToFiveFragments) {
  expect_no_mismatch(run_exhaustive(kFragments, 5, GetParam(), kParts),
                     "24 fragments, up to 5");
}

TEST_P(EquivalenceSlowExhaustive, EveryInputOfUpToSevenBytes) {
  expect_no_mismatch(run_exhaustive(kBytes, 7, GetParam(), kParts), "9 bytes, up to 7");
}

INSTANTIATE_TEST_SUITE_P(Part, EquivalenceSlowExhaustive, ::testing::Range<size_t>(0, kParts));

// ---------------------------------------------------------------------------
// (b) Seeded random documents built from the constructs that matter.

// SplitMix64: small, and the same sequence on every platform and library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(size_t one_in) { return below(one_in) == 0; }
  template <typename List>
  const auto& pick(const List& list) {
    return list[below(std::size(list))];
  }

 private:
  uint64_t state_;
};

const char* const kWords[] = {"a", "b", "x", "hello", "T", "p", "t", "r", "iv", "script",
                              "SCRIPT", "div", "br", "lt;", "amp;", "nbsp;", "ipt>", "/"};
const char* const kScriptPieces[] = {
    "<script>",   "<script type=\"text/javascript\">", "</script>", "<scr",      "ipt>",
    "</scr",      "<scripts>",  "<SCRIPT>",        "</SCRIPT>",     "<script",   "</script",
    "script>",    "<Script>",   "</ script>",      "<script>x<y>\"z</script>",
    "<scr<script>x</script>ipt>",                  "</scr<script></script>ipt>",
    "<script></script>", "<script<script>",        "</script></script>"};
const char* const kCommentPieces[] = {"<!--", "-->", "<!-",    "--",   "->",         "<!-->",
                                      "<!--->", "--!>", "<!-- x -->", "- ->", "<!---->",
                                      "<!", "!--", "-- >", "<!-- -- -->"};
const char* const kTagPieces[] = {"<a href=\"x\">", "<b>",    "</b>",        "<",
                                  ">",              "\"",     "'",           "<a title='x>y'>",
                                  "<a title=\"x>y\">", "<img alt=\"", "<span>", "<h1>",
                                  "<li>",           "<hr>",   "</br>",       "<a\">\">",
                                  "<<",             ">>",     "<>",          "</"};
const char* const kBlockSuffixes[] = {">", "re>", "aram>", " class=x>", "", "/>", "d>",
                                      "able>", "r>", "\"", " "};
const char* const kBlockNearMisses[] = {"<Div>", "<Br>", "<bR>", "<dIV>", "< p>", "<d",
                                        "iv>",   "<b",   "r>",   "<D",    "IV>",  "<di",
                                        "</d",   "</D",  "<B",   "R>",    "</br", "<BR "};
const char* const kEntityNearMisses[] = {"&nbsp", "&NBSP;", "&amp",  "&#160;", "&",
                                         ";",     "&l",     "t;",    "&am",    "p;",
                                         "&md",   "ash;",   "&amp;lt;", "&amp;amp;", "&Amp;",
                                         "&lt",   "&gt",    "&&",    "&quot",  "&rsquo"};
const char kSingleBytes[] = "<>\"'!-/&; \r\n\tabpt";

void append_random(Random& rnd, std::string& doc, int depth);

void append_piece(Random& rnd, std::string& doc, int depth) {
  switch (rnd.below(15)) {
    case 0: doc += rnd.pick(kWords); break;
    case 1:
      if (rnd.chance(4)) {
        doc += static_cast<char>(rnd.below(256));  // NUL, high bytes, anything
      } else {
        doc += kSingleBytes[rnd.below(sizeof kSingleBytes - 1)];
      }
      break;
    case 2: doc.append(1 + rnd.below(6), ' '); break;
    case 3: {
      static const char* const kBreaks[] = {"\r", "\n", "\r\n"};
      const size_t n = 1 + rnd.below(6);
      for (size_t i = 0; i < n; ++i) doc += rnd.pick(kBreaks);
      break;
    }
    case 4: doc += rnd.pick(kScriptPieces); break;
    case 5: doc += rnd.pick(kCommentPieces); break;
    case 6: doc += rnd.pick(kTagPieces); break;
    case 7:
      doc += rnd.pick(model::kBlockPrefixes);
      doc += rnd.pick(kBlockSuffixes);
      break;
    case 8: doc += rnd.pick(kBlockNearMisses); break;
    case 9: doc += rnd.pick(model::kEntities).name; break;
    case 10: doc += rnd.pick(kEntityNearMisses); break;
    case 11: {
      // Spaces and line breaks mixed, as around tags that the scanner drops.
      const size_t n = 2 + rnd.below(8);
      static const char* const kMix[] = {" ", "\r\n", "  ", "&nbsp;", "<b>", "<p>", "\r"};
      for (size_t i = 0; i < n; ++i) doc += rnd.pick(kMix);
      break;
    }
    default: {
      // A construct around a random inside: scripts, comments, tags,
      // quoted values, and the script junction.
      if (depth >= 3) {
        doc += rnd.pick(kWords);
        break;
      }
      static const char* const kOpen[] = {"<script>", "<!--", "<p>", "<a title=\"",
                                          "<scr<script>", "<td>", "<SCRIPT>", "<div>"};
      static const char* const kClose[] = {"</script>", "-->", "</p>", "\">",
                                           "</script>ipt>", "</td>", "</SCRIPT>", "</div>"};
      const size_t which = rnd.below(std::size(kOpen));
      doc += kOpen[which];
      append_random(rnd, doc, depth + 1);
      if (!rnd.chance(5)) doc += kClose[which];  // sometimes left open
      break;
    }
  }
}

void append_random(Random& rnd, std::string& doc, int depth) {
  static const size_t kMaxPieces[] = {3, 6, 12, 30, 80};
  const size_t most = kMaxPieces[rnd.below(std::size(kMaxPieces))] >> depth;
  const size_t n = 1 + rnd.below(most == 0 ? 1 : most);
  for (size_t i = 0; i < n; ++i) append_piece(rnd, doc, depth);
}

std::string random_document(uint64_t seed) {
  Random rnd(seed);
  std::string doc;
  append_random(rnd, doc, 0);
  return doc;
}

void run_random(uint64_t first_seed, uint64_t count) {
  uint64_t mismatches = 0;
  int reported = 0;
  size_t bytes = 0;
  for (uint64_t seed = first_seed; seed < first_seed + count; ++seed) {
    const std::string doc = random_document(seed);
    bytes += doc.size();
    if (auto m = first_mismatch(doc, Options{.check_limits = true})) {
      ++mismatches;
      if (reported++ < 3) {
        ADD_FAILURE() << report(doc, *m, "random document, seed " + std::to_string(seed));
      }
    }
  }
  std::printf("random documents: seeds %llu..%llu, %zu bytes in all, %llu mismatches\n",
              static_cast<unsigned long long>(first_seed),
              static_cast<unsigned long long>(first_seed + count - 1), bytes,
              static_cast<unsigned long long>(mismatches));
  EXPECT_EQ(mismatches, 0u) << mismatches << " of " << count << " random documents differ";
}

// Seeds 1 to 20 000 by default, in four parts; 400 000 more when slow.
class EquivalenceRandom : public ::testing::TestWithParam<size_t> {};

TEST_P(EquivalenceRandom, RandomDocuments) { run_random(1 + GetParam() * 5000, 5000); }

INSTANTIATE_TEST_SUITE_P(Part, EquivalenceRandom, ::testing::Range<size_t>(0, kParts));

class EquivalenceSlowRandom : public ::testing::TestWithParam<size_t> {};

TEST_P(EquivalenceSlowRandom, ManyMoreRandomDocuments) {
  run_random(1000000 + GetParam() * 100000, 100000);
}

INSTANTIATE_TEST_SUITE_P(Part, EquivalenceSlowRandom, ::testing::Range<size_t>(0, kParts));

// Random documents are reproducible: the same seed gives the same bytes.
TEST(Equivalence, RandomDocumentsAreDeterministic) {
  EXPECT_EQ(random_document(42), random_document(42));
  EXPECT_NE(random_document(42), random_document(43));
}

// Failure messages show every byte.
TEST(Equivalence, EscapedBytesAreReadable) {
  EXPECT_EQ(escaped(std::string_view("a\r\n\t\"\\\0\x80z", 9)),
            "\"a\\r\\n\\t\\\"\\\\\\x00\\x80z\"");
}

}  // namespace
}  // namespace brindlex
