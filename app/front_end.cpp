// The pure parts of the front end: the argument, the usage checks that need
// no search, the output mode, safe rendering and the name matcher.
#include <cassert>
#include <string>

#include "app/app.h"

namespace brindlex::app {
namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kBlank = u' ';
constexpr char16_t kRedirection[] = u">";
constexpr char16_t kTrimmed[] = u" \"";
constexpr std::string_view kWildcards = "?*";
constexpr std::string_view kHelpSwitches[] = {"/help", "/h", "--help", "-h"};
constexpr std::string_view kAnyExtension = ".*";
constexpr char kReplacement = '?';

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t decode(std::string_view bytes, size_t at, size_t length) noexcept {
  const unsigned char lead = static_cast<unsigned char>(bytes[at]);
  if (length == 1) return lead;
  char32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(bytes[at + i]) & 0x3F);
  }
  return value;
}

// One character for the matcher: a UTF-8 sequence, or a single byte.
size_t character_length(std::string_view bytes, size_t at) noexcept {
  const size_t length = utf8_sequence_length(bytes, at);
  return length == 0 ? 1 : length;
}

// Wildcard matching over characters. Greedy "*" with one backtracking point
// (the last "*" seen) is enough: a later "*" can absorb whatever an earlier
// one would have, so the work stays at most name length times pattern length.
bool match_characters(std::string_view name, std::string_view pattern) noexcept {
  size_t n = 0;
  size_t p = 0;
  size_t star_p = std::string_view::npos;  // pattern position after the last "*"
  size_t star_n = 0;                       // name position that "*" has reached
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_n = n;
      continue;
    }
    if (p < pattern.size()) {
      const size_t name_char = character_length(name, n);
      if (pattern[p] == '?') {
        n += name_char;
        ++p;
        continue;
      }
      const size_t pattern_char = character_length(pattern, p);
      if (pattern_char == name_char && name.compare(n, name_char, pattern, p, pattern_char) == 0) {
        n += name_char;
        p += pattern_char;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    star_n += character_length(name, star_n);
    n = star_n;
    p = star_p;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

WideText command_tail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return to_wide(Text(tail));
}

WideText command_tail(const WideText& command_line) {
  const std::u16string_view line = command_line.view();
  size_t start = 0;
  if (line.empty()) return WideText();
  if (line.front() == kQuote) {
    const size_t closing = line.find(kQuote, 1);
    if (closing == std::u16string_view::npos) return WideText();
    start = closing + 1;
  } else if (line.front() != kBlank) {
    while (start < line.size() && line[start] > kBlank) ++start;
  }
  while (start < line.size() && line[start] == kBlank) ++start;
  return WideText(line.substr(start));
}

Text read_argument(const WideText& tail) {
  const WideText trim_set{std::u16string_view(kTrimmed)};
  const WideText before_redirection = first_field(tail, WideText(kRedirection));
  return to_narrow(trim_right_any(trim_left_any(before_redirection, trim_set), trim_set));
}

bool is_help_switch(const Text& argument) {
  const Text lower = to_lower(argument);
  for (const std::string_view help : kHelpSwitches) {
    if (equals(lower, Text(help))) return true;
  }
  return false;
}

UsageReason usage_reason(const Text& argument, bool matches_a_file) {
  if (is_help_switch(argument)) return UsageReason::kHelpSwitch;
  if (argument.empty()) return UsageReason::kEmptyArgument;
  return matches_a_file ? UsageReason::kNone : UsageReason::kNoMatch;
}

OutputMode choose_output_mode(const Text& argument) {
  return find_any(argument, Text(kWildcards)) > 0 ? OutputMode::RewriteInPlace
                                                  : OutputMode::StandardOutput;
}

size_t utf8_sequence_length(std::string_view bytes, size_t at) noexcept {
  assert(at < bytes.size());
  const unsigned char lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  if (bytes.size() - at < length) return 0;
  const unsigned char second = static_cast<unsigned char>(bytes[at + 1]);
  if (second < second_min || second > second_max) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(bytes[at + i]))) return 0;
  }
  return length;
}

std::string render_for_terminal(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    const unsigned char byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x20 || byte == 0x7F) {
      out += kReplacement;
      ++at;
      continue;
    }
    const size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) {
      out += kReplacement;
      ++at;
      continue;
    }
    const char32_t code_point = decode(bytes, at, length);
    if (code_point >= 0x80 && code_point <= 0x9F) {
      out += kReplacement;
    } else {
      out.append(bytes, at, length);
    }
    at += length;
  }
  return out;
}

bool name_matches(std::string_view name, std::string_view pattern) noexcept {
  if (match_characters(name, pattern)) return true;
  return pattern.ends_with(kAnyExtension) && name.find('.') == std::string_view::npos &&
         match_characters(name, pattern.substr(0, pattern.size() - kAnyExtension.size()));
}

}  // namespace brindlex::app
