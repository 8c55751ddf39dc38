// The markup stripping engine: turns one HTML document's bytes into plain
// text. Pure: no I/O, no state kept between calls, and no input is an error.
//
// strip_markup runs eight stages, each on the previous one's result:
//   normalize_line_breaks  every CR LF, lone CR and lone LF becomes CR LF
//   remove_script_blocks   "<script" ... first "</script>" cut out, repeatedly
//   insert_block_breaks    CR LF before fourteen block-level tag prefixes
//   scan_markup            tags and comments dropped
//   collapse_spaces        runs of spaces become one space
//   trim_line_spaces       a space before or after CR LF removed
//   limit_blank_lines      runs of three or more CR LF become two
//   decode_entities        eleven named entities decoded
// strip_markup fuses them into one linear pass that keeps no intermediate
// text; each stage is also callable on its own and gives exactly the result
// of that stage's rule.
#ifndef BRINDLEX_STRIP_H
#define BRINDLEX_STRIP_H

#include <cstdint>

#include <brindlex/text.h>

namespace brindlex {

enum class StripStatus {
  kOk,
  kTooLong,      // the text would be longer than the limit
  kOutOfMemory,  // memory for the text could not be had
};

// On failure `text` is empty: never a shortened text.
struct StripResult {
  Text text;
  StripStatus status = StripStatus::kOk;
};

// The plain text of `document`. Linear in time; beyond the input it keeps
// only its output and small bounded buffers. Fails only for resources: a
// text longer than `max_length` (at most kMaxTextLength) or memory that
// cannot be had.
StripResult strip_markup(const Text& document, int32_t max_length = kMaxTextLength) noexcept;

// The stages on their own. Each throws TextTooLong when its result would be
// longer than kMaxTextLength, and std::bad_alloc when memory runs out.
Text normalize_line_breaks(const Text& t);
Text remove_script_blocks(const Text& t);
Text insert_block_breaks(const Text& t);
Text scan_markup(const Text& t);
Text collapse_spaces(const Text& t);
Text trim_line_spaces(const Text& t);
Text limit_blank_lines(const Text& t);
Text decode_entities(const Text& t);

}  // namespace brindlex

#endif  // BRINDLEX_STRIP_H
