// SPDX-License-Identifier: MIT
// Everything brindlex exchanges with the operating system: the status
// terminal, standard output and standard error, the directory search,
// reading a file whole and rewriting it in place. No other part of the
// program touches the OS.
//
// This header is what the front end uses: each platform implements it in its
// own files (console_*, files_*, dir_*), and what every platform shares is in
// io.cpp, name_match.cpp and file_protocol.cpp (reading and rewriting, over
// the primitives of file_primitives.h). Nothing here names a platform's
// types.
//
// Failure model: every operation returns its neutral result (the empty text,
// nothing written, no entry) together with a Status that says why. Nothing
// here prints a message or decides an exit status; the front end does.
#ifndef BRINDLEX_IO_IO_H
#define BRINDLEX_IO_IO_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text_ops.h"

namespace brindlex::io {

// ---------------------------------------------------------------------------
// Values that cross the seam.

// The reason the system gave for a failure, as the words of a message:
// "permission denied", "file name too long", "input/output error". Made by
// the platform code from the system's own error text (from_message). A
// fixed-size value, so a failure is passed on without allocating.
class SystemReason {
 public:
  static constexpr size_t kCapacity = 120;

  SystemReason() noexcept = default;  // no reason: empty()
  // The system's message, its first letter made small when the second is
  // small too ("No space left on device" becomes "no space left on
  // device"; "I/O error" stays), a final "." or line end dropped, cut to
  // kCapacity bytes.
  static SystemReason from_message(std::string_view message) noexcept;

  bool empty() const noexcept { return length_ == 0; }
  std::string_view text() const noexcept { return {text_.data(), length_}; }

 private:
  std::array<char, kCapacity> text_{};
  size_t length_ = 0;
};

// Why an operation failed.
enum class Failure : uint8_t {
  kNone,
  kSystem,              // the system refused; Status::reason says why
  kInvalidName,         // empty, or holds "*", "?" or NUL: refused without asking the system
  kVanished,            // the name leads nowhere any more: nothing is created in its place
  kNotRegularFile,      // a directory, FIFO, socket or device
  kSymbolicLink,        // a rewrite was asked through a symbolic link: it is never followed
  kLinkedDirectory,     // a rewrite in a directory the pattern reaches through a symbolic link
  kInUse,               // another process holds the file (a lock, a sharing mode)
  kTooLarge,            // longer than kMaxTextLength bytes: refused before any byte is read
  kOutOfMemory,         // no memory for the content
  kChangedWhileRead,    // for a rewrite: the file grew, or was cut, while it was read
  kChangedSinceSearch,  // the name now leads to another file than the one the search found
  kChangedSinceRead,    // size or times differ from the read's: someone else changed it
  kJournalExists,       // an earlier rewrite was interrupted; its journal holds the original
  kForeignJournal,      // a journal that another user than the file's owner owns: no original
  kNoJournal,           // the original could not be saved first (reason): nothing changed
  kReadOnly,            // the owner may not write the file (its own permission, not access)
  kNotRestored,         // a rewrite failed (reason) and putting the original back failed too
                        // (restore_reason): the journal still holds the original
  kJournalNotRemoved,   // the new content is in place; removing the journal failed (reason)
  kCloseFailed,         // the new content is in place, but closing the file failed (reason)
  kReaderGone,          // standard output's reader has gone away (a closed pipe)
  kIsOutput,            // the file is standard output itself: neither read nor rewritten
};

struct Status {
  Failure failure = Failure::kNone;
  SystemReason reason;          // for kSystem, kNoJournal, kNotRestored, kJournalNotRemoved,
                                // kCloseFailed; empty otherwise
  SystemReason restore_reason;  // for kNotRestored: why the original could not be put back
  bool ok() const noexcept { return failure == Failure::kNone; }
};

// A file name or path in the platform's own form, the only form in which
// names cross the seam, so that a name the search returns opens exactly the
// entry it came from. Its units are the platform's: where the system names
// files with bytes, each unit is one byte (0 to 255) of the name; where it
// names them with UTF-16, they are those units. The command line gives names
// in the same form (WideText), so a name the user typed arrives unchanged.
class NativeName {
 public:
  NativeName() = default;
  explicit NativeName(const WideText& units) : units_(units.view()) {}
  explicit NativeName(std::u16string units) : units_(std::move(units)) {}

