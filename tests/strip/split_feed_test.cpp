// SPDX-License-Identifier: MIT
// Every streaming machine of the engine, and the fused pass on every vector
// path, gives the same bytes however its input is split into two feeds: a
// machine must carry whatever it has seen of a marker, a line end, a run of
// spaces or an entity across the boundary of a feed, byte for byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "strip/entities.h"
#include "strip/markup_scan.h"
#include "strip/spacing.h"
#include "strip/stage_common.h"
#include "strip/text_pass.h"
#include "strip/vector_scan.h"
#include "tests/strip/naive_model.h"

namespace brindlex::stages {
namespace {

// The machine's output for `input` given as input[0, split) then the rest.
using SplitRun = std::string (*)(std::string_view input, size_t split);

template <class Machine>
void feed_in_two(Machine& machine, std::string_view input, size_t split) {
  machine.feed(input.data(), split);
  machine.feed(input.data() + split, input.size() - split);
  machine.finish();
}

template <template <class> class Machine>
std::string run_machine(std::string_view input, size_t split) {
  TextBuilder out;
  Sink sink(out);
  Machine<Sink> machine(sink);
  feed_in_two(machine, input, split);
  return out.finish().str();
}

template <const auto& kTable>
std::string run_rewriter(std::string_view input, size_t split) {
  TextBuilder out;
  Sink sink(out);
  PrefixRewriter<Sink, longest_match(kTable)> machine(sink, kTable);
  feed_in_two(machine, input, split);
  return out.finish().str();
}

template <class V>
std::string run_fused(std::string_view input, size_t split) {
  TextBuilder out;
  TextPass<V> pass(out);
  feed_in_two(pass, input, split);
  return out.finish().str();
}

struct Machine {
  const char* name;
  SplitRun run;
  VectorPath needs = VectorPath::kScalar;  // the path the processor must have
};

std::vector<Machine> machines() {
  std::vector<Machine> list = {
      {"line break normalizer", &run_machine<LineBreakNormalizer>},
      {"block break rewriter", &run_rewriter<kBlockBreaks>},
      {"markup scanner", &run_machine<MarkupScanner>},
      {"space collapser", &run_machine<SpaceCollapser>},
      {"space-before-break trimmer", &run_machine<SpaceBeforeBreakTrimmer>},
      {"space-after-break trimmer", &run_machine<SpaceAfterBreakTrimmer>},
      {"blank line limiter", &run_machine<BlankLineLimiter>},
      {"entity rewriter", &run_rewriter<kEntities>},
      {"fused pass, scalar", &run_fused<ScalarPath>},
  };
#if BRINDLEX_HAVE_SSE2
  list.push_back({"fused pass, sse2", &run_fused<Sse2Path>, VectorPath::kSse2});
#endif
#if BRINDLEX_HAVE_AVX2
  list.push_back({"fused pass, avx2", &run_fused<Avx2Path>, VectorPath::kAvx2});
#endif
#if BRINDLEX_HAVE_AVX512
  list.push_back({"fused pass, avx512", &run_fused<Avx512Path>, VectorPath::kAvx512});
#endif
  return list;
}

bool available(VectorPath path) {
  for (const VectorPath p : available_vector_paths()) {
    if (p == path) return true;
  }
  return false;
}

// Each machine on each input, split at every point, against the same input
// in one feed.
void expect_split_invariant(const std::vector<std::string>& inputs) {
  size_t failures = 0;
  for (const Machine& machine : machines()) {
    if (!available(machine.needs)) continue;
    for (const std::string& input : inputs) {
      const std::string whole = machine.run(input, input.size());
      for (size_t split = 0; split < input.size(); ++split) {
        const std::string got = machine.run(input, split);
        if (got != whole && failures++ < 5) {
          ADD_FAILURE() << machine.name << " on " << model::escaped(input) << " split at " << split
                        << ": " << model::escaped(got) << " instead of " << model::escaped(whole);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Every sequence of up to `most` items of the alphabet.
std::vector<std::string> every_sequence(const std::vector<std::string>& alphabet, size_t most) {
  std::vector<std::string> out = {""};
  for (size_t from = 0, length = 1; length <= most; ++length) {
    const size_t to = out.size();
    for (size_t i = from; i < to; ++i) {
      for (const std::string& item : alphabet) out.push_back(out[i] + item);
    }
    from = to;
  }
  return out;
}

TEST(SplitFeed, EveryShortInputOfTheBytesTheMachinesReadAt) {
  const std::vector<std::string> bytes = {"<", ">", "\"", "!", "-", "\r", "\n",
                                          " ", "a", "&",  ";", "p", "/"};
  expect_split_invariant(every_sequence(bytes, 4));
}

TEST(SplitFeed, EveryShortInputOfMarkerFragments) {
  const std::vector<std::string> fragments = {"<!--",  "-->", "<p",  "</d",  "iv", "<BR", "&amp;",
                                              "&nbsp", ";",   "&md", "ash;", "  ", "\r",  "\n",
                                              " \r\n", "\"",  "<a ", ">",    "x"};
  expect_split_invariant(every_sequence(fragments, 3));
}

// Longer inputs, so that a split falls inside, before and after the vector
// blocks of each path.
TEST(SplitFeed, LongerInputsAcrossVectorBlocks) {
  std::vector<std::string> inputs;
  const char* const stops[] = {" ",  "  ",  "&amp;",         "&nbs",       "\r\n",   "\r",
                               "\n", "<p>", "<a \"x>y\" b>", "<!-- - -->", " \r\n ", "<br"};
  for (const char* stop : stops) {
    for (const size_t at : {0, 15, 16, 17, 31, 32, 33, 47, 63, 64}) {
      inputs.push_back(std::string(at, 'x') + stop + std::string(40, 'y') + stop + "z");
    }
  }
  expect_split_invariant(inputs);
}

}  // namespace
}  // namespace brindlex::stages
