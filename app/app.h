// SPDX-License-Identifier: MIT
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
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  kHelpSwitch,     // "/help", "/h", "/?", "--help" or "-h" in any letter case
  kEmptyArgument,  // nothing left after the trims
  kNoMatch,        // the argument matches no file the search accepts
};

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
//   - otherwise the first unit belongs to the name, whatever it is (a tab,
//     another control), and the name runs on up to the next unit of code 32
//     or less; a blank there is skipped with the blanks after it, any other
//     unit (a tab) is the first unit of the tail.
// The tail runs to the end of the line unchanged. An empty line gives the
// empty tail.
WideText command_tail(const WideText& command_line);

// The argument as typed: the tail up to its first ">", with every blank and
// double quotation mark removed from both ends (tabs stay). It is also the
// search pattern, so that a name reaches the search in the units the user
// typed, whatever the 8-bit character set can show.
WideText argument_units(const WideText& tail);

// True for "/help", "/h", "/?", "--help" and "-h", in any letter case.
bool is_help_switch(const Text& argument);

// A switch answered on standard output, before any search.
enum class PrintedSwitch {
  kNone,     // not one: "/help", "/h" and "/?" draw the usage text on the terminal instead
  kHelp,     // "--help" or "-h": the usage text
  kVersion,  // "--version": "brindlex VERSION"
};

// Which printed switch the argument is, in any letter case; kNone for every
// other argument.
PrintedSwitch printed_switch(const Text& argument);

// True for the argument "-" alone, which reads standard input instead of a
// file; "./-" names a file called "-".
bool reads_standard_input(const Text& argument);

// How a hint writes an argument for the user to type again.
enum class Quoting {
  kShell,        // POSIX shell words: '...', each "'" inside written '\''
  kCommandLine,  // the command line reaches the program whole: "..." (whose
                 // double quotes at both ends the argument loses)
};

// `argument` quoted so that, typed as a command's word, it arrives unchanged.
std::string quoted(std::string_view argument, Quoting quoting);

// The hints that follow "no file matches" for the argument `units`, each a
// message without the program's "brindlex: " in front, made safe to show
// (render_for_display), in this order:
//   - two or more blank-separated words, none with a wildcard, each of
//     which has_file: the words of several names, such as a shell's
//     expansion of an unquoted pattern, taken as one name;
//   - an argument that ends in "/" whose directory, given with a trailing
//     "\" instead, has_file (it has a file to print).
// has_file(name) tells whether the search finds a file for `name`; it is
// asked only as these rules need, each word at most once.
std::vector<std::string> no_match_hints(const WideText& units, Quoting quoting,
                                        const std::function<bool(const WideText&)>& has_file);

// The usage decision once the search has been asked: the first check that
// holds wins (no match, help switch, empty argument), except that a help
// switch is always reported as kHelpSwitch, whichever check held first.
UsageReason usage_reason(const Text& argument, bool matches_a_file);

// RewriteInPlace when the argument's units hold "?" or "*", else
// StandardOutput. Taken from the units, not the bytes, so that the "?" that
// stands in for a character the 8-bit set lacks never acts as a wildcard.
OutputMode choose_output_mode(const WideText& units);

// `bytes` made harmless for a terminal: every C0 control, DEL, byte outside
// well-formed UTF-8, and UTF-8 encoded C1 control becomes one "?", so a name
// can never move the cursor, set a title or inject input. Everything else
// stays as it is.
std::string render_for_terminal(std::string_view bytes);

// The same for a console that reads each byte as one character of the ANSI
// code page: every C0 control and DEL becomes one "?", every other byte stays.
std::string render_for_console(std::string_view bytes);

// `bytes` made harmless for the terminal of this platform: one of the two
// above, as io::terminal_bytes() says.
std::string render_for_display(std::string_view bytes);

// The directory search of a run, over the platform's search. At most one
// search is open at a time. Accepted names: not "." or "..", not hidden,
// and, after following symbolic links, a regular file. Names come in the
// platform's order, unsorted, without their directory part.
class FileSearch {
 public:
  // Abandons any open search and starts one for `pattern`, returning whether
  // it has a first accepted name (found() then tells it); false (then no
  // search is open) when it matches nothing. A pattern ending in ":" or "\"
  // gets "*.*" appended. The empty pattern only continues the open search,
  // as search_next does. `look`: how much the search asks of each entry.
  bool search_first(const WideText& pattern, io::EntryLook look = io::EntryLook::kKindAndIdentity);

  // Whether the open search has a next accepted name; false at the end,
  // which closes the search, and on every call after it.
  bool search_next();

