// The naive model: every stage is its rule from the spec, in the rule's own
// terms. Read it next to Parts 2.1, 2.2 and 2.3.
#include "tests/strip/naive_model.h"

#include <cstdio>

namespace brindlex::model {
namespace {

Text T(std::string_view bytes) { return Text(bytes); }

}  // namespace

// Part 2.2: three whole-text replacements, in this order.
Text normalize_line_breaks(const Text& t) {
  Text x = replace_all(t, T(kLineBreak), T(kLf));  // 1. every CR LF by LF
  x = replace_all(x, T(kCr), T(kLf));              // 2. every remaining CR by LF
  return replace_all(x, T(kLf), T(kLineBreak));    // 3. every LF by CR LF
}

// Part 2.2: both searches restart at position 1 after every cut.
Text remove_script_blocks(const Text& t) {
  Text x = t;
  for (;;) {
    const int32_t c = find(x, T(kScriptOpen), 1);   // step 1
    const int32_t d = find(x, T(kScriptClose), 1);  // step 2
    if (c == 0 || c >= d) return x;                 // step 3 (d == 0 gives c >= d)
    // Step 4: the first c - 1 bytes, then the bytes from d + 9 to the end.
    x = concat(substring(x, 1, c - 1), substring(x, d + kScriptCloseLength, kMaxTextLength));
  }
}

// Part 2.2: fourteen replace_all passes in table order, each on the result
// of the one before; each prefix becomes CR LF followed by the prefix.
Text insert_block_breaks(const Text& t) {
  Text x = t;
  for (const std::string_view prefix : kBlockPrefixes) {
    x = replace_all(x, T(prefix), concat(T(kLineBreak), T(prefix)));
  }
  return x;
}

// Part 2.1: for each position i from 1 to n, the first of the four rules
// whose condition holds is carried out.
Text scan_markup(const Text& t) {
  ModelScanState s;  // all three flags false
  TextBuilder out;   // the output accumulator, empty
  const Text comment_open = T(kCommentOpen);
  const Text comment_close = T(kCommentClose);
  const int32_t n = length(t);
  for (int32_t i = 1; i <= n; ++i) {
    const unsigned char c = t.at(i);
    if (s.in_comment) {
      // Rule 1: bytes i, i+1, i+2 against "-->"; fewer than three remaining
      // bytes give a shorter substring, which does not match.
      if (equals(substring(t, i, 3), comment_close)) {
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
      if (equals(substring(t, i, 4), comment_open)) {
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

// Part 2.3: while "  " is found from position 1, replace every "  " by " ".
Text collapse_spaces(const Text& t) {
  Text x = t;
  while (find(x, T(kTwoSpaces), 1) != 0) x = replace_all(x, T(kTwoSpaces), T(kSpace));
  return x;
}

// Part 2.3: two replacements, each once, in this order.
Text trim_line_spaces(const Text& t) {
  const Text x = replace_all(t, T(kSpaceLineBreak), T(kLineBreak));  // 1.
  return replace_all(x, T(kLineBreakSpace), T(kLineBreak));          // 2.
}

// Part 2.3: while three CR LF pairs are found from position 1, replace every
// three CR LF pairs by two.
Text limit_blank_lines(const Text& t) {
  Text x = t;
  while (find(x, T(kThreeLineBreaks), 1) != 0) {
    x = replace_all(x, T(kThreeLineBreaks), T(kTwoLineBreaks));
  }
  return x;
}

// Part 2.3: eleven replace_all passes in table order, each over the whole text.
Text decode_entities(const Text& t) {
  Text x = t;
  for (const Entity& e : kEntities) x = replace_all(x, T(e.name), T(e.replacement));
  return x;
}

// Part 2.1: the eight stages, each on the previous one's result.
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
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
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