  bool empty() const noexcept { return units_.empty(); }
  std::u16string_view units() const noexcept { return units_; }
  // The name as a message shows it: its units in the 8-bit character set,
  // exact where names are bytes; where they are UTF-16, each character the
  // ANSI code page lacks becomes one "?" (never a look-alike, which could
  // name another file that exists). Status lines use to_narrow instead.
  Text display() const;
  // This name followed by `tail`, with nothing put between them.
  NativeName joined(const NativeName& tail) const { return NativeName(units_ + tail.units_); }

  bool operator==(const NativeName&) const = default;

 private:
  std::u16string units_;
};

// Which file a name leads to, filled by the platform code: the device and
// inode numbers on one system, the volume serial and file index on another.
// Two identities are equal exactly when both are known and name one file.
class FileIdentity {
 public:
  FileIdentity() noexcept = default;  // unknown
  FileIdentity(uint64_t volume, uint64_t index) noexcept
      : known_(true), volume_(volume), index_(index) {}
  bool known() const noexcept { return known_; }
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) noexcept {
    return a.known_ && b.known_ && a.volume_ == b.volume_ && a.index_ == b.index_;
  }
  // Some fixed order of known identities, for keeping them in a set.
  friend bool operator<(const FileIdentity& a, const FileIdentity& b) noexcept {
    return a.volume_ != b.volume_ ? a.volume_ < b.volume_ : a.index_ < b.index_;
  }

 private:
  bool known_ = false;
  uint64_t volume_ = 0;
  uint64_t index_ = 0;
};

// ---------------------------------------------------------------------------
// The process, the status terminal and the standard streams.

// Sets up the process once, before anything else: a closed pipe and the
// file-size limit show up as failed writes instead of ending the run; a
// standard stream the process was started without is held so that no file
// opened later can take its place.
void prepare_process() noexcept;

// Asks, where the system allows, that the large buffers of texts (file
// contents, results) be backed by large pages, so that filling them does
// not cost a fault for every small page. Reserves no memory and changes no
// byte; prepare_process calls it.
void use_large_buffers() noexcept;

// The terminal on which status lines are drawn, chosen once at start:
// standard output if it is a terminal, else standard error if it is one,
// else none. Status text never reaches a stream that is not a terminal.
//
// On a terminal that is a stream of bytes (POSIX), a line is the text and
// "\n" in one request; the text goes out as given, so making it safe is the
// caller's task. On a console of character cells (Windows), the text is
// placed cell by cell at the cursor in light grey on black, one cell per
// UTF-16 unit, none of them acted on, wrapping at the right edge and
// scrolling the buffer up at its bottom row; the cursor is read from the
// console for every line, so output written there in between is respected.
// Choosing the console also sets its modes (output processed and wrapped,
// standard input without line input or echo) and gives it a visible cursor;
// the modes it had are restored when the process ends.
class StatusChannel {
 public:
  static StatusChannel choose() noexcept;
  bool has_terminal() const noexcept { return terminal_ != kNoTerminal; }
  // Draws `text` and ends the line; the empty text only ends the line.
  // Without a terminal it does nothing at all. Failures are ignored, since
  // there is nowhere left to tell of them.
  void write_status_line(std::string_view text) const noexcept;

 private:
  static constexpr intptr_t kNoTerminal = -1;
  explicit StatusChannel(intptr_t terminal) : terminal_(terminal) {}
  intptr_t terminal_;  // the platform's handle of the terminal
};

// How the terminal reads the bytes of status lines and messages: as UTF-8
// (POSIX terminals), or each byte as one character of the ANSI code page
// (a Windows console, which is handed them converted).
enum class TerminalBytes : uint8_t { kUtf8, kCodePage };
TerminalBytes terminal_bytes() noexcept;

// The process's command line as one text, exactly as it was given, the
// program's own name included, on a platform that hands one over (Windows);
// nothing where the program receives its arguments as words (POSIX).
std::optional<WideText> command_line();

// Writes the bytes of `text` and then CR LF to standard output, each until
// every byte is accepted or an error occurs (partial writes and interrupted
// calls are retried). The CR LF is attempted even when the text failed.
// Nothing is buffered. Returns the first failure: kReaderGone for a closed
// pipe, else kSystem with its reason.
Status write_stdout(const Text& text) noexcept;

