// SPDX-License-Identifier: MIT
// The naive model: every stage is its rule, in the rule's own terms.
#include "tests/strip/naive_model.h"

#include <cstdio>
#include <vector>

namespace brindlex::model {
namespace {

// The constants as Text values, made once (the model is slow enough).
const Text kLineBreakText{kLineBreak};
const Text kCrText{kCr};
const Text kLfText{kLf};
const Text kSpaceText{kSpace};
const Text kTwoSpacesText{kTwoSpaces};
const Text kSpaceLineBreakText{kSpaceLineBreak};
const Text kLineBreakSpaceText{kLineBreakSpace};
const Text kTwoLineBreaksText{kTwoLineBreaks};
const Text kThreeLineBreaksText{kThreeLineBreaks};
const Text kCommentOpenText{kCommentOpen};
const Text kCommentCloseText{kCommentClose};
const Text kScriptOpenText{kScriptOpen};
const Text kScriptCloseText{kScriptClose};

struct Replacement {
  Text match;
  Text replacement;
};

// Each block-tag prefix, and CR LF followed by the same prefix.
const std::vector<Replacement> kBlockBreakReplacements = [] {
  std::vector<Replacement> list;
  for (const std::string_view prefix : kBlockPrefixes) {
    list.push_back({Text(prefix), concat(kLineBreakText, Text(prefix))});
  }
  return list;
}();

// Each entity name and its replacement.
const std::vector<Replacement> kEntityReplacements = [] {
  std::vector<Replacement> list;
  for (const Entity& e : kEntities) list.push_back({Text(e.name), Text(e.replacement)});
  return list;
}();

}  // namespace

// Three whole-text replacements, in this order.
Text normalize_line_breaks(const Text& t) {
  Text x = replace_all(t, kLineBreakText, kLfText);  // 1. every CR LF by LF
  x = replace_all(x, kCrText, kLfText);              // 2. every remaining CR by LF
  return replace_all(x, kLfText, kLineBreakText);    // 3. every LF by CR LF
}

// Both searches restart at position 1 after every cut.
Text remove_script_blocks(const Text& t) {
  Text x = t;
  for (;;) {
    const int32_t c = find(x, kScriptOpenText, 1);   // step 1
    const int32_t d = find(x, kScriptCloseText, 1);  // step 2
    if (c == 0 || c >= d) return x;                  // step 3 (d == 0 gives c >= d)
    // Step 4: the first c - 1 bytes, then the bytes from d + 9 to the end.
    x = concat(substring(x, 1, c - 1), substring(x, d + kScriptCloseLength, kMaxTextLength));
  }
}

// Fourteen replace_all passes in table order, each on the result
// of the one before; each prefix becomes CR LF followed by the prefix.
Text insert_block_breaks(const Text& t) {
  Text x = t;
  for (const Replacement& r : kBlockBreakReplacements) x = replace_all(x, r.match, r.replacement);
  return x;
}

// For each position i from 1 to n, the first of the four rules
// whose condition holds is carried out.
Text scan_markup(const Text& t) {
  ModelScanState s;  // all three flags false
  TextBuilder out;   // the output accumulator, empty
  const int32_t n = length(t);
  for (int32_t i = 1; i <= n; ++i) {
    const unsigned char c = t.at(i);
    if (s.in_comment) {
      // Rule 1: bytes i, i+1, i+2 against "-->"; fewer than three remaining
      // bytes give a shorter substring, which does not match.
      if (equals(substring(t, i, 3), kCommentCloseText)) {
        s.in_comment = false;
        s.in_tag = true;
      }
    } else if (s.in_tag) {
      // Rule 2.
      if (s.in_quote) {
        if (c == kQuote) s.in_quote = false;
      } else if (c == kQuote) {
        s.in_quote = true;
      } else if (c == kTagClose) {
        s.in_tag = false;
      }
    } else if (c == kTagOpen) {
      // Rule 3: bytes i..i+3 against "<!--".
      if (equals(substring(t, i, 4), kCommentOpenText)) {
        s.in_comment = true;
      } else {
        s.in_tag = true;
      }
    } else {
      // Rule 4.
      out.push_back(static_cast<char>(c));
    }
  }
  return out.finish();
}

// While "  " is found from position 1, replace every "  " by " ".
Text collapse_spaces(const Text& t) {
  Text x = t;
  while (find(x, kTwoSpacesText, 1) != 0) x = replace_all(x, kTwoSpacesText, kSpaceText);
  return x;
}

// Two replacements, each once, in this order.
Text trim_line_spaces(const Text& t) {
  const Text x = replace_all(t, kSpaceLineBreakText, kLineBreakText);  // 1.
  return replace_all(x, kLineBreakSpaceText, kLineBreakText);          // 2.
}

// While three CR LF pairs are found from position 1, replace every
// three CR LF pairs by two.
Text limit_blank_lines(const Text& t) {
  Text x = t;
  while (find(x, kThreeLineBreaksText, 1) != 0) {
    x = replace_all(x, kThreeLineBreaksText, kTwoLineBreaksText);
  }
  return x;
}

// Eleven replace_all passes in table order, each over the whole text.
Text decode_entities(const Text& t) {
  Text x = t;
  for (const Replacement& r : kEntityReplacements) x = replace_all(x, r.match, r.replacement);
  return x;
}

// The stages, each on the previous one's result.
Text strip_markup(const Text& document) {
  Text x = document;
  for (const NamedStage& s : kStages) x = s.stage(x);
  return x;
}

std::string escaped(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace brindlex::model
