// SPDX-License-Identifier: MIT
// Fuzz target: the pure parts of the front end against plain reference
// versions written here from their rules.
//   - the command tail and argument cleaning: the words (the input split at
//     NUL bytes) joined with blanks, cut before the first ">", blanks and
//     double quotation marks trimmed at both ends;
//   - the usage decision and the output mode;
//   - the name matcher (name = the input up to its first NUL, pattern = the
//     rest) against a naive recursive matcher over byte positions;
//   - UTF-8 sequence lengths against the table of well-formed sequences, and
//     the terminal rendering: no C0 control, DEL, invalid UTF-8 or UTF-8
//     encoded C1 control survives, everything else does, and rendering twice
//     changes nothing more;
//   - "-" alone reads standard input, and the quoting of hints: a shell
//     reads the quoted argument back as it was, and so does the program's
//     own reading of its argument.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "fuzz_target.h"
#include "io/io.h"
#include "io/name_match.h"

namespace brindlex::fuzz {
namespace {

// The naive matcher keeps a table of name length times pattern length.
constexpr size_t kMaxInput = 1024;
constexpr char kReplacement = '?';

// ---------------------------------------------------------------------------
// UTF-8: the well-formed byte sequences, as ranges per byte.

struct SequenceForm {
  unsigned char lead_min, lead_max, second_min, second_max;
  size_t length;
};
constexpr std::array<SequenceForm, 8> kSequenceForms = {{
    {0xC2, 0xDF, 0x80, 0xBF, 2},
    {0xE0, 0xE0, 0xA0, 0xBF, 3},
    {0xE1, 0xEC, 0x80, 0xBF, 3},
    {0xED, 0xED, 0x80, 0x9F, 3},
    {0xEE, 0xEF, 0x80, 0xBF, 3},
    {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4},
    {0xF4, 0xF4, 0x80, 0x8F, 4},
}};

unsigned char byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

size_t reference_sequence_length(std::string_view s, size_t at) {
  const unsigned char lead = byte_at(s, at);
  if (lead < 0x80) return 1;
  for (const SequenceForm& form : kSequenceForms) {
    if (lead < form.lead_min || lead > form.lead_max) continue;
    if (s.size() - at < form.length) return 0;
    const unsigned char second = byte_at(s, at + 1);
    if (second < form.second_min || second > form.second_max) return 0;
    for (size_t i = 2; i < form.length; ++i) {
      if ((byte_at(s, at + i) & 0xC0) != 0x80) return 0;
    }
    return form.length;
  }
  return 0;
}

// The code point of a well-formed sequence.
char32_t code_point(std::string_view sequence) {
  const unsigned char lead = byte_at(sequence, 0);
  if (sequence.size() == 1) return lead;
  char32_t value = lead & (0xFF >> (sequence.size() + 1));
  for (size_t i = 1; i < sequence.size(); ++i) value = (value << 6) | (byte_at(sequence, i) & 0x3F);
  return value;
}

bool is_terminal_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string reference_render(std::string_view s) {
  std::string out;
  for (size_t at = 0; at < s.size();) {
    const size_t length = reference_sequence_length(s, at);
    if (length == 0 || is_terminal_control(code_point(s.substr(at, length)))) {
      out += kReplacement;
      at += length == 0 ? 1 : length;
    } else {
      out.append(s.substr(at, length));
      at += length;
    }
  }
  return out;
}

// Nothing a terminal acts on: every byte is part of a well-formed sequence
// whose code point is no control.
bool is_terminal_safe(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    const size_t length = reference_sequence_length(s, at);
    if (length == 0 || is_terminal_control(code_point(s.substr(at, length)))) return false;
    at += length;
  }
  return true;
}

void check_rendering(std::string_view input) {
  for (size_t at = 0; at < input.size(); ++at) {
    check(io::utf8_sequence_length(input, at) == reference_sequence_length(input, at),
          "utf8_sequence_length differs from the table", input);
  }
  const std::string rendered = app::render_for_terminal(input);
  check(rendered == reference_render(input), "render_for_terminal differs from the reference",
        input);
  check(is_terminal_safe(rendered), "a byte a terminal acts on survived rendering", input);
  check(app::render_for_terminal(rendered) == rendered, "rendering twice changed more", input);
}

// ---------------------------------------------------------------------------
// The name matcher.

// The length of the character at `at`: a well-formed sequence, else one byte.
size_t reference_character_length(std::string_view s, size_t at) {
  return std::max<size_t>(1, reference_sequence_length(s, at));
}

// Recursion over byte positions of name and pattern, each character read
// from wherever its text stands, remembered so it stays polynomial.
class NaiveMatcher {
 public:
  NaiveMatcher(std::string_view name, std::string_view pattern)
      : name_(name), pattern_(pattern), memo_((name.size() + 1) * (pattern.size() + 1)) {}
  bool matches() { return match(0, 0); }