// Writes each of `texts` and then CR LF to standard output, in order, as
// write_stdout would one after the other, but in as few requests as the
// system takes (a run of many small files then costs a call per batch, not
// per file). Where a request fails part way, the text it was in is written
// on alone, exactly as write_stdout goes on (its CR LF tried even if the
// text fails); if that text fails too, nothing after it is written, and
// `texts` is how many were written whole before it, `status` its failure.
// Every text written: texts.size() and ok.
struct TextsWritten {
  size_t texts = 0;
  Status status;
};
TextsWritten write_stdout_texts(std::span<const Text* const> texts) noexcept;

// Writes `bytes` to standard error, retrying partial writes. Where the
// system's line end is CR LF (Windows), each LF of `bytes` reaches a file or
// pipe as CR LF; a console takes the characters as they are.
Status write_stderr(std::string_view bytes) noexcept;

// ---------------------------------------------------------------------------
// The directory search.

// The directory a search looks in, opened once when the search starts and
// shared by every entry it returns: each of them is opened, journalled and
// removed relative to this very directory, so that one renamed away, or
// replaced by a link to another, while the run goes on leads the run
// nowhere else. Closed with the last entry that holds it. Its calls are
// safe from several threads at once. Made only by the platform's search.
class SearchedDirectory {
 public:
  // Takes over `handle`, the platform's handle of the open directory;
  // `through_link`: the directory part's last component was a symbolic link.
  SearchedDirectory(intptr_t handle, bool through_link) noexcept
      : handle_(handle), through_link_(through_link) {}
  ~SearchedDirectory();  // closes the handle (the platform's dir_* file)
  SearchedDirectory(const SearchedDirectory&) = delete;
  SearchedDirectory& operator=(const SearchedDirectory&) = delete;

  intptr_t handle() const noexcept { return handle_; }
  bool through_link() const noexcept { return through_link_; }
  // Keeps `lock`, another handle of the platform's for this directory (the
  // one take_directory_for_rewrite makes), until the directory is closed.
  // Called at most once, by the thread that searches, before any other
  // thread sees the directory.
  void hold(intptr_t lock) const noexcept { lock_ = lock; }
  // Whether this run has taken the directory for its rewrites
  // (take_directory_for_rewrite, which marks it so, under the same terms as
  // hold): then no other run makes or leaves a journal in it while this
  // run goes on.
  bool taken() const noexcept { return taken_; }
  void mark_taken() const noexcept { taken_ = true; }

  // The journals that were in the directory when first asked for, each by
  // the file it guards, so that a file with several names is known to have
  // one under any of them. `fill` makes the table on the first call (the
  // file protocol gives it); every later call, from any thread, shares it.
  // A `fill` that throws leaves it to the next call.
  struct JournalTable {
    std::vector<std::pair<FileIdentity, NativeName>> by_file;  // a journal's bare name
    Status status;  // why the directory could not be listed, or ok
  };
  template <class Fill>
  const JournalTable& journals(Fill fill) const {
    std::call_once(journals_once_, [&] { fill(journals_); });
    return journals_;
  }

 private:
  intptr_t handle_;
  bool through_link_;
  mutable intptr_t lock_ = -1;
  mutable bool taken_ = false;
  mutable std::once_flag journals_once_;
  mutable JournalTable journals_;
};

// What the search asks of the system about each entry it accepts.
enum class EntryLook : uint8_t {
  // Every entry is looked at (a stat on POSIX): Found tells whether it was
  // a symbolic link and, where the platform can, which file it led to.
  kKindAndIdentity,
  // An entry the listing itself reports as a regular file is taken as one,
  // unasked: symbolic_link false and identity unknown, so an open of it
  // still refuses a link put in its place (kChangedSinceSearch) and
  // anything but a regular file, but cannot tell one regular file put in
  // place of another. Other entries are looked at as above. For reading
  // only, where that difference changes nothing: it spares a system call
  // per file. A platform whose listing already tells it all ignores this.
  kKindFromListing,
};

