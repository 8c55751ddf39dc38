// SPDX-License-Identifier: MIT
// The real engine against the naive model, byte for byte: strip_markup on
// every vector path and each of the stages, (a) on every input up to a small length over an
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

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brindlex/strip.h>

#include "strip/markup_scan.h"
#include "strip/stage_list.h"
#include "tests/strip/forced_path.h"
#include "tests/strip/naive_model.h"

namespace brindlex {
namespace {

using model::escaped;
using Stage = Text (*)(const Text&);

constexpr size_t kStageCount = stages::kStageCount;

// The engine's list and the model's name the same stages in the same order.
constexpr bool same_stage_names() {
  if (std::size(model::kStages) != kStageCount) return false;
  for (size_t k = 0; k < kStageCount; ++k) {
    if (std::string_view(model::kStages[k].name) != stages::kStageList[k].name) return false;
  }
  return true;
}
static_assert(same_stage_names());

struct Mismatch {
  std::string function;  // what was called, e.g. "scan_markup (on raw input)"
  std::string input;     // the bytes that function was given
  std::string expected;  // the model's result
  std::string actual;    // the engine's result, or what it threw
};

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
  Text stage_inputs[kStageCount + 1];
  stage_inputs[0] = doc;
  for (size_t k = 0; k < kStageCount; ++k) {
    stage_inputs[k + 1] = model::kStages[k].stage(stage_inputs[k]);
  }
  const Text& expected = stage_inputs[kStageCount];

  // The whole engine, on each vector path.
  for (const VectorPath path : stages::available_vector_paths()) {
    const ForcedPath forced(path);
    const std::string on = std::string(" on the ") + stages::vector_path_name(path) + " path";
    const StripResult r = strip_markup(doc);
    if (r.status != StripStatus::kOk || !equals(r.text, expected)) {
      std::string actual = r.status == StripStatus::kOk
                               ? escaped(r.text)
                               : "failed with status " + std::to_string(int(r.status));
      return Mismatch{"strip_markup" + on, doc.str(), expected.str(), actual};
    }
    if (!options.check_limits) continue;
    const int32_t n = expected.length();
    const StripResult fits = strip_markup(doc, n);
    if (fits.status != StripStatus::kOk || !equals(fits.text, expected)) {
      return Mismatch{"strip_markup with max_length = length of the result" + on, doc.str(),
                      expected.str(),
                      "status " + std::to_string(int(fits.status)) + " " + escaped(fits.text)};
    }
    if (n > 0) {
      const StripResult over = strip_markup(doc, n - 1);
      if (over.status != StripStatus::kTooLong || !over.text.empty()) {
        return Mismatch{"strip_markup with max_length = length of the result - 1" + on, doc.str(),
                        "status kTooLong and the empty text",
                        "status " + std::to_string(int(over.status)) + " " + escaped(over.text)};
      }
    }
  }

