// SPDX-License-Identifier: MIT
// The engine's stages in the order strip_markup runs them, for the engine's
// own tests, fuzz targets and benchmarks: the one list they all walk, so
// that a new stage is added here and nowhere else outside the engine.
#ifndef BRINDLEX_STRIP_STAGE_LIST_H
#define BRINDLEX_STRIP_STAGE_LIST_H

#include <cstddef>
#include <iterator>
#include <string_view>

#include <brindlex/strip.h>

namespace brindlex::stages {

struct StageEntry {
  std::string_view name;
  Text (*run)(const Text&);
};

inline constexpr StageEntry kStageList[] = {
    {"normalize_line_breaks", &normalize_line_breaks},
    {"remove_script_blocks", &remove_script_blocks},
    {"insert_block_breaks", &insert_block_breaks},
    {"scan_markup", &scan_markup},
    {"collapse_spaces", &collapse_spaces},
    {"trim_line_spaces", &trim_line_spaces},
    {"limit_blank_lines", &limit_blank_lines},
    {"decode_entities", &decode_entities},
};
inline constexpr size_t kStageCount = std::size(kStageList);

// Every stage of the list on the previous one's result: what strip_markup
// must give, built the slow way.
inline Text run_stages_one_by_one(const Text& document) {
  Text t = document;
  for (const StageEntry& stage : kStageList) t = stage.run(t);
  return t;
}

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_STAGE_LIST_H