// One accepted entry of a search.
struct Found {
  NativeName name;  // the bare name, exactly as the platform reports it
  // Opens the entry: the pattern's directory part (the units before its name
  // part, separators possibly rewritten one for one into the form the
  // platform opens), followed by `name`. So the pattern's first
  // path.size() - name.size() units are its directory as the user wrote it.
  NativeName path;
  // What the entry was when it was found: a symbolic link (to a regular
  // file) or the file itself, and, where known, which file it led to.
  bool symbolic_link = false;
  FileIdentity identity;
  // Ok, or why the search could not tell what the entry is (its look at the
  // entry failed): such an entry is not processed, and this is told.
  Status status;
  // The directory `name` is in, where the platform's search opened it:
  // then `name` is opened relative to it and `path` only shows the entry.
  // Null where the platform opens `path` itself.
  std::shared_ptr<const SearchedDirectory> directory;
};

// The one directory search of a run. Accepted entries: not "." or "..", not
// hidden (on POSIX a leading "."), no journal's name (is_journal_name, with
// its partial form) whatever its attributes, and, after following symbolic
// links, a regular file. Names come in the platform's order, unsorted. Move-only;
// an open search is closed when destroyed.
class DirectorySearch {
 public:
  DirectorySearch() noexcept;
  DirectorySearch(DirectorySearch&& other) noexcept;
  DirectorySearch& operator=(DirectorySearch&& other) noexcept;
  DirectorySearch(const DirectorySearch&) = delete;
  DirectorySearch& operator=(const DirectorySearch&) = delete;
  ~DirectorySearch();

  // Abandons any open search and starts one for `pattern`: a name or a
  // pattern with "*" and "?", with or without a directory part, taken as it
  // stands (no completion, no cut). Returns the first accepted entry, or
  // nothing (then no search is open and status() tells whether the system
  // refused, or there was just no such entry). A platform whose search takes
  // patterns only up to some length returns nothing for a longer one; it
  // never cuts one, since a cut could widen it (".../*.htm" into ".../*").
  // A final "*.*" after ":" or "\" does not count towards that length: the
  // limit is that of the pattern before the front end completed it.
  // On POSIX the system's own limits apply. Which entries match is the platform's
  // rule: on POSIX name_matches() over the name part, with "/" and "\"
  // separating directories and wildcards in the directory part matching
  // nothing. `look` says how much the search asks of each entry, for this
  // search and its next() calls alike.
  std::optional<Found> first(const NativeName& pattern,
                             EntryLook look = EntryLook::kKindAndIdentity) noexcept;

  // The next accepted entry of the open search; nothing at the end (which
  // closes the search) and on every call after it, or when none is open.
  std::optional<Found> next() noexcept;

  // How the last first() or next() ended: ok, including "no such entry" and
  // the plain end of a listing; kSystem with the system's reason when the
  // system refused the search (a directory that may not be listed, a name
  // too long) or a listing failed part way (the entries before it were
  // returned).
  const Status& status() const noexcept;

  struct State;  // the platform's, defined in its dir_* file

 private:
  std::unique_ptr<State> state_;
};

// Takes the directory the search opened for `found` for this run's
// rewrites, without waiting, until the last entry that holds it is gone:
// rewrite runs over one directory exclude each other, whatever path each
// was given (the lock is the directory's own, flock on POSIX), while
// printers take no such lock. kInUse when another run holds it, kSystem
// when the system refuses; ok where the platform opened no directory.
Status take_directory_for_rewrite(const Found& found) noexcept;

// The length of the well-formed UTF-8 sequence that starts at `bytes[at]`
// (1 for ASCII), or 0 when none starts there (a stray continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF, a cut-off sequence).
// `at` must lie inside `bytes`.
size_t utf8_sequence_length(std::string_view bytes, size_t at) noexcept;

// ---------------------------------------------------------------------------
// Files.

// What a file is read for, which decides how strictly it is taken.
enum class Purpose : uint8_t {
  kPrint,    // symbolic links followed; the bytes up to the size at the open
  kRewrite,  // no symbolic link; the file must not change while it is read
};

// Writes each of `lines` followed by the system's own line end (not the CR LF
// of the texts) to standard output in one request, retrying partial writes:
// for the program's own words, such as its help and version. Returns
// kReaderGone for a closed pipe, else kSystem with its reason.
Status write_stdout_lines(std::span<const std::string_view> lines) noexcept;

