// SPDX-License-Identifier: MIT
// The stages on their own: each is its streaming machine chained to a
// sink, run over the whole text.
#include "strip/entities.h"
#include "strip/markup_scan.h"
#include "strip/script_cut.h"
#include "strip/spacing.h"
#include "strip/stage_common.h"

namespace brindlex {
namespace {

using namespace stages;

// Runs the machine that `make` builds over a sink on `input`.
template <class Make>
Text run_over_sink(const Text& input, Make make) {
  TextBuilder out(kMaxTextLength, static_cast<size_t>(input.length()));
  Sink sink(out);
  auto stage = make(sink);
  stage.feed(input.data(), static_cast<size_t>(input.length()));
  stage.finish();
  return out.finish();
}

// Runs one stage, built over a sink, on `input`.
template <template <class> class Stage>
Text run_stage(const Text& input) {
  return run_over_sink(input, [](Sink& sink) { return Stage<Sink>(sink); });
}

template <const auto& kTable>
Text run_rewriter(const Text& input) {
  return run_over_sink(
      input, [](Sink& sink) { return PrefixRewriter<Sink, longest_match(kTable)>(sink, kTable); });
}

// The two space removals of trim_line_spaces, in their order.
template <class Next>
class LineSpaceTrimmer {
 public:
  explicit LineSpaceTrimmer(Next& next) : after_(next), before_(after_) {}
  void feed(const char* p, size_t count) { before_.feed(p, count); }
  void finish() { before_.finish(); }

 private:
  SpaceAfterBreakTrimmer<Next> after_;
  SpaceBeforeBreakTrimmer<SpaceAfterBreakTrimmer<Next>> before_;
};

}  // namespace

Text normalize_line_breaks(const Text& t) { return run_stage<LineBreakNormalizer>(t); }

Text remove_script_blocks(const Text& t) {
  TextBuilder out(kMaxTextLength, static_cast<size_t>(t.length()));
  Sink sink(out);
  ScriptCutter<Sink> cutter(sink, t.view());
  cutter.run();
  return out.finish();
}

Text insert_block_breaks(const Text& t) { return run_rewriter<kBlockBreaks>(t); }
Text scan_markup(const Text& t) { return run_stage<MarkupScanner>(t); }
Text collapse_spaces(const Text& t) { return run_stage<SpaceCollapser>(t); }
Text trim_line_spaces(const Text& t) { return run_stage<LineSpaceTrimmer>(t); }
Text limit_blank_lines(const Text& t) { return run_stage<BlankLineLimiter>(t); }
Text decode_entities(const Text& t) { return run_rewriter<kEntities>(t); }

}  // namespace brindlex
