// SPDX-License-Identifier: MIT
// The operations each platform supplies for reading and rewriting files, and
// nothing more: file_protocol.cpp orders them into read_whole_file and
// rewrite_file once for every platform, and decides every reason a user is
// told. Included by io/ and the tests of the protocol only; the rest of the
// program sees io/io.h alone.
//
// Every name is relative to a directory (`Directory`): the one the search
// opened for the files it found, else the working directory, so that a
// file, its journal and their removal are named in that one directory
// whatever becomes of its path meanwhile. No
// primitive follows a symbolic link unless it says so, prints anything, or
// retries anything but an interrupted call. Each returns a SystemError: what
// the protocol has to tell apart (`Cause`), and the system's own words.
#ifndef BRINDLEX_IO_FILE_PRIMITIVES_H
#define BRINDLEX_IO_FILE_PRIMITIVES_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "io/io.h"

namespace brindlex::io::primitives {

// What the protocol must tell apart among the system's refusals.
enum class Cause : uint8_t {
  kNone,
  kAbsent,   // the name leads nowhere (nothing was created)
  kLink,     // the last component is a symbolic link and was not followed
  kHeld,     // another process holds the file (a lock, a sharing mode)
  kExists,   // a name that was to be new is taken
  kBadName,  // no name of this system: refused without asking it
  kOther,    // anything else: `reason` says what
};

struct SystemError {
  Cause cause = Cause::kNone;
  SystemReason reason;  // the system's words, for every cause but kNone
  bool failed() const noexcept { return cause != Cause::kNone; }
};

// The platform's handle of an open file; kNoHandle for none.
using Handle = intptr_t;
inline constexpr Handle kNoHandle = -1;

// The directory names are relative to.
struct Directory {
  static constexpr intptr_t kWorking = -1;
  intptr_t handle = kWorking;
};

enum class Access : uint8_t { kReadWrite, kRead };
enum class Follow : uint8_t { kNever, kLinks };

// Opens the existing file `name` (never creating one) for `access`, without
// waiting (a FIFO or device never blocks) and so that the handle is not
// inherited. Where the platform has mandatory sharing, no other process may
// open the file while the handle lives, and one that holds it is kHeld.
// Follow::kNever: a symbolic link as the last component is kLink, nothing
// left open. Returns the handle in `file`.
SystemError open_file(Directory at, const NativeName& name, Access access, Follow follow,
                      Handle& file) noexcept;

enum class Kind : uint8_t { kRegular, kDirectory, kLink, kOther };

// What the protocol needs to know of an open file.
struct FileInfo {
  Kind kind = Kind::kOther;
  uint64_t size = 0;
  FileIdentity identity;
  // Times that change whenever anyone writes the file (0 where the platform
  // has no such time): with the size they tell that it changed.
  uint64_t modified = 0;
  uint64_t changed = 0;
  uint32_t links = 1;           // how many names the file has (hard links)
  bool read_only = false;       // the owner may not write it (its own permission)
  bool may_have_holes = false;  // some bytes may have no disk blocks yet
  // Handed to the journal: permission bits, owner and group where the
  // platform has them (0 elsewhere).
  uint32_t permissions = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
};

SystemError file_info(Handle file, FileInfo& info) noexcept;

// The identity of the file `name` leads to, links followed, without taking
// it (so also when another process holds it); unknown if it cannot be told.
FileIdentity identity_at(Directory at, const NativeName& name) noexcept;

// The file standard output writes to, when it is a regular file; unknown
// otherwise. Asked of the system once per run, so it costs nothing per file.
FileIdentity standard_output_identity() noexcept;

// Takes the file without waiting: Access::kReadWrite for this process
// alone, kRead shared with other readers only (printers do not keep each
// other out; a rewrite keeps every other taker out, and waits for none).
// kHeld when another holds it so. Where the open already excluded others,
// does nothing.
SystemError lock_file(Handle file, Access access) noexcept;

// Reads up to `want` bytes at the current position into `into`; `got` is 0
// only at the end of the file.
SystemError read_file(Handle file, char* into, size_t want, size_t& got) noexcept;

// Writes all of `bytes` at `offset` (kAtPosition: at the current position),
// retrying partial writes; `done` counts the bytes written, also on failure.
inline constexpr int64_t kAtPosition = -1;
SystemError write_file(Handle file, std::string_view bytes, int64_t offset, size_t& done) noexcept;

// Sets the file's length.
SystemError set_length(Handle file, uint64_t length) noexcept;

// Makes sure that writing the first `length` bytes of a file now `current`
// bytes long cannot run out of room (or over the file-size limit) half way.
// It may lengthen the file to `length` where that is how room is taken; on
// failure the file is `current` bytes long again and no byte changed. Where
// the file system cannot reserve, succeeds: the put-back covers a write
// that fails all the same.
SystemError reserve(Handle file, uint64_t current, uint64_t length) noexcept;

// Closes the handle; it is released whatever the result.
SystemError close_file(Handle file) noexcept;

// Where a journal is written before it has its name, on file systems
// without unnamed files: its name followed by this.
inline constexpr std::u16string_view kPartialSuffix = u"-partial";

// A journal being written: a new file nobody sees under the journal's name
// yet, an unnamed file of the directory or one under `partial`.
struct Journal {
  Handle file = kNoHandle;
  bool under_partial = false;
};

// Makes an empty journal for the file described by `of`, in the directory
// of `journal`, with the file's permission bits and, where allowed, its
// owner: unnamed where the file system can, else under `partial` (a stale
// one left by a killed process is replaced). Nothing is left on failure.
SystemError make_journal(Directory at, const NativeName& journal, const NativeName& partial,
                         const FileInfo& of, Journal& made) noexcept;

// Gives the complete journal the name `journal`, never replacing anything
// (kExists when the name is taken), and closes it. On failure nothing of it
// is left: not under `journal`, not under `partial`.
SystemError name_journal(Directory at, Journal& journal, const NativeName& name,
                         const NativeName& partial) noexcept;

// Closes a journal that is not to be named, and removes its partial.
void discard_journal(Directory at, Journal& journal, const NativeName& partial) noexcept;

// Removes the name `name` (not a directory).
SystemError remove_name(Directory at, const NativeName& name) noexcept;

// Whether something exists under `name`, links not followed: `exists` says
// so where the system can tell, a name that leads nowhere being no failure.
// Any other refusal (the name cannot be looked at) is returned, `exists`
// then false: it is no answer either way.
SystemError name_exists(Directory at, const NativeName& name, bool& exists) noexcept;

// Every name in the directory `at` but "." and "..", hidden ones
// included, in the platform's order; with `keep`, only the names it keeps,
// so that a listing for a few of them holds no more. Lists through a handle
// of its own, so a search under way in the same directory is not disturbed.
using NameFilter = bool (*)(std::u16string_view name);
SystemError list_names(Directory at, std::vector<NativeName>& names, NameFilter keep = nullptr);
// Whether list_names gives every name the directory holds, also one the
// system cannot look at (a link to itself), so that a name it did not give
// is not there. Where a listing may pass over such a name, a file's journal
// is always asked for by its name.
extern const bool kListingGivesEveryName;

// Whether the entry `name` (links not followed) belongs to the owner of
// the open file `owner_of`; true where the platform has no owners to tell
// apart, or either cannot be asked.
bool owned_by(Directory at, const NativeName& name, Handle owner_of) noexcept;

// While alive, a file is being changed: whatever would end the process
// (a signal, a console event) waits until no section of any thread is
// alive, then takes effect; once it is waiting, no new section begins.
// Threads' sections overlap; one thread's are not nested. The first one of
// a run sets this up.
class ChangeSection {
 public:
  ChangeSection() noexcept;
  ~ChangeSection();
  ChangeSection(const ChangeSection&) = delete;
  ChangeSection& operator=(const ChangeSection&) = delete;
};

}  // namespace brindlex::io::primitives

