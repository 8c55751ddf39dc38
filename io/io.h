// Everything brindlex exchanges with the operating system: the status
// terminal, standard output and standard error, reading a file whole,
// rewriting it in place, and listing a directory. No other part of the
// program touches the OS.
//
// Failure model: every operation returns its neutral result (the empty text,
// nothing written, no entry) together with a Status that says why. Nothing
// here prints a message or decides an exit status; the front end does.
#ifndef BRINDLEX_IO_IO_H
#define BRINDLEX_IO_IO_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/text_ops.h"

namespace brindlex::io {

// Why an operation failed.
enum class Failure : uint8_t {
  kNone,
  kSystem,            // the system refused; Status::error holds its errno value
  kInvalidName,       // empty, or holds "*" or "?": refused without asking the system
  kNotRegularFile,    // a directory, FIFO, socket or device
  kInUse,             // another process holds a lock on the file
  kTooLarge,          // longer than kMaxTextLength bytes: refused before any byte is read
  kOutOfMemory,       // no memory for the content
  kChangedWhileRead,  // the file grew, or was cut below what was read, while it was read
  kReadOnly,          // the owner write bit is clear, or the file could be opened for reading only
  kNotRestored,       // a rewrite failed (error) and putting the original back failed too
  kCloseFailed,       // the new content is in place, but closing the file failed (error)
  kChangedSinceSearch,  // the name now leads to another file than the one the search found
};

// What the search found under a name, so that opening the name can check
// that it still leads there: either the entry was itself a regular file
// (then the open follows no link), or it was looked up through any links,
// and its device and inode tell which file it led to.
struct FileIdentity {
  bool through_links = false;
  uint64_t device = 0;
  uint64_t inode = 0;
};

struct Status {
  Failure failure = Failure::kNone;
  int error = 0;          // errno value for kSystem, kNotRestored and kCloseFailed, else 0
  int restore_error = 0;  // for kNotRestored: why the original could not be put back
  bool ok() const noexcept { return failure == Failure::kNone; }
};

// Sets up the process once, before anything else: SIGPIPE and SIGXFSZ are
// ignored, so that a closed pipe and the file-size limit show up as failed
// writes (EPIPE, EFBIG) instead of ending the run; a standard stream that is
// not open is held by a descriptor that fails every write, so no file opened
// later can take its number.
void prepare_process() noexcept;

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
  intptr_t terminal_;                    // the platform's handle of the terminal
  mutable bool pending_scroll_ = false;  // the bottom row is full: scroll before drawing on
};

// The process's command line as one text, exactly as it was given, the
// program's own name included, on a platform that hands one over (Windows);
// nothing where the program receives its arguments as words (POSIX).
std::optional<WideText> command_line();

// Writes the bytes of `text` and then CR LF to standard output, each until
// every byte is accepted or an error occurs (partial writes and EINTR are
// retried). The CR LF is attempted even when the text failed. Nothing is
// buffered. Returns the first failure (EPIPE for a closed pipe).
Status write_stdout(const Text& text) noexcept;

// Writes `bytes` to standard error in one request, retrying partial writes.
Status write_stderr(std::string_view bytes) noexcept;

// A file opened by read_whole_file, still open and holding its exclusive
// lock, so that no other cooperating process can change it between the read
// and the rewrite. Closed (and unlocked) when destroyed. Move-only.
class OpenFile {
 public:
  OpenFile() noexcept = default;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  friend struct FileAccess;
  int fd_ = -1;
  bool writable_ = false;  // opened for writing and the owner write bit is set
};

struct ReadResult {
  Text content;  // the whole file; empty whenever status is not ok
  Status status;
  OpenFile file;  // open only when status is ok
};

// Reads the whole content of the regular file at `path` (a relative path is
// taken from the current directory; symbolic links are followed).
//   - Refuses an empty path or one holding "*" or "?" (kInvalidName).
//   - Opens for reading and writing, falling back to reading only; never
//     blocks (FIFOs, devices) and refuses anything but a regular file.
//   - A missing file is created, empty, with an exclusive create, so a
//     dangling symbolic link is never followed to make a file.
//   - Takes an exclusive lock without waiting: a file locked by another
//     process is kInUse.
//   - A file over kMaxTextLength bytes is kTooLarge and not read at all.
//   - Reads to the end of file; a file that grew meanwhile is
//     kChangedWhileRead, one that shrank gives what it holds, unless it was
//     cut below what had been read already (kChangedWhileRead too).
//   - With `expected` (what the search found under this name), a file that
//     is not that one (swapped for a link, a new file) is
//     kChangedSinceSearch; a file this call had to create is taken as it is.
// On any failure the content is empty and the file is closed.
ReadResult read_whole_file(const Text& path, const FileIdentity* expected = nullptr) noexcept;

// Replaces the content of `file` (opened by read_whole_file, whose content
// was `original`) in place with exactly the bytes of `replacement`: same
// inode, owner, mode and links, no byte added. Never leaves a damaged file:
// the space is reserved (and the file-size limit checked) before a byte
// changes; if writing or cutting to length fails, `original` is written back
// and the file cut to its old length, and the failure returned (kSystem).
// kNotRestored only when even that fails; kCloseFailed when only the final
// close fails, the new content written and cut. A file that is read-only (owner
// write bit clear, or opened for reading only) is kReadOnly and untouched.
// SIGINT, SIGTERM and SIGHUP are held off while the file is being changed
// and take effect right after. The file is closed afterwards in every case.
Status rewrite_file(OpenFile& file, const Text& original, const Text& replacement) noexcept;

// One entry of a directory listing.
struct DirectoryEntry {
  Text name;  // the bare name, byte for byte
  // What the listing told of the entry's type: a regular file, something
  // else, or nothing (links and file systems without type information).
  enum class Kind : uint8_t { kRegular, kOther, kUnknown } kind = Kind::kUnknown;
};

// A directory being listed, in the system's order ("." and ".." included).
// Move-only; closed when destroyed.
class Directory {
 public:
  // Opens `path` for listing; the empty path is the current directory.
  // Returns nothing when the directory cannot be opened.
  static std::optional<Directory> open(const Text& path) noexcept;
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // The next entry, or nothing at the end. A failure of the listing ends it.
  std::optional<DirectoryEntry> next() noexcept;
  // Whether `entry`, after following symbolic links, is a regular file;
  // if so and `identity` is given, which file it is.
  bool is_regular_file(const DirectoryEntry& entry,
                       FileIdentity* identity = nullptr) const noexcept;

 private:
  explicit Directory(void* stream) noexcept : stream_(stream) {}
  void* stream_ = nullptr;  // the DIR* of the listing
};

// Whether `path`, after following symbolic links, is a regular file. False
// when it does not exist or cannot be examined.
bool is_regular_file(const Text& path, FileIdentity* identity = nullptr) noexcept;

}  // namespace brindlex::io

#endif  // BRINDLEX_IO_IO_H
