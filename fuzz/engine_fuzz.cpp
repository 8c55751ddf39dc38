// SPDX-License-Identifier: MIT
// Fuzz target: the engine against the naive model, and the properties every
// result must have whatever the input.
//   - strip_markup gives exactly the model's bytes, on every vector path;
//   - the stages, each run on its own, give exactly the fused result,
//     and each stage on the raw input gives exactly the model's stage;
//   - every CR of the result is directly followed by LF, and every LF
//     directly preceded by CR;
//   - the result is at most twice as long as the input (a line end grows to
//     CR LF, a "<" of a block tag gains a CR LF but is dropped as markup;
//     nothing else grows);
//   - a second run gives the same bytes; a limit one byte below the result's
//     length fails as too long with the empty text, the exact length passes.
#include <cstdint>

#include <brindlex/strip.h>

#include "fuzz_target.h"
#include "strip/stage_list.h"
#include "tests/strip/forced_path.h"
#include "tests/strip/naive_model.h"

namespace brindlex::fuzz {
namespace {

// The model is quadratic in places; longer inputs only slow the search down.
constexpr size_t kMaxInput = 4096;
constexpr int32_t kGrowthFactor = 2;

bool line_breaks_are_whole(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) return false;
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
  }
  return true;
}

// The properties of strip_markup's result on the path in force.
void check_fused(const Text& document, std::string_view input, const Text& expected) {
  const StripResult result = strip_markup(document);
  check(result.status == StripStatus::kOk, "strip_markup failed on a small input", input);
  const std::string_view text = result.text.view();

  check(text == expected.view(), "engine and model differ", input);
  check(line_breaks_are_whole(text), "a CR or LF of the result is not part of CR LF", input);
  check(result.text.length() <= kGrowthFactor * document.length(), "result too long", input);

  const StripResult again = strip_markup(document);
  check(again.status == StripStatus::kOk && again.text.view() == text,
        "a second run gave other bytes", input);

  if (!text.empty()) {
    const StripResult short_limit = strip_markup(document, result.text.length() - 1);
    check(short_limit.status == StripStatus::kTooLong && short_limit.text.empty(),
          "a limit below the result's length did not fail cleanly", input);
  }
  const StripResult exact_limit = strip_markup(document, result.text.length());
  check(exact_limit.status == StripStatus::kOk && exact_limit.text.view() == text,
        "a limit of exactly the result's length failed", input);
}

void check_document(std::string_view input) {
  const Text document(input);
  const Text expected = model::strip_markup(document);
  for (const VectorPath path : stages::available_vector_paths()) {
    const ForcedPath forced(path);
    check_fused(document, input, expected);
  }

  static_assert(std::size(model::kStages) == stages::kStageCount);
  Text staged = document;
  for (size_t i = 0; i < stages::kStageCount; ++i) {
    check(stages::kStageList[i].run(document).view() == model::kStages[i].stage(document).view(),
          model::kStages[i].name, input);
    staged = stages::kStageList[i].run(staged);
  }
  check(staged.view() == expected.view(), "the stages one by one differ from strip_markup", input);
}

}  // namespace
}  // namespace brindlex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > brindlex::fuzz::kMaxInput) return -1;  // not added to the corpus
  const brindlex::fuzz::ExactBuffer input(data, size);
  brindlex::fuzz::check_document(input.view());
  return 0;
}