// A file opened by read_whole_file and still held (locked, or opened without
// sharing), so that no cooperating process changes it between the read and
// the rewrite. Released when destroyed. Move-only.
class OpenFile {
 public:
  OpenFile() noexcept;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  bool is_open() const noexcept { return state_ != nullptr; }

  struct State;  // the platform's, defined in its files_* file

 private:
  friend struct FileAccess;
  std::unique_ptr<State> state_;
};

struct ReadResult {
  Text content;  // the whole file; empty whenever status is not ok
  Status status;
  OpenFile file;          // open only when status is ok
  FileIdentity identity;  // of the file read, when status is ok
  // kJournalExists, kForeignJournal, when the journal found is another
  // name's (a hard link's): that journal, a bare name in the file's
  // directory. Empty when it is the file's own (journal_name of its name).
  NativeName journal;
};

// Reads the whole content of the regular file at `path` (relative to the
// current directory). `found` is what the search found under this name, if
// it came from the search: where it holds the directory the search opened,
// the file is `found->name` in that directory, and `path` is not opened.
//   - Refuses an empty path or one holding "*", "?" or NUL (kInvalidName).
//   - An entry the search could not look at fails with found->status; a
//     rewrite in a directory the pattern reached through a symbolic link
//     (its last component) is kLinkedDirectory.
//   - Never creates a file: a name that leads nowhere is kVanished.
//   - Never blocks (FIFOs, devices) and refuses anything but a regular file.
//   - kRewrite: a symbolic link is never followed (kSymbolicLink, nothing
//     opened). kPrint: links are followed.
//   - An entry the search found as the file itself must still be one (a link
//     put in its place is kChangedSinceSearch); one found through a link
//     must still lead to the same file (else kChangedSinceSearch).
//   - The file standard output writes to is kIsOutput, whatever the mode:
//     its text would be read while the run writes it.
//   - Opens for reading and writing, else for reading only; takes the file
//     without waiting (kPrint shared with other printers, kRewrite alone):
//     a file another process holds is kInUse, whether or not its journal
//     exists (a live rewrite's).
//   - A file taken whose journal exists (journal_path) is kJournalExists,
//     or kForeignJournal where the journal belongs to another user than
//     the file's owner. So is a file with several names whose directory,
//     the one the search opened, holds the journal of another of its
//     names (where the platform lists the directory for it); its other
//     directories are not looked at. A rewrite in a directory the run has
//     taken (SearchedDirectory::taken) asks only that listing, made once
//     as its first file is read, where the platform's listing gives every
//     name: a journal put there later by another program is found by
//     rewrite_file instead, before a byte changes.
//   - A file over kMaxTextLength bytes is kTooLarge and not read at all.
//   - kPrint: the bytes up to the size at the open (a file that grows
//     meanwhile is read that far; one that holds less, as under /proc or
//     /sys, gives what it holds). kRewrite: a file whose reads do not end
//     exactly at the size of the open (it grew, or was cut, while it was
//     read) is kChangedWhileRead; other changes during the read are
//     rewrite_file's kChangedSinceRead.
// On any failure the content is empty and the file is closed.
ReadResult read_whole_file(const NativeName& path, Purpose purpose,
                           const Found* found = nullptr) noexcept;

// Replaces the content of `file` (opened by read_whole_file for kRewrite,
// whose content was `original`) in place with exactly the bytes of
// `replacement`: same file, owner, mode and links, no byte added.
//   - kReadOnly when the owner may not write it: untouched.
//   - Before the first byte changes, `original` is saved in the file's
//     journal (journal_path), which appears only complete; if that fails it
//     is kNoJournal and the file is untouched (kJournalExists when another
//     journal has taken the name meanwhile, kForeignJournal when that one
//     belongs to another user than the file's owner). The journal is removed once
//     the new content is in place and cut to length (kJournalNotRemoved if
//     that fails), so a process killed in between leaves the original there.
//   - A `replacement` equal to `original` changes nothing: ok, with no
//     journal, no write and the file's times kept. A read-only file is
//     still kReadOnly, and one opened for reading only (the system refused
//     writing) still kSystem with that reason.
//   - kChangedSinceRead when, with the journal saved, its size or times are
//     no longer those at the open (a write during the read or since, a cut
//     after the last read): untouched, the journal removed.
//   - Space the text needs beyond the blocks the file holds is reserved
//     (and the file-size limit checked) before a byte changes; if writing
//     or cutting fails, `original` is written back and the file cut to its
//     old length, the journal removed, and the failure returned (kSystem).
//     kNotRestored when even that fails: the journal is then kept.
//   - kCloseFailed when only the final close fails, the new content written.
//   - Every signal that could end the process and can be held waits until
//     the file is complete, and takes effect right after (the process ends
//     by it); with rewrites under way on several threads, once every one of
//     them is complete, and none begins meanwhile. One started ignored stays
//     ignored; a stop stops at once. The first rewrite sets this up for the
//     run; after that a file costs no call for it.
// The file is closed afterwards in every case. Neither the content nor the
// journal is flushed to the disk: a rewrite survives the process ending at
// any instant, not a loss of power.
Status rewrite_file(OpenFile& file, const Text& original, const Text& replacement) noexcept;

