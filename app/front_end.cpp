// SPDX-License-Identifier: MIT
// The pure parts of the front end: the argument, the usage checks that need
// no search, the hints after them, the output mode and safe rendering.
#include <algorithm>
#include <cassert>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"

namespace brindlex::app {
namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kBlank = u' ';
constexpr char16_t kRedirection[] = u">";
constexpr char16_t kTrimmed[] = u" \"";
constexpr std::u16string_view kWildcards = u"?*";
// "/?" is how Windows programs are asked for help; as a pattern it would
// search the drive's root for names of one character.
constexpr std::string_view kHelpSwitches[] = {"/help", "/h", "/?", "--help", "-h"};
constexpr std::string_view kPrintedHelp[] = {"--help", "-h"};
constexpr std::string_view kPrintedVersion = "--version";
constexpr char kReplacement = '?';
constexpr std::string_view kStandardInput = "-";
constexpr char16_t kSlash = u'/';
constexpr char16_t kBackslash = u'\\';
constexpr std::string_view kShellQuote = "'";
constexpr std::string_view kShellQuoteInside = "'\\''";
constexpr std::string_view kCommandLineQuote = "\"";
constexpr std::string_view kOneArgumentHint = "one argument only; quote a pattern: brindlex ";
constexpr std::string_view kPatternExample = "*.html";
constexpr std::string_view kDirectoryHint = " is a directory; brindlex ";
constexpr std::string_view kDirectoryHintEnd = " prints its files";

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

// The words of `units` between blanks, empty ones left out.
std::vector<WideText> blank_separated_words(std::u16string_view units) {
  std::vector<WideText> words;
  size_t start = 0;
  while (start < units.size()) {
    const size_t end = std::min(units.find(kBlank, start), units.size());
    if (end > start) words.emplace_back(units.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool has_wildcard(std::u16string_view units) {
  return units.find_first_of(kWildcards) != std::u16string_view::npos;
}

// Whether `units` are several names taken as one: two words or more, each a
// name (no wildcard) that has a file.
bool are_several_names(std::u16string_view units,
                       const std::function<bool(const WideText&)>& has_file) {
  const std::vector<WideText> words = blank_separated_words(units);
  if (words.size() < 2) return false;
  for (const WideText& word : words) {
    if (has_wildcard(word.view()) || !has_file(word)) return false;
  }
  return true;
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
    // The first unit belongs to the name whatever it is, so that a line
    // starting with a tab does not become all tail.
    start = 1;
    while (start < line.size() && line[start] > kBlank) ++start;
  }
  while (start < line.size() && line[start] == kBlank) ++start;
  return WideText(line.substr(start));
}

WideText argument_units(const WideText& tail) {
  const WideText trim_set{std::u16string_view(kTrimmed)};
  const WideText before_redirection = first_field(tail, WideText(kRedirection));
  return trim_right_any(trim_left_any(before_redirection, trim_set), trim_set);
}

bool is_help_switch(const Text& argument) {
  const Text lower = to_lower(argument);
  for (const std::string_view help : kHelpSwitches) {
    if (equals(lower, Text(help))) return true;
  }
  return false;
}

PrintedSwitch printed_switch(const Text& argument) {
  const Text lower = to_lower(argument);
  for (const std::string_view help : kPrintedHelp) {
    if (equals(lower, Text(help))) return PrintedSwitch::kHelp;
  }
  return equals(lower, Text(kPrintedVersion)) ? PrintedSwitch::kVersion : PrintedSwitch::kNone;
}

bool reads_standard_input(const Text& argument) { return argument.view() == kStandardInput; }

std::string quoted(std::string_view argument, Quoting quoting) {
  if (quoting == Quoting::kCommandLine) {
    return std::string(kCommandLineQuote) + std::string(argument) + std::string(kCommandLineQuote);
  }
  std::string out(kShellQuote);
  for (const char byte : argument) {
    if (byte == kShellQuote.front()) {
      out += kShellQuoteInside;
    } else {
      out += byte;
    }
  }
  out += kShellQuote;
  return out;
}

std::vector<std::string> no_match_hints(const WideText& units, Quoting quoting,
                                        const std::function<bool(const WideText&)>& has_file) {
  std::vector<std::string> hints;
  const std::u16string_view typed = units.view();
  if (are_several_names(typed, has_file)) {
    hints.push_back(std::string(kOneArgumentHint) + quoted(kPatternExample, quoting));
  }
  if (typed.ends_with(kSlash)) {
    std::u16string directory(typed.substr(0, typed.size() - 1));
    directory += kBackslash;
    const WideText as_directory(directory);
    if (has_file(as_directory)) {
      hints.push_back(render_for_display(to_narrow(typed).view()) + std::string(kDirectoryHint) +
                      quoted(render_for_display(to_narrow(directory).view()), quoting) +
                      std::string(kDirectoryHintEnd));
    }
  }
  return hints;
}

UsageReason usage_reason(const Text& argument, bool matches_a_file) {
  if (is_help_switch(argument)) return UsageReason::kHelpSwitch;
  if (argument.empty()) return UsageReason::kEmptyArgument;
  return matches_a_file ? UsageReason::kNone : UsageReason::kNoMatch;
}

OutputMode choose_output_mode(const WideText& units) {
  return has_wildcard(units.view()) ? OutputMode::RewriteInPlace : OutputMode::StandardOutput;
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
    const size_t length = io::utf8_sequence_length(bytes, at);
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

std::string render_for_console(std::string_view bytes) {
  std::string out(bytes);
  for (char& byte : out) {
    const unsigned char value = static_cast<unsigned char>(byte);
    if (value < 0x20 || value == 0x7F) byte = kReplacement;
  }
  return out;
}

std::string render_for_display(std::string_view bytes) {
  return io::terminal_bytes() == io::TerminalBytes::kUtf8 ? render_for_terminal(bytes)
                                                          : render_for_console(bytes);
}

}  // namespace brindlex::app
