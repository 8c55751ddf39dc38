// SPDX-License-Identifier: MIT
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
//
// Example (examples/embed.cpp), which prints "Fish & Chips" and "Hot and
// fresh.", each followed by CR LF:
//
//   // The plain text of a piece of HTML, with the brindlex library.
//   #include <iostream>
//   #include <string_view>
//
//   #include <brindlex/strip.h>
//
//   int main() {
//     const std::string_view html = "<h1>Fish &amp; Chips</h1><p>Hot and <b>fresh</b>.</p>";
//     const brindlex::StripResult plain = brindlex::strip_markup(html);
//     if (plain.status != brindlex::StripStatus::kOk) {  // kTooLong or kOutOfMemory
//       std::cerr << "embed: " << brindlex::to_string(plain.status) << '\n';
//       return 1;
//     }
//     // Every line end of the text is CR LF.
//     std::cout << plain.text.view();
//     return 0;
//   }
#ifndef BRINDLEX_STRIP_H
#define BRINDLEX_STRIP_H

#include <cstdint>
#include <string_view>

#include <brindlex/text.h>

// The library's version, the one `brindlex --version` prints. The build
// takes its project version from these three lines.
#define BRINDLEX_VERSION_MAJOR 0
#define BRINDLEX_VERSION_MINOR 1
#define BRINDLEX_VERSION_PATCH 0

namespace brindlex {

enum class StripStatus {
  kOk,
  kTooLong,      // the text would be longer than the limit
  kOutOfMemory,  // memory for the text could not be had
};

// What a status means, in a few lower-case words for a message: "ok",
// "text too long", "out of memory".
constexpr std::string_view to_string(StripStatus status) noexcept {
  switch (status) {
    case StripStatus::kOk:
      return "ok";
    case StripStatus::kTooLong:
      return "text too long";
    case StripStatus::kOutOfMemory:
      return "out of memory";
  }
  return "unknown status";
}

// On failure `text` is empty: never a shortened text.
struct StripResult {
  Text text;
  StripStatus status = StripStatus::kOk;
};

// The plain text of `document`, read where it lies (never copied). Linear
// in time; beyond the input it keeps only its output and small bounded
// buffers. Fails only for resources, with kTooLong when the text would be
// longer than `max_length` (at most kMaxTextLength) or the document itself
// is longer than kMaxTextLength bytes, and kOutOfMemory when memory for the
// text cannot be had.
[[nodiscard]] StripResult strip_markup(std::string_view document,
                                       int32_t max_length = kMaxTextLength) noexcept;
// The same for a Text.
[[nodiscard]] StripResult strip_markup(const Text& document,
                                       int32_t max_length = kMaxTextLength) noexcept;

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