namespace brindlex::io {

// The refusals read_whole_file makes before it asks the system anything,
// alike on every platform, in this order: kInvalidName for an empty name or
// one holding "*", "?" or NUL; kSymbolicLink for a rewrite of an entry the
// search found as a link; the search's own failure to look at the entry
// (found->status); kLinkedDirectory for a rewrite in a directory the
// pattern reached through a link. An ok status when none applies.
Status refusal_before_open(const NativeName& path, Purpose purpose, const Found* found) noexcept;

// Where the last component of `path` starts: just after its last separator
// (is_path_separator), else 0.
size_t last_component_start(std::u16string_view path) noexcept;

// Whether `unit` separates the directories of a path the platform opens.
// The platform's primitive under journal_path.
bool is_path_separator(char16_t unit) noexcept;

// The platform's part of read_standard_input (io/stdin_*.cpp): the bytes a
// file on standard input still holds from its position on (0 for anything
// else, or when the system cannot tell), and one read of at most `size`
// bytes into `into`, which waits until some come: `got` is 0 at the end of
// input.
uint64_t standard_input_left() noexcept;
Status read_standard_input_part(char* into, size_t size, size_t& got) noexcept;

}  // namespace brindlex::io

#endif  // BRINDLEX_IO_FILE_PRIMITIVES_H
