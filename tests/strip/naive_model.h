// SPDX-License-Identifier: MIT
// A deliberately naive model of the markup stripping engine, written straight
// from the engine's rules so that it can be checked against them by eye. It is slow on purpose
// (quadratic in places): it exists only to be compared with the real engine, byte for byte.
//
// It uses nothing but the Text operations of model_text.h (find, substring,
// concat, replace_all, length) and of text/text_ops.h (equals, Text::at, and
// a TextBuilder as the scanner's output accumulator).
#ifndef BRINDLEX_TESTS_STRIP_NAIVE_MODEL_H
#define BRINDLEX_TESTS_STRIP_NAIVE_MODEL_H

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/strip/model_text.h"
#include "text/text_ops.h"

namespace brindlex::model {

// The line break is the pair CR LF, the space the byte 32 alone: tabs and
// other white space are ordinary text to every rule.
inline constexpr std::string_view kLineBreak = "\r\n";
inline constexpr std::string_view kCr = "\r";
inline constexpr std::string_view kLf = "\n";
inline constexpr std::string_view kSpace = " ";
inline constexpr std::string_view kTwoSpaces = "  ";
inline constexpr std::string_view kSpaceLineBreak = " \r\n";
inline constexpr std::string_view kLineBreakSpace = "\r\n ";
inline constexpr std::string_view kTwoLineBreaks = "\r\n\r\n";
inline constexpr std::string_view kThreeLineBreaks = "\r\n\r\n\r\n";

// The scanner's markers and bytes.
inline constexpr std::string_view kCommentOpen = "<!--";
inline constexpr std::string_view kCommentClose = "-->";
inline constexpr unsigned char kTagOpen = '<';
inline constexpr unsigned char kTagClose = '>';
inline constexpr unsigned char kQuote = '"';

// Script markers and the fourteen block-tag prefixes, in order.
inline constexpr std::string_view kScriptOpen = "<script";
inline constexpr std::string_view kScriptClose = "</script>";
inline constexpr int32_t kScriptCloseLength = 9;
inline constexpr std::string_view kBlockPrefixes[14] = {"<p",  "<P",   "</p",  "</P",   "<br",
                                                        "<BR", "<div", "<DIV", "</div", "</DIV",
                                                        "<t",  "<T",   "</t",  "</T"};

// The eleven entities and their replacements, in order.
struct Entity {
  std::string_view name;
  std::string_view replacement;
};
inline constexpr Entity kEntities[11] = {{"&nbsp;", " "},   {"&gt;", ">"},    {"&lt;", "<"},
                                         {"&quot;", "\""},  {"&apos;", "'"},  {"&mdash;", "--"},
                                         {"&lsquo;", "`"},  {"&rsquo;", "'"}, {"&ldquo;", "\""},
                                         {"&rdquo;", "\""}, {"&amp;", "&"}};

// The scanner's three flags, all false at the start.
struct ModelScanState {
  bool in_comment = false;
  bool in_tag = false;
  bool in_quote = false;
};

// The stages, each exactly its rule. They throw what the Text
// operations throw (TextTooLong, std::bad_alloc).
Text normalize_line_breaks(const Text& t);
Text remove_script_blocks(const Text& t);
Text insert_block_breaks(const Text& t);
Text scan_markup(const Text& t);
Text collapse_spaces(const Text& t);
Text trim_line_spaces(const Text& t);
Text limit_blank_lines(const Text& t);
Text decode_entities(const Text& t);

// The stages in order.
Text strip_markup(const Text& document);

// The stages in order, for tests that walk the pipeline.
using Stage = Text (*)(const Text&);
struct NamedStage {
  const char* name;
  Stage stage;
};
inline constexpr NamedStage kStages[] = {{"normalize_line_breaks", &normalize_line_breaks},
                                         {"remove_script_blocks", &remove_script_blocks},
                                         {"insert_block_breaks", &insert_block_breaks},
                                         {"scan_markup", &scan_markup},
                                         {"collapse_spaces", &collapse_spaces},
                                         {"trim_line_spaces", &trim_line_spaces},
                                         {"limit_blank_lines", &limit_blank_lines},
                                         {"decode_entities", &decode_entities}};

// Not part of the model: the bytes of t written readably for failure
// messages, in double quotes, with \r, \n, \t, \", \\ and \xNN escapes.
std::string escaped(std::string_view bytes);
inline std::string escaped(const Text& t) { return escaped(t.view()); }

}  // namespace brindlex::model

#endif  // BRINDLEX_TESTS_STRIP_NAIVE_MODEL_H