 private:
  // Whether name bytes n.. match pattern bytes p..
  bool match(size_t n, size_t p) {
    if (p == pattern_.size()) return n == name_.size();
    std::optional<bool>& known = memo_[n * (pattern_.size() + 1) + p];
    if (known) return *known;
    const bool more_name = n < name_.size();
    const size_t step = more_name ? reference_character_length(name_, n) : 0;
    bool result;
    if (pattern_[p] == '*') {
      result = match(n, p + 1) || (more_name && match(n + step, p));
    } else if (pattern_[p] == '?') {
      result = more_name && match(n + step, p + 1);
    } else {
      const size_t length = reference_character_length(pattern_, p);
      result =
          name_.substr(n, length) == pattern_.substr(p, length) && match(n + length, p + length);
    }
    known = result;
    return result;
  }

  std::string_view name_;
  std::string_view pattern_;
  std::vector<std::optional<bool>> memo_;
};

bool naive_name_matches(std::string_view name, std::string_view pattern) {
  constexpr std::string_view kAnyExtension = ".*";
  if (NaiveMatcher(name, pattern).matches()) return true;
  return pattern.ends_with(kAnyExtension) && name.find('.') == std::string_view::npos &&
         NaiveMatcher(name, pattern.substr(0, pattern.size() - kAnyExtension.size())).matches();
}

void check_matcher(std::string_view input) {
  const size_t cut = input.find('\0');
  const std::string_view name = input.substr(0, cut);
  const std::string_view pattern = cut == input.npos ? std::string_view() : input.substr(cut + 1);
  check(io::name_matches(name, pattern) == naive_name_matches(name, pattern),
        "name_matches differs from the naive matcher", input);
  check(io::name_matches(name, "*") && io::name_matches(name, "*.*"),
        "\"*\" or \"*.*\" missed a name", input);
  if (name.find_first_of("*?") == name.npos) {
    check(io::name_matches(name, name), "a name without wildcards missed itself", input);
  }
}

// ---------------------------------------------------------------------------
// The command tail, the argument, the usage decision and the output mode.

std::string reference_argument(std::string_view joined) {
  constexpr std::string_view kTrimmed = " \"";
  std::string_view argument = joined.substr(0, joined.find('>'));
  const size_t first = argument.find_first_not_of(kTrimmed);
  if (first == argument.npos) return std::string();
  argument = argument.substr(first, argument.find_last_not_of(kTrimmed) - first + 1);
  return std::string(argument);
}

std::string ascii_lower(std::string_view argument) {
  std::string lower(argument);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool reference_is_help(std::string_view argument) {
  const std::string lower = ascii_lower(argument);
  return lower == "/help" || lower == "/h" || lower == "/?" || lower == "--help" || lower == "-h";
}

app::PrintedSwitch reference_printed_switch(std::string_view argument) {
  const std::string lower = ascii_lower(argument);
  if (lower == "--help" || lower == "-h") return app::PrintedSwitch::kHelp;
  return lower == "--version" ? app::PrintedSwitch::kVersion : app::PrintedSwitch::kNone;
}

void check_argument(std::string_view input) {
  // The words of the command line: the input split at NUL bytes.
  std::vector<std::string> words;
  if (!input.empty()) {
    for (size_t start = 0;;) {
      const size_t end = input.find('\0', start);
      words.emplace_back(input.substr(start, end - start));
      if (end == input.npos) break;
      start = end + 1;
    }
  }
  std::vector<const char*> argv = {"brindlex"};
  std::string joined;
  for (const std::string& word : words) {
    if (argv.size() > 1) joined += ' ';
    joined += word;
    argv.push_back(word.c_str());
  }
  const WideText tail = app::command_tail(static_cast<int>(argv.size()), argv.data());
  check(tail.length() == static_cast<int32_t>(joined.size()) &&
            to_narrow(tail.view()).view() == joined,
        "the command tail is not the words joined with blanks", input);

  // The argument in bytes, as the program takes it.
  const Text argument = to_narrow(app::argument_units(tail).view());
  check(argument.view() == reference_argument(joined), "the argument differs from the reference",
        input);

  const bool help = reference_is_help(argument.view());
  check(app::is_help_switch(argument) == help, "is_help_switch differs", input);
  check(app::printed_switch(argument) == reference_printed_switch(argument.view()),
        "printed_switch differs", input);
  for (const bool matches : {false, true}) {
    app::UsageReason expected = app::UsageReason::kNone;
    if (help) {
      expected = app::UsageReason::kHelpSwitch;
    } else if (argument.empty()) {
      expected = app::UsageReason::kEmptyArgument;
    } else if (!matches) {
      expected = app::UsageReason::kNoMatch;
    }
    check(app::usage_reason(argument, matches) == expected, "usage_reason differs", input);
  }
  check(app::reads_standard_input(argument) == (argument.view() == "-"),
        "reads_standard_input differs", input);
  const WideText units = app::argument_units(tail);
  const bool wildcard = units.view().find_first_of(u"*?") != std::u16string_view::npos;
  check(app::choose_output_mode(units) ==
            (wildcard ? app::OutputMode::RewriteInPlace : app::OutputMode::StandardOutput),
        "choose_output_mode differs", input);
}

// ---------------------------------------------------------------------------
// Quoting for hints: typed back, the quoted form is the argument again.

// What a POSIX shell makes of a word built of '...' runs and \' escapes;
// nothing when the word holds anything else.
std::optional<std::string> shell_word(std::string_view word) {
  std::string value;
  size_t at = 0;
  while (at < word.size()) {
    if (word.substr(at, 2) == "\\'") {
      value += '\'';
      at += 2;
      continue;
    }
    if (word[at] != '\'') return std::nullopt;
    const size_t close = word.find('\'', at + 1);
    if (close == word.npos) return std::nullopt;
    value += word.substr(at + 1, close - at - 1);
    at = close + 1;
  }
  return value;
}

void check_quoting(std::string_view input) {
  const std::optional<std::string> word = shell_word(app::quoted(input, app::Quoting::kShell));
  check(word && *word == input, "a shell reads the quoted argument as another", input);
  // The double quotes at both ends are the trims of the argument; what it
  // cuts or trims itself cannot come through.
  if (input.find_first_of("\">") == input.npos && !input.starts_with(' ') &&
      !input.ends_with(' ')) {
    const std::string line = app::quoted(input, app::Quoting::kCommandLine);
    check(to_narrow(app::argument_units(to_wide(Text(line))).view()).view() == input,
          "the quoted command line gives another argument", input);
  }
}

}  // namespace
}  // namespace brindlex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > brindlex::fuzz::kMaxInput) return -1;  // not added to the corpus
  const brindlex::fuzz::ExactBuffer input(data, size);
  brindlex::fuzz::check_argument(input.view());
  brindlex::fuzz::check_matcher(input.view());
  brindlex::fuzz::check_rendering(input.view());
  brindlex::fuzz::check_quoting(input.view());
  return 0;
}