  // The entry of the name returned last: where to open it, and what it was
  // when found. Only after a name was returned.
  const io::Found& found() const;

  // The name returned last as the user would write it: the pattern's
  // directory part exactly as typed ("d\e/" stays "d\e/"), then the name.
  Text shown_name() const;

  // The directory part of the name returned last, exactly as typed, to
  // show a bare name of the same directory the same way (joined, then
  // display()).
  io::NativeName shown_directory() const;

  // Whether the search ended because the system refused it or a listing
  // failed part way, and why; ok when it just had no (more) names.
  const io::Status& status() const noexcept { return search_.status(); }

 private:
  bool take(std::optional<io::Found> entry);

  io::DirectorySearch search_;
  std::optional<io::Found> current_;
  std::u16string pattern_;  // as searched, "*.*" appended where it was
};

// One file of a run: what the search found, and its names as the user
// would write them, taken from the search when it found the file.
struct FileTask {
  io::Found found;
  Text shown;                // the name with the pattern's directory part as typed
  io::NativeName directory;  // that directory part
};

// What a file's flow has for the user, told when the file's turn comes.
struct FileOutcome {
  std::vector<std::string> messages;  // "NAME: REASON", made safe to show, in order
  std::optional<Text> text;           // printing: what goes to standard output (then CR LF)
  bool ok = true;                     // false when the file failed
  io::FileIdentity read;              // the file the flow read, when it read one
};

// A file whose turn has come, with its outcome.
struct FileTurn {
  const FileTask* task = nullptr;
  const FileOutcome* outcome = nullptr;
};

// The steps of a run over its files.
struct FileSteps {
  // Called on the calling thread when the file's turn comes, before its
  // outcome: draws its status line.
  std::function<void(const FileTask&)> start;
  // The file's flow, told nothing: may run on any thread, for several files
  // at once, and before the file's turn.
  std::function<FileOutcome(const FileTask&)> process;
  // Called on the calling thread at the file's turn, after start: tells the
  // outcome; returns whether the file succeeded.
  std::function<bool(const FileTask&, const FileOutcome&)> finish;
  // Optional, for a run whose `start` shows nothing: tells at once the
  // outcomes of files whose turns follow one another and that have nothing
  // to tell but their text (no messages, ok), exactly as `finish` on each
  // in turn would; returns whether every one of them succeeded.
  std::function<bool(std::span<const FileTurn>)> finish_texts;
  // Whether `process` only reads its file (printing), so that two tasks
  // that lead to one file may be processed at once.
  bool reads_only = false;
};

// Runs `steps` on every task `next` yields (called on the calling thread,
// in the search's order, until it yields nothing) and returns whether every
// file succeeded. What the user sees is that of one file after the other:
// start, process, finish, in that order for each file in turn. Given one
// processor (`processors` < 2), or when `next` yields one file, it is just
// that, and no thread is started. Otherwise up to `processors` threads
// process the files that follow, a bounded number at once (and a bounded
// number of bytes of the texts of files done before their turn), and each
// outcome waits for its turn. Two files that lead to one file of the
// system (hard links, a link beside its target; unless `reads_only`), and
// a file that standard output or standard error writes into, are processed
// at their turn, each alone, as in a run of one file after the other: with
// `reads_only`, such a file is known from the outcome's `read`, and
// processed again at its turn. An exception thrown by `process` is thrown
// here at that file's turn, every earlier outcome told.
bool run_in_order(const std::function<std::optional<FileTask>()>& next, unsigned processors,
                  const FileSteps& steps);

// The usage decision for an argument, asking `search` first: the search it
// opens stays open and is abandoned by the run's own search_first.
UsageReason wants_usage(const Text& argument, const WideText& pattern, FileSearch& search);

// Runs `body` and returns its exit status; any std::exception it lets out
// is reported on standard error ("brindlex: out of memory" for a failed
// allocation, else "brindlex: " and the exception's text) and gives 1, so
// the program never ends through an exception.
int run_guarded(const std::function<int()>& body) noexcept;

// The whole program, its command tail taken from the whole command line
// where the platform hands one over, else from the words; returns the exit
// status: 0 when every file (for "-", standard input) was read in full and
// its text written (and for a help or version switch), 1 when any file,
// standard input or the search failed or the help or version text could not
// be written, 2 when the usage text is shown because the argument is empty
// or matches nothing.
int run(int argc, const char* const* argv);

}  // namespace brindlex::app

#endif  // BRINDLEX_APP_APP_H
