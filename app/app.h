// The command-line front end: from the program's words to the argument, the
// usage decision, the file search, and the per-file flow that strips each
// file and sends its text to standard output or back into the file.
//
// Everything here but FileSearch and run() is a pure function of its
// arguments, so tests and fuzz targets can call it directly.
#ifndef BRINDLEX_APP_APP_H
#define BRINDLEX_APP_APP_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/io.h"
#include "text/text_ops.h"

namespace brindlex::app {

// Where each file's text goes, fixed for a whole run.
enum class OutputMode {
  StandardOutput,  // the text and CR LF on standard output
  RewriteInPlace,  // the text replaces the file's content
};

// Why the usage text is shown, if it is.
enum class UsageReason {
  kNone,           // no usage: the files are processed
  kHelpSwitch,     // "/help", "/h", "--help" or "-h" in any letter case
  kEmptyArgument,  // nothing left after the trims
  kNoMatch,        // the argument matches no file the search accepts
};

// The longest pattern searched, in units. A longer one matches nothing: it is
// never cut, since a cut could widen it (".../*.htm" into ".../*").
inline constexpr int32_t kMaxPatternUnits = 256;

// The command tail where the program receives its arguments as words: the
// words after the program's name (argv[0]) joined with single blanks; empty
// when there are none.
WideText command_tail(int argc, const char* const* argv);

// The command tail of a whole command line, the program's own name first:
//   - a line that starts with a double quotation mark: the name runs to the
//     next one, and the tail starts after it and the blanks that follow it;
//     without a closing mark the tail is empty;
//   - a line that starts with blanks: they are skipped, and the tail starts
//     at the first other unit (the program's name is then part of it);
//   - otherwise the name runs up to the first unit of code 32 or less; a
//     blank there is skipped with the blanks after it, any other unit (a tab)
//     is the first unit of the tail.
// The tail runs to the end of the line unchanged. An empty line gives the
// empty tail.
WideText command_tail(const WideText& command_line);

// The argument: the tail up to its first ">", with every blank and double
// quotation mark removed from both ends (tabs stay), converted to bytes.
Text read_argument(const WideText& tail);

// True for "/help", "/h", "--help" and "-h", in any letter case.
bool is_help_switch(const Text& argument);

// The usage decision once the search has been asked: the first check that
// holds wins (no match, help switch, empty argument), except that a help
// switch is always reported as kHelpSwitch, whichever check held first.
UsageReason usage_reason(const Text& argument, bool matches_a_file);

// RewriteInPlace when the argument holds "?" or "*", else StandardOutput.
OutputMode choose_output_mode(const Text& argument);

// The length of the well-formed UTF-8 sequence that starts at `bytes[at]`
// (1 for ASCII), or 0 when none starts there (a stray continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF, a cut-off sequence).
// `at` must lie inside `bytes`.
size_t utf8_sequence_length(std::string_view bytes, size_t at) noexcept;

// `bytes` made harmless for a terminal: every C0 control, DEL, byte outside
// well-formed UTF-8, and UTF-8 encoded C1 control becomes one "?", so a name
// can never move the cursor, set a title or inject input. Everything else
// stays as it is.
std::string render_for_terminal(std::string_view bytes);

// Whether a bare file name matches the name part of a pattern: "*" matches
// any run of characters, "?" exactly one (a UTF-8 sequence, or a single byte
// where the name is not UTF-8), every other byte only itself, case-sensitive.
// A pattern ending in ".*" also matches a name without a dot ("*.*" matches
// every name, "a.*" matches "a").
bool name_matches(std::string_view name, std::string_view pattern) noexcept;

// The directory search of a run. At most one search is open at a time.
// Accepted names: not "." or "..", no leading "." (hidden), and, after
// following symbolic links, a regular file. Names come in directory order,
// unsorted, without their directory part.
class FileSearch {
 public:
  // Abandons any open search and starts one for `pattern`, returning its
  // first accepted name, or the empty text (then no search is open) when it
  // matches nothing. A pattern ending in ":" or "\" gets "*.*" appended. The
  // directory part is everything up to the last "/" or "\" (both separate
  // directories); empty means the current directory; wildcards in it match
  // nothing, and so does a pattern longer than kMaxPatternUnits or one with
  // a unit above 255. The empty pattern only continues the open search, as
  // search_next does.
  WideText search_first(const WideText& pattern);

  // The next accepted name of the open search; the empty text at the end,
  // which closes the search, and on every call after it.
  WideText search_next();

  // Where the file of a name returned by the current search is opened: the
  // pattern's directory part ("\" read as "/") followed by the name.
  Text path_of(const Text& name) const;

  // Which file the name returned last stood for when the search found it.
  const io::FileIdentity& identity() const noexcept { return identity_; }

 private:
  WideText accept_next();
  void close() noexcept;

  std::optional<io::Directory> listing_;  // the open search over a directory
  std::optional<Text> single_;            // the open search for a name without wildcards
  std::string directory_;                 // the directory part, "/"-separated
  std::string name_pattern_;
  io::FileIdentity identity_;  // of the name returned last
};

// The usage decision for an argument, asking `search` first: the search it
// opens stays open and is abandoned by the run's own search_first.
UsageReason wants_usage(const Text& argument, FileSearch& search);

// The whole program, its command tail taken from the whole command line
// where the platform hands one over, else from the words; returns the exit
// status: 0 when every file was read in
// full and its text written (and for a help switch), 1 when any file failed,
// 2 when the usage text is shown because the argument is empty or matches
// nothing.
int run(int argc, const char* const* argv);

}  // namespace brindlex::app

#endif  // BRINDLEX_APP_APP_H