  // Each stage on the text the pipeline hands it.
  for (size_t k = 0; k < kStageCount; ++k) {
    if (auto m = check_stage(model::kStages[k].name, "in the pipeline", stages::kStageList[k].run,
                             stage_inputs[k], stage_inputs[k + 1])) {
      return m;
    }
  }
  // Each stage on the raw document (stage 1 was just done on it; a stage
  // whose pipeline input is the document itself was just done too).
  for (size_t k = 1; k < kStageCount; ++k) {
    if (equals(stage_inputs[k], doc)) continue;
    if (auto m = check_stage(model::kStages[k].name, "on the raw input", stages::kStageList[k].run,
                             doc, model::kStages[k].stage(doc))) {
      return m;
    }
  }
  return std::nullopt;
}

// A smaller input that still fails: greedily remove chunks of bytes, from
// large to single bytes, while any mismatch remains. At most `budget` trial
// runs, so that a large failing document still gets a report soon.
std::string minimize(std::string failing, int budget = 20000) {
  bool progress = true;
  while (progress && budget > 0) {
    progress = false;
    for (size_t chunk = failing.size() / 2; chunk >= 1 && budget > 0; chunk /= 2) {
      for (size_t at = 0; at + chunk <= failing.size() && budget > 0;) {
        std::string shorter = failing.substr(0, at) + failing.substr(at + chunk);
        --budget;
        if (first_mismatch(shorter)) {
          failing = std::move(shorter);
          progress = true;
        } else {
          at += chunk > 64 ? chunk / 4 : 1;
        }
      }
      if (chunk == 1) break;
    }
  }
  return failing;
}

// `bytes` escaped and in single quotes, for the name of a family. Built by
// appending to one string: g++ 12 at -O3 takes `"'" + std::string` for a
// copy onto itself (a -Wrestrict false positive).
std::string quoted(std::string_view bytes) {
  std::string name = "'";
  name += escaped(bytes);
  name += '\'';
  return name;
}

// Long texts are shown by their start and their length.
std::string shown(std::string_view bytes) {
  if (bytes.size() <= 2000) return escaped(bytes);
  return escaped(bytes.substr(0, 2000)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string describe(const Mismatch& m) {
  return m.function + "\n    input  " + shown(m.input) + "\n    model  " + shown(m.expected) +
         "\n    engine " + (m.actual.size() > 2000 ? m.actual.substr(0, 2000) + "..." : m.actual);
}

std::string report(std::string_view doc, const Mismatch& m, const std::string& context) {
  std::string out = context + "\n  document " + shown(doc) + "\n  " + describe(m);
  const std::string small = minimize(std::string(doc));
  if (auto sm = first_mismatch(small)) {
    out += "\n  minimal failing document " + shown(small) + "\n  " + describe(*sm);
  }
  return out;
}

// ---------------------------------------------------------------------------
// (a) Every input up to a small length over an alphabet of marker fragments.

// Fragments of every marker the rules know, so that concatenations build the
// markers, their near misses and the junctions (cutting "<script>x</script>"
// out of "<scr" ... "ipt>" makes "<script>").
const std::vector<std::string> kFragments = {
    "<",         ">",    "\"",     "'",  "<!--", "-->", "-",  "!",  "<script",
    "</script>", "<scr", "ipt>",   "<p", "</t",  "<br", "\r", "\n", " ",
    "&amp;",     "&lt;", "&nbsp;", "&",  "a",    "<P",  "p",  "lt;"};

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
// Calls visit(sequence, length) for each.
template <class Visit>
void for_each_sequence(const std::vector<std::string>& alphabet, int max_length, size_t part,
                       size_t parts, Visit visit) {
  std::vector<size_t> digits;
  std::string doc;
  for (int length = 0; length <= max_length; ++length) {
    digits.assign(static_cast<size_t>(length), 0);
    for (;;) {
      if (digits.empty() ? part == 0 : digits[0] % parts == part) {
        doc.clear();
        for (const size_t d : digits) doc += alphabet[d];
        visit(doc, length);
      }
      // Next sequence of this length (an odometer over the alphabet).
      size_t i = digits.size();
      while (i > 0 && ++digits[i - 1] == alphabet.size()) digits[--i] = 0;
      if (i == 0) break;
    }
  }
}

Exhaustive run_exhaustive(const std::vector<std::string>& alphabet, int max_length, size_t part = 0,
                          size_t parts = 1) {
  Exhaustive result;
  for_each_sequence(alphabet, max_length, part, parts, [&](const std::string& doc, int length) {
    ++result.inputs;
    if (auto m = first_mismatch(doc)) {
      ++result.mismatches;
      if (result.reports.size() < 3) {
        result.reports.push_back(
            report(doc, *m, "exhaustive, " + std::to_string(length) + " fragments"));
      }
    }
  });
  return result;
}

void expect_no_mismatch(const Exhaustive& r, const char* what) {
  std::printf("%s: %llu inputs, %llu mismatches\n", what, static_cast<unsigned long long>(r.inputs),
              static_cast<unsigned long long>(r.mismatches));
  EXPECT_EQ(r.mismatches, 0u) << what << ": " << r.mismatches << " of " << r.inputs
                              << " inputs differ";
  for (const std::string& s : r.reports) ADD_FAILURE() << s;
}

constexpr size_t kShards = 4;

class EquivalenceExhaustive : public ::testing::TestWithParam<size_t> {};

TEST_P(EquivalenceExhaustive, EveryInputOfUpToFourFragments) {
  expect_no_mismatch(run_exhaustive(kFragments, 4, GetParam(), kShards), "26 fragments, up to 4");
}

TEST_P(EquivalenceExhaustive, EveryInputOfUpToFiveBytes) {
  expect_no_mismatch(run_exhaustive(kBytes, 5, GetParam(), kShards), "9 bytes, up to 5");
}

INSTANTIATE_TEST_SUITE_P(Shard, EquivalenceExhaustive, ::testing::Range<size_t>(0, kShards));

class EquivalenceSlowExhaustive : public ::testing::TestWithParam<size_t> {};

TEST_P(EquivalenceSlowExhaustive, EveryInputOfUpToFiveFragments) {
  expect_no_mismatch(run_exhaustive(kFragments, 5, GetParam(), kShards), "26 fragments, up to 5");
}

TEST_P(EquivalenceSlowExhaustive, EveryInputOfUpToSevenBytes) {
  expect_no_mismatch(run_exhaustive(kBytes, 7, GetParam(), kShards), "9 bytes, up to 7");
}

INSTANTIATE_TEST_SUITE_P(Shard, EquivalenceSlowExhaustive, ::testing::Range<size_t>(0, kShards));

// strip_markup of `doc` on every path against the model, counted in
// `result` and reported (at most three) as `where` on the failing path.
void compare_every_path(const std::string& doc, const char* where, Exhaustive& result) {
  ++result.inputs;
  const Text expected = model::strip_markup(Text(doc));
  for (const VectorPath path : stages::available_vector_paths()) {
    const ForcedPath forced(path);
    const StripResult got = strip_markup(Text(doc));
    if (got.status == StripStatus::kOk && equals(got.text, expected)) continue;
    ++result.mismatches;
    if (result.reports.size() < 3) {
      result.reports.push_back(std::string(where) + " on the " + stages::vector_path_name(path) +
                               " path\n  document " + escaped(doc) + "\n  model  " +
                               escaped(expected) + "\n  engine " + escaped(got.text));
    }
    return;
  }
}

// Every sequence of up to `max_length` fragments across the first boundary
// of the fused pass's 64-byte blocks: begun a few bytes before it, in text,
// in a tag, in a quoted value and in a comment, with enough text after it
// for more blocks, so that each construct meets the end of one block and
// the state carried into the next. strip_markup on every path against the
// model; the stages are the business of the other tests.
Exhaustive run_across_block_edge(int max_length, size_t part, size_t parts) {
  constexpr size_t kBlock = 64;
  constexpr size_t kTrail = 2 * kBlock;
  const char* const contexts[][2] = {
      {"", ""}, {"<a ", ">z"}, {"<a b=\"", "\">z"}, {"<!--", "-->z"}};
  Exhaustive result;
  for_each_sequence(kFragments, max_length, part, parts, [&](const std::string& input, int) {
    for (const auto& context : contexts) {
      const std::string_view open = context[0];
      for (size_t before = 1; before <= 5; ++before) {
        std::string doc(open);
        doc.append(kBlock - before - open.size(), 'x');
        doc += input;
        doc.append(kTrail, 'y');
        doc += context[1];
        compare_every_path(doc, "across the block edge", result);
      }
    }
  });
  return result;
}

TEST_P(EquivalenceExhaustive, EveryInputOfUpToThreeFragmentsAcrossABlockEdge) {
  expect_no_mismatch(run_across_block_edge(3, GetParam(), kShards),
                     "26 fragments, up to 3, across a block edge");
}

TEST_P(EquivalenceSlowExhaustive, EveryInputOfUpToFourFragmentsAcrossABlockEdge) {
  expect_no_mismatch(run_across_block_edge(4, GetParam(), kShards),
                     "26 fragments, up to 4, across a block edge");
}

// Every byte after a "<" and after "</", followed by each way a block-tag
// prefix or a comment can go on, with the "<" at the offsets of a 64-byte
// block where a vector path's filter of the bytes after each "<" meets the
// edge of a vector or of the block. The filter must never drop a "<" that
// opens a comment or a block-tag prefix.
TEST(EquivalenceStructured, EveryByteAfterATagOpenAtBlockEdges) {
  // A comment's ">" that only "-->" closes tells a comment from a tag.
  std::vector<std::string> rests = {"-- > -->", "x>"};
  for (const stages::Rewrite& row : stages::kBlockBreaks) {
    const std::string_view match = row.match;
    const size_t lead = match[1] == stages::kEndTagMark ? 2 : 1;
    rests.push_back(std::string(match.substr(lead + 1)) + ">");
  }
  Exhaustive result;
  for (const size_t at : {0, 1, 2, 30, 31, 32, 33, 61, 62, 63, 64, 65}) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      for (const std::string_view open : {"<", "</"}) {
        for (const std::string& rest : rests) {
          std::string doc(at, 'x');
          doc += open;
          doc += static_cast<char>(byte);
          doc += rest;
          doc.append(3 * stages::kBlockBytes, 'y');
          compare_every_path(doc, "a tag open at a block edge", result);
        }
      }
    }
  }
  expect_no_mismatch(result, "every byte after < and </");
}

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

const char* const kWords[] = {"a",  "b",   "x",    "hello",  "T",      "p",
                              "t",  "r",   "iv",   "script", "SCRIPT", "div",
                              "br", "lt;", "amp;", "nbsp;",  "ipt>",   "/"};
const char* const kScriptPieces[] = {"<script>",
                                     "<script type=\"text/javascript\">",
                                     "</script>",
                                     "<scr",
                                     "ipt>",
                                     "</scr",
                                     "<scripts>",
                                     "<SCRIPT>",
                                     "</SCRIPT>",
                                     "<script",
                                     "</script",
                                     "script>",
                                     "<Script>",
                                     "</ script>",
                                     "<script>x<y>\"z</script>",
                                     "<scr<script>x</script>ipt>",
                                     "</scr<script></script>ipt>",
                                     "<script></script>",
                                     "<script<script>",
                                     "</script></script>"};
const char* const kCommentPieces[] = {"<!--",    "-->",    "<!-",  "--",         "->",
                                      "<!-->",   "<!--->", "--!>", "<!-- x -->", "- ->",
                                      "<!---->", "<!",     "!--",  "-- >",       "<!-- -- -->"};
const char* const kTagPieces[] = {"<a href=\"x\">",
                                  "<b>",
                                  "</b>",
                                  "<",
                                  ">",
                                  "\"",
                                  "'",
                                  "<a title='x>y'>",
                                  "<a title=\"x>y\">",
                                  "<img alt=\"",
                                  "<span>",
                                  "<h1>",
                                  "<li>",
                                  "<hr>",
                                  "</br>",
                                  "<a\">\">",
                                  "<<",
                                  ">>",
                                  "<>",
                                  "</"};
const char* const kBlockSuffixes[] = {">",  "re>",   "aram>", " class=x>", "", "/>",
                                      "d>", "able>", "r>",    "\"",        " "};
const char* const kBlockNearMisses[] = {"<Div>", "<Br>", "<bR>", "<dIV>", "< p>", "<d",
                                        "iv>",   "<b",   "r>",   "<D",    "IV>",  "<di",
                                        "</d",   "</D",  "<B",   "R>",    "</br", "<BR "};
const char* const kEntityNearMisses[] = {
    "&nbsp", "&NBSP;", "&amp",     "&#160;",    "&",     ";",   "&l",  "t;", "&am",   "p;",
    "&md",   "ash;",   "&amp;lt;", "&amp;amp;", "&Amp;", "&lt", "&gt", "&&", "&quot", "&rsquo"};
const char kSingleBytes[] = "<>\"'!-/&; \r\n\tabpt";

void append_random(Random& rnd, std::string& doc, int depth);

void append_piece(Random& rnd, std::string& doc, int depth) {
  switch (rnd.below(16)) {
    case 0:
      doc += rnd.pick(kWords);
      break;
    case 1:
      if (rnd.chance(4)) {
        doc += static_cast<char>(rnd.below(256));  // NUL, high bytes, anything
      } else {
        doc += kSingleBytes[rnd.below(sizeof kSingleBytes - 1)];
      }
      break;
    case 2:
      doc.append(1 + rnd.below(6), ' ');
      break;
    case 3: {
      static const char* const kBreaks[] = {"\r", "\n", "\r\n"};
      const size_t n = 1 + rnd.below(6);
      for (size_t i = 0; i < n; ++i) doc += rnd.pick(kBreaks);
      break;
    }
    case 4:
      doc += rnd.pick(kScriptPieces);
      break;
    case 5:
      doc += rnd.pick(kCommentPieces);
      break;
    case 6:
      doc += rnd.pick(kTagPieces);
      break;
    case 7:
      doc += rnd.pick(model::kBlockPrefixes);
      doc += rnd.pick(kBlockSuffixes);
      break;
    case 8:
      doc += rnd.pick(kBlockNearMisses);
      break;
    case 9:
      doc += rnd.pick(model::kEntities).name;
      break;
    case 10:
      doc += rnd.pick(kEntityNearMisses);
      break;
    case 11: {
      // Spaces and line breaks mixed, as around tags that the scanner drops.
      const size_t n = 2 + rnd.below(8);
      static const char* const kMix[] = {" ", "\r\n", "  ", "&nbsp;", "<b>", "<p>", "\r"};
      for (size_t i = 0; i < n; ++i) doc += rnd.pick(kMix);
      break;
    }
    case 12: {
      // A marker split around a script element: the cut joins its halves,
      // and the later stages (or the cutter itself) see the marker.
      static const std::string_view kSplit[] = {model::kScriptOpen,
                                                model::kScriptClose,
                                                model::kCommentOpen,
                                                model::kCommentClose,
                                                "<div",
                                                "</DIV",
                                                "<br",
                                                "</t",
                                                "<p",
                                                "&amp;",
                                                "&nbsp;",
                                                "&lt;",
                                                "\r\n",
                                                "  ",
                                                "\r\n\r\n\r\n"};
      const std::string_view marker = rnd.pick(kSplit);
      const size_t split = 1 + rnd.below(marker.size() - 1);
      doc += marker.substr(0, split);
      if (depth < 3 && rnd.chance(2)) {
        doc += "<script>";
        append_random(rnd, doc, depth + 1);
        doc += "</script>";
      } else {
        static const char* const kElements[] = {"<script></script>", "<script>x</script>",
                                                "<scr<script></script>ipt></script>",
                                                "<script><!--</script>"};
        doc += rnd.pick(kElements);
      }
      doc += marker.substr(split);
      break;
    }
    default: {
      // A construct around a random inside: scripts, comments, tags,
      // quoted values, and the script junction.
      if (depth >= 3) {
        doc += rnd.pick(kWords);
        break;
      }
      static const char* const kOpen[] = {"<script>",     "<!--", "<p>",      "<a title=\"",
                                          "<scr<script>", "<td>", "<SCRIPT>", "<div>"};
      static const char* const kClose[] = {"</script>",     "-->",   "</p>",      "\">",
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

INSTANTIATE_TEST_SUITE_P(Shard, EquivalenceRandom, ::testing::Range<size_t>(0, kShards));

class EquivalenceSlowRandom : public ::testing::TestWithParam<size_t> {};

TEST_P(EquivalenceSlowRandom, ManyMoreRandomDocuments) {
  run_random(1000000 + GetParam() * 100000, 100000);
}

INSTANTIATE_TEST_SUITE_P(Shard, EquivalenceSlowRandom, ::testing::Range<size_t>(0, kShards));

// ---------------------------------------------------------------------------
// (c) Structured documents that short and random inputs do not reach: long
// runs, script junctions nested deep, long chains of partial markers that
// later cuts complete, markers at every offset around buffer-sized
// boundaries, and large documents.

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A script element wrapped `depth` times in a junction: "<scr" + inner +
// "ipt>y</script>", split at every point of "<script" in turn, so that each
// cut completes the next opening marker outward.
std::string nested_junction(size_t depth, bool vary_split) {
  std::string doc = "<script>x</script>";
  for (size_t k = 0; k < depth; ++k) {
    const size_t split = vary_split ? 1 + k % 6 : 4;  // "<" .. "<scrip"
    doc = std::string(model::kScriptOpen.substr(0, split)) + doc +
          std::string(model::kScriptOpen.substr(split)) + ">y</script>";
  }
  return doc;
}

// The same with closing markers made at the joins: "</scr" + element +
// "ipt>", which leave a "</script>" that stops the stage or closes later.
std::string nested_close_junction(size_t depth) {
  std::string doc = "<script>x</script>";
  for (size_t k = 0; k < depth; ++k) {
    const size_t split = 1 + k % 8;  // "<" .. "</script"
    doc = std::string(model::kScriptClose.substr(0, split)) + doc +
          std::string(model::kScriptClose.substr(split));
  }
  return "<script>a" + doc + "b";
}

struct Family {
  std::string name;
  std::string doc;
};

void add_to(std::vector<Family>& list, std::string name, std::string doc) {
  list.push_back({std::move(name), std::move(doc)});
}

std::vector<Family> script_documents() {
  std::vector<Family> list;
  auto add = [&list](std::string name, std::string doc) { add_to(list, name, doc); };
  for (const size_t n : {1, 2, 3, 63, 64, 65, 66, 127, 128, 129, 130, 200, 700}) {
    const std::string ns = std::to_string(n);
    // Chains of partial opening markers, completed one by one by later cuts.
    add("<scr x" + ns + " + (<script></script>ipt>) x" + ns,
        repeat("<scr", n) + repeat("<script></script>ipt>", n) + "z");
    add("<scr x" + ns + " + (<script></script>ipt>) x" + ns + " + </script>",
        repeat("<scr", n) + repeat("<script></script>ipt>", n) + "w</script>z");
    add("<scrip x" + ns + " + (<script>q</script>t>) x" + ns + "/2",
        repeat("<scrip", n) + repeat("<script>q</script>t>", n / 2 + 1) + "z</script>");
    add("< x" + ns + " + (<script></script>script>) x" + ns,
        repeat("<", n) + repeat("<script></script>script>", n) + "</script>z");
    add("<s x" + ns + " + one element + cript> x" + ns,
        repeat("<s", n) + "<script></script>" + repeat("cript>", n) + "</script>z");
    add("<scr x" + ns + " then fewer elements than pieces",
        repeat("<scr", n) + repeat("<script></script>ipt>", n / 3) + "tail");
    add("<scr a x" + ns + " (pieces that cannot join)",
        repeat("<scr a", n) + repeat("<script></script>ipt>", n) + "</script>z");
    add("nested junction, depth " + ns, nested_junction(n, false));
    add("nested junction, split varies, depth " + ns, nested_junction(n, true));
    add("nested closing junction, depth " + ns, nested_close_junction(n));
    add("(<script></script>) x" + ns, repeat("<script></script>", n));
    add("(<script>) x" + ns + " + </script>", repeat("<script>", n) + "x</script>y");
    add("(</script>) x" + ns + " first", repeat("</script>", n) + "<script>x</script>y");
    add("(\\r<script></script>\\n) x" + ns, repeat("\r<script></script>\n", n));
    add("(\\r\\n<scr<script></script>ipt>\\r\\n) x" + ns,
        repeat("\r\n<scr<script></script>ipt>\r\n", n) + "</script>");
  }
  return list;
}

std::vector<Family> run_documents() {
  std::vector<Family> list;
  auto add = [&list](std::string name, std::string doc) { add_to(list, name, doc); };
  for (const size_t n : {1000, 4095, 4096, 4097, 70000}) {
    const std::string ns = std::to_string(n);
    add("spaces x" + ns, "a" + std::string(n, ' ') + "b");
    add("spaces x" + ns + " around line breaks",
        "a" + std::string(n, ' ') + "\r\n" + std::string(n, ' ') + "b");
    add("CR LF x" + ns, "a" + repeat("\r\n", n) + "b");
    add("CR x" + ns, repeat("\r", n));
    add("LF CR x" + ns, repeat("\n\r", n));
    add("(space CR LF) x" + ns, repeat(" \r\n", n));
    add("<p x" + ns, repeat("<p", n));
    add("<p>x x" + ns, repeat("<p>x", n));
    add("&amp; x" + ns, repeat("&amp;", n));
    add("&amp;amp; x" + ns, repeat("&amp;amp;", n));
    add("&nbsp; x" + ns + " between lines", "a\r\n" + repeat("&nbsp;", n) + "\r\nb");
    add("unclosed comment of " + ns, "a<!--" + repeat("-", n) + " b");
    add("comment of dashes " + ns, "a<!--" + repeat("-", n) + ">b");
    add("< x" + ns, repeat("<", n) + ">x");
    add("quotes in a tag x" + ns, "<a" + repeat("\">", n) + ">x");
    add("unclosed quoted value of " + ns, "<a title=\"" + std::string(n, 'v') + ">x");
    add("one script over " + ns, "a<script>" + std::string(n, '<') + "</script>b");
    add("unclosed script over " + ns, "a<script>" + std::string(n, 'c') + "<p>b");
    // Quotes in text between tags: each text run's quotes are settled in a
    // round of their own, and a block of many takes the per-stop walk.
    add("text quotes between tags x" + ns, repeat("say \"x\" <a href=\"y\">\"", n));
    add("text quotes in short runs x" + ns, repeat("\"<b>", n));
    add("text quotes and comments x" + ns, repeat("\"a<!--\">-->\"<b c=\">\">", n));
  }
  return list;
}

std::vector<Family> boundary_documents() {
  std::vector<Family> list;
  auto add = [&list](std::string name, std::string doc) { add_to(list, name, doc); };
  // Markers that straddle every offset near buffer-sized boundaries.
  const char* const markers[] = {
      "<!--",      "-->",    "<script>x</script>", "<scr<script></script>ipt>",
      "</script>", "&nbsp;", "&amp;lt;",           "<br>",
      "</DIV>",    "  ",     "\r\n\r\n\r\n",       " \r\n ",
      "\r\n",      "\r",     "<a \">\">"};
  for (const size_t boundary : {256, 4096, 65536}) {
    for (const char* marker : markers) {
      const std::string name = quoted(marker);
      const size_t step = boundary > 4096 ? 3 : 1;
      for (size_t offset = boundary - 10; offset <= boundary + 2; offset += step) {
        const std::string at = std::to_string(offset);
        add(name + " at " + at,
            std::string(offset, 'a') + marker + std::string(16, 'z') + marker + "b");
        add(name + " after spaces at " + at, std::string(offset, ' ') + marker + " \r\n" + marker);
      }
    }
  }
  return list;
}

// Every byte the vector searches stop at, and the script markers, at every
// offset of plain runs up to a little over two 32-byte blocks: in text, in a
// tag, in a quoted value and in a comment, so that each block edge of each
// path meets each stop.
std::vector<Family> block_offset_documents() {
  std::vector<Family> list;
  const char* const stops[] = {" ",  "  ", "&",   "&amp;",   "\r",        "\n", "<",
                               "\"", ">",  "-->", "<script", "</script>", "<p"};
  const char* const contexts[][2] = {
      {"", ""}, {"<a ", ">z"}, {"<a b=\"", "\">z"}, {"<!--", "-->z"}};
  for (const auto& context : contexts) {
    for (size_t length = 0; length <= 70; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        for (const char* stop : stops) {
          std::string doc = context[0];
          doc += std::string(at, 'x') + stop + std::string(length - at, 'y');
          doc += context[1];
          doc += "</script>";
          list.push_back({quoted(stop) + " at " + std::to_string(at) + " of " +
                              std::to_string(length) + " in '" + context[0] + "'",
                          std::move(doc)});
        }
      }
    }
  }
  return list;
}

// Pairs of the bytes the tidying acts on (spaces, line ends, block breaks,
// entities, and entities a block break or a tag cuts), the first at every
// offset of a kept text that spans three 64-byte blocks: every run and
// every entity meets every block edge, alone and next to another. The
// first stops at offsets up to `last_at`, the second (every stop, or the
// first `seconds` of them) `gaps` bytes after it; a short trailer puts them
// in the last block tidied as a block, or in the bytes after it.
std::vector<Family> tidy_offset_documents(size_t last_at, size_t seconds,
                                          std::initializer_list<size_t> gaps) {
  std::vector<Family> list;
  // The first few stand for the rest as the second stop.
  const char* const stops[] = {" ",     "\n",        "<p>",    "&mdash;",   "&am<p>p;",
                               "   ",   "\r\n",      " \r ",   "\n\n\n",    "<p><p>",
                               "&amp;", "</td><td>", " <br> ", "&nbsp;",    "&mda<b>sh;",
                               "&",     "&lt",       "&mdash", "\r<div>\n", "x<b>y"};
  assert(seconds <= std::size(stops));
  for (size_t at = 0; at <= last_at; ++at) {
    for (const char* first : stops) {
      for (const char* second : std::span(stops, seconds)) {
        for (const size_t gap : gaps) {
          for (const size_t trailer : {size_t{3}, 2 * stages::kBlockBytes}) {
            std::string doc = std::string(at, 'x') + first + std::string(gap, 'y') + second;
            doc += std::string(trailer, 'z');
            list.push_back({quoted(first) + " at " + std::to_string(at) + ", then " +
                                quoted(second) + " " + std::to_string(gap) + " bytes on",
                            std::move(doc)});
          }
        }
      }
    }
  }
  return list;
}

std::vector<Family> large_documents() {
  std::vector<Family> list;
  auto add = [&list](std::string name, std::string doc) { add_to(list, name, doc); };
  // Large documents: many random documents one after the other.
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::string doc;
    for (uint64_t k = 0; doc.size() < (seed % 3 == 0 ? 300000u : 60000u); ++k) {
      doc += random_document(seed * 1000003 + k);
    }
    std::string name =
        "large document " + std::to_string(seed) + " (" + std::to_string(doc.size()) + " bytes)";
    add(std::move(name), std::move(doc));
  }
  return list;
}

// An entity, or the start of one, cut by the edge of the fused pass's
// 16 KiB chunks, the whole or a part of it held from one chunk to the
// next; the next chunk holds every run the tidying takes by blocks.
std::vector<Family> chunk_edge_entity_documents() {
  constexpr size_t kChunk = stages::kPassChunk;
  std::vector<Family> list;
  const std::string next_chunk = repeat("w  x\r\n<p>y &amp; z&lt;\n\n\n v ", 1200);
  for (const char* entity : {"&mdash;", "&amp;", "&am<b>p;", "&mdas", "&"}) {
    for (size_t cut = 0; cut <= 7; ++cut) {
      const size_t at = kChunk - cut;
      std::string doc(at, 'a');
      doc += entity;
      doc += next_chunk;
      add_to(list, quoted(entity) + " " + std::to_string(cut) + " bytes before a chunk edge",
             std::move(doc));
    }
  }
  return list;
}

// Blocks with one to twenty runs of text that hold a quote, begun at a few
// offsets. Tags whose quoted values hold ">" are settled by the quotes'
// classes; those whose quoted values hold "<" cannot be, and make each run
// a round of the block's computation: up to the round limit and past it,
// where the per-stop walk takes the block.
std::vector<Family> quote_run_documents() {
  std::vector<Family> list;
  for (size_t runs = 1; runs <= 20; ++runs) {
    for (size_t at = 0; at <= 4; ++at) {
      std::string doc(at, 'a');
      doc += repeat("q\"<b>", runs);
      doc += std::string(3 * 64, 'z');
      doc += repeat("w \"<i x=\"\">\"", runs);
      doc += std::string(2 * 64, 'z');
      doc += repeat("q\"<i x=\">\">", runs);
      doc += std::string(2 * 64, 'z');
      doc += repeat("q\"<i x=\"<\">", runs);
      doc += std::string(2 * 64, 'z');
      doc += repeat("\"<i x=\"<\">", runs / 2) + repeat("\"<b>", runs - runs / 2);
      doc += std::string(2 * 64, 'z');
      add_to(list, std::to_string(runs) + " quoted runs at " + std::to_string(at), std::move(doc));
    }
  }
  return list;
}

void run_families(const std::vector<Family>& list) {
  size_t bytes = 0;
  int mismatches = 0;
  for (const Family& f : list) {
    bytes += f.doc.size();
    if (auto m = first_mismatch(f.doc, Options{.check_limits = true})) {
      if (mismatches++ < 3) ADD_FAILURE() << report(f.doc, *m, f.name);
    }
  }
  std::printf("%zu documents, %zu bytes in all, %d mismatches\n", list.size(), bytes, mismatches);
  EXPECT_EQ(mismatches, 0);
}

TEST(EquivalenceStructured, ScriptChainsAndJunctions) { run_families(script_documents()); }
TEST(EquivalenceStructured, LongRuns) { run_families(run_documents()); }
TEST(EquivalenceStructured, MarkersAtBoundaries) { run_families(boundary_documents()); }
TEST(EquivalenceStructured, LargeDocuments) { run_families(large_documents()); }
TEST(EquivalenceStructured, QuotesInTextUpToAndPastTheRoundLimit) {
  run_families(quote_run_documents());
}
TEST(EquivalenceStructured, EntitiesHeldAcrossAChunkEdge) {
  run_families(chunk_edge_entity_documents());
}
TEST(EquivalenceStructured, StopsAtEveryBlockOffset) { run_families(block_offset_documents()); }
TEST(EquivalenceStructured, TidyStopsAtEveryKeptOffset) {
  run_families(tidy_offset_documents(2 * stages::kBlockBytes + 2, 5, {0}));
}
TEST(EquivalenceSlowStructured, TidyStopsApartAtEveryKeptOffset) {
  run_families(tidy_offset_documents(3 * stages::kBlockBytes + 2, 20, {0, 1, 5}));
}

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