// The journal of the file named `name` (a bare name): a hidden name in the
// same directory, derived from the file's alone, that no pattern of the
// search ever matches: "." + name + kJournalSuffix. For a name too long to
// leave room for that (and a partial's suffix) within 255 units, the name
// is cut and followed by "~" and 16 hexadecimal digits of a hash of the
// whole name, so that every name the search returns has a journal.
inline constexpr std::u16string_view kJournalSuffix = u".brindlex-journal";
NativeName journal_name(const NativeName& name);
// Whether the bare name `name` has a journal's form: "." first and
// kJournalSuffix last (whatever file it would guard); with `or_partial`,
// a journal's partial name (file_primitives.h) as well.
bool is_journal_name(std::u16string_view name, bool or_partial = false) noexcept;
// The journal of the file at `path`: journal_name of its last component, in
// the same directory.
NativeName journal_path(const NativeName& path);

// What to tell a user who finds a journal beside its file: the commands of
// the platform's own shell, for names as the user would type them (the
// pattern's directory part as typed, then the name), quoted as the shell
// needs. `restore` writes the original's bytes into the file itself, not a
// new file in its place, so that the file keeps its identity, its other
// names, owner, mode, access list and attributes (and is no hidden file
// afterwards), then removes the journal; `discard` removes the journal alone,
// keeping the file as it is.
struct JournalAdvice {
  std::string restore;
  std::string discard;
};
JournalAdvice journal_advice(std::string_view journal, std::string_view file);

// ---------------------------------------------------------------------------
// Runs over several files at once (io/batch*.cpp).
//
// Everything in this header may be called from several threads at once,
// each on files of its own, except the status channel, the standard streams
// and a DirectorySearch, which one thread uses. prepare_process runs before
// any other thread starts.

// How many processors this process may run on: those of its affinity
// (sched_getaffinity, a process affinity mask), at least 1.
unsigned usable_processors() noexcept;

// Which file `found` leads to now, as read_whole_file would reach it (a
// symbolic link followed): found.identity where the search knew it, else
// asked of the system; unknown when it cannot tell (the entry has gone).
// So two entries that lead to one file are known before either is opened.
FileIdentity identity_now(const Found& found) noexcept;

// The files that standard output and standard error write into; unknown
// for a terminal, a pipe, a device or a stream that is not open.
struct StreamFiles {
  FileIdentity out;
  FileIdentity err;
};
StreamFiles standard_stream_files() noexcept;

// ---------------------------------------------------------------------------
// Standard input, for the argument "-" (io/stdin.cpp, over the primitives
// of io/stdin_*.cpp).

// Reads standard input whole, to its end, as it stands: a file from its
// current position, a pipe until its writers are gone, a terminal until its
// end-of-input key (Ctrl-D on POSIX; on a Windows console Ctrl+Z at the
// start of a line, with line input and echo on for the read and put back
// after it). The limits of read_whole_file hold:
//   - more than kMaxTextLength bytes is kTooLarge (a file on standard input
//     is refused before a byte is read, a pipe once it has given that much);
//   - no memory for the content is kOutOfMemory;
//   - a failed read (a directory, a stream the process was started without,
//     an I/O error) is kSystem with the system's reason.
// The content is empty whenever the status is not ok. Nothing is held
// afterwards: `file` is never open, and `identity` is unknown.
ReadResult read_standard_input() noexcept;

}  // namespace brindlex::io

#endif  // BRINDLEX_IO_IO_H
