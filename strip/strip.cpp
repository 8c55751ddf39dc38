// Temporary straightforward staging of the engine, replaced by the fused
// single-pass engine. Each stage is its rule applied literally.
#include "strip/strip.h"

#include <new>

namespace brindlex {
namespace {
Text t(std::string_view s) { return Text(s); }
}  // namespace

Text normalize_line_breaks(const Text& in) {
  Text x = replace_all(in, t("\r\n"), t("\n"));
  x = replace_all(x, t("\r"), t("\n"));
  return replace_all(x, t("\n"), t("\r\n"));
}

Text remove_script_blocks(const Text& in) {
  Text x = in;
  for (;;) {
    const int32_t c = find(x, t("<script"));
    const int32_t d = find(x, t("</script>"));
    if (c == 0 || c >= d) return x;
    x = concat(substring(x, 1, c - 1), substring(x, d + 9, kMaxTextLength));
  }
}

Text insert_block_breaks(const Text& in) {
  static constexpr std::string_view kPrefixes[] = {"<p",    "<P",    "</p", "</P", "<br",
                                                   "<BR",   "<div",  "<DIV", "</div", "</DIV",
                                                   "<t",    "<T",    "</t", "</T"};
  Text x = in;
  for (const std::string_view p : kPrefixes) x = replace_all(x, t(p), concat(t("\r\n"), t(p)));
  return x;
}

Text scan_markup(const Text& in) {
  ScanState s;
  TextBuilder out;
  const std::string_view b = in.view();
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (s.in_comment) {
      if (b.substr(i, 3) == "-->") {
        s.in_comment = false;
        s.in_tag = true;
      }
    } else if (s.in_tag) {
      if (s.in_quote) {
        if (c == '"') s.in_quote = false;
      } else if (c == '"') {
        s.in_quote = true;
      } else if (c == '>') {
        s.in_tag = false;
      }
    } else if (c == '<') {
      if (b.substr(i, 4) == "<!--") s.in_comment = true; else s.in_tag = true;
    } else {
      out.push_back(c);
    }
  }
  return out.finish();
}

Text collapse_spaces(const Text& in) {
  Text x = in;
  while (find(x, t("  ")) != 0) x = replace_all(x, t("  "), t(" "));
  return x;
}

Text trim_line_spaces(const Text& in) {
  return replace_all(replace_all(in, t(" \r\n"), t("\r\n")), t("\r\n "), t("\r\n"));
}

Text limit_blank_lines(const Text& in) {
  Text x = in;
  while (find(x, t("\r\n\r\n\r\n")) != 0) x = replace_all(x, t("\r\n\r\n\r\n"), t("\r\n\r\n"));
  return x;
}

Text decode_entities(const Text& in) {
  static constexpr std::string_view kEntities[][2] = {
      {"&nbsp;", " "},   {"&gt;", ">"},     {"&lt;", "<"},     {"&quot;", "\""},
      {"&apos;", "'"},   {"&mdash;", "--"}, {"&lsquo;", "`"},  {"&rsquo;", "'"},
      {"&ldquo;", "\""}, {"&rdquo;", "\""}, {"&amp;", "&"}};
  Text x = in;
  for (const auto& e : kEntities) x = replace_all(x, t(e[0]), t(e[1]));
  return x;
}

StripResult strip_markup(const Text& document, int32_t max_length) noexcept {
  try {
    Text x = normalize_line_breaks(document);
    x = remove_script_blocks(x);
    x = insert_block_breaks(x);
    x = scan_markup(x);
    x = collapse_spaces(x);
    x = trim_line_spaces(x);
    x = limit_blank_lines(x);
    x = decode_entities(x);
    if (x.length() > max_length) return {Text(), StripStatus::kTooLong};
    return {std::move(x), StripStatus::kOk};
  } catch (const TextTooLong&) {
    return {Text(), StripStatus::kTooLong};
  } catch (const std::bad_alloc&) {
    return {Text(), StripStatus::kOutOfMemory};
  }
}

}  // namespace brindlex
