// SPDX-License-Identifier: MIT
// Reading a file whole and rewriting it in place, once for every platform,
// over the primitives of file_primitives.h.
//
// A file is opened once, taken for this process alone, read, and (in
// rewrite mode) changed through the same handle, so the bytes put back
// after a failed rewrite are exactly the bytes that were read. Before its
// first byte changes, those bytes are saved in the file's journal, which
// appears under its name only once it is complete, so that a process killed
// at any instant leaves the original either in the file or in the journal.
// Every step and every reason a user is told is here; the platforms supply
// the calls.
#include <algorithm>
#include <cassert>
#include <memory>
#include <new>

#include "io/file_primitives.h"
#include "io/io.h"
#include "text/text_ops.h"

namespace brindlex::io {
namespace {

namespace os = primitives;

constexpr size_t kReadChunk = size_t{1} << 20;
// Names not found by a search are relative to the working directory.
constexpr os::Directory kHere{};

Status failure(Failure kind) noexcept { return {kind, {}, {}}; }
Status system_failure(const os::SystemError& error, Failure kind = Failure::kSystem) noexcept {
  return {kind, error.reason, {}};
}

// Whether the file is still as it was read: another process that wrote it
// changed its modification or change time, or its size.
bool unchanged_since(const os::FileInfo& then, const os::FileInfo& now) noexcept {
  return then.size == now.size && then.modified == now.modified && then.changed == now.changed;
}

FileIdentity output_identity() noexcept { return os::standard_output_identity(); }

void close_quietly(os::Handle& file) noexcept {
  if (file != os::kNoHandle) (void)os::close_file(file);
  file = os::kNoHandle;
}

}  // namespace

struct OpenFile::State {
  os::Handle file = os::kNoHandle;
  // Where the file and its journal are named: the directory the search
  // opened, held while the file is, or the working directory.
  std::shared_ptr<const SearchedDirectory> directory;
  os::Directory at = kHere;
  NativeName journal;
  os::FileInfo at_read;
  // Why the file could not be opened for writing; empty if it was.
  os::SystemError write_refusal;
  ~State() { close_quietly(file); }
};

// The one place that makes OpenFile values.
struct FileAccess {
  static void adopt(OpenFile& file, std::unique_ptr<OpenFile::State> state) noexcept {
    file.state_ = std::move(state);
  }
  static std::unique_ptr<OpenFile::State> release(OpenFile& file) noexcept {
    return std::move(file.state_);
  }
};

OpenFile::OpenFile() noexcept = default;
OpenFile::OpenFile(OpenFile&& other) noexcept = default;
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept = default;
OpenFile::~OpenFile() = default;

namespace {

// Opens `name` in `state.at` for reading and writing, else (when writing is
// what the system refuses) for reading only, recording why in `state`. The
// causes that no access would change (absent, a link, held) are not retried.
os::SystemError open_for(const NativeName& name, os::Follow follow, OpenFile::State& state) {
  os::SystemError error = os::open_file(state.at, name, os::Access::kReadWrite, follow, state.file);
  if (!error.failed() || error.cause != os::Cause::kOther) return error;
  state.write_refusal = error;
  return os::open_file(state.at, name, os::Access::kRead, follow, state.file);
}

// What an open that failed means to the user. Where the system itself keeps
// others out at the open (a sharing mode), a file that is held is told what
// the checks after a successful open would have told first: that it is
// standard output (which holds it), else that it is in use, whether or not
// its journal exists: a journal beside a file that is held is a live
// rewrite's.
Status refusal_of_open(const os::SystemError& error, os::Directory at, const NativeName& name,
                       bool found_itself, bool rewrite) {
  switch (error.cause) {
    case os::Cause::kAbsent:
      return failure(Failure::kVanished);
    case os::Cause::kLink:
      if (found_itself) return failure(Failure::kChangedSinceSearch);
      if (rewrite) return failure(Failure::kSymbolicLink);
      break;
    case os::Cause::kHeld:
      if (const FileIdentity output = output_identity();
          output.known() && os::identity_at(at, name) == output) {
        return failure(Failure::kIsOutput);
      }
      return failure(Failure::kInUse);
    case os::Cause::kBadName:
      return failure(Failure::kInvalidName);
    case os::Cause::kNone:
    case os::Cause::kExists:
    case os::Cause::kOther:
      break;
  }
  return system_failure(error);
}

// Reads the whole file into `content`. For printing, the size at the open
// is all we take. For a rewrite, what we hold must be all the file holds:
// its last read asks for one byte past `size`, and getting that byte means
// the file grew under us. A read of a regular file returns less than it
// asks only where the file ends, so that read coming back with exactly the
// rest has found the end, as a further read returning nothing would: the
// extra byte of room spares that call on every file. A shorter read before
// `size` is followed by another, as in printing. The chunks go straight
// into one buffer reserved for the size (and that byte), which never grows.
Status read_content(os::Handle file, size_t size, bool rewrite, Text& content) {
  TextBuilder builder(kMaxTextLength, rewrite ? size + 1 : size);
  size_t total = 0;
  for (;;) {
    const size_t rest = size - total;
    if (rest == 0 && !rewrite) break;
    const bool last = rewrite && rest <= kReadChunk;
    const size_t want = last ? rest + 1 : std::min(kReadChunk, rest);
    char* const into = builder.room(want);
    size_t got = 0;
    if (const os::SystemError error = os::read_file(file, into, want, got); error.failed()) {
      return system_failure(error);
    }
    if (got == 0) break;
    if (got > rest) return failure(Failure::kChangedWhileRead);
    builder.commit(into + got);
    total += got;
    if (last && got == rest) break;  // the end, at `size`
  }
  if (rewrite && total != size) return failure(Failure::kChangedWhileRead);
  content = builder.finish();
  return {};
}

// The journals of `at` by the files they guard, and for each journal the
// file whose name gives that journal's name. The journals are listed
// first, alone: in the common case there are none, and a directory of a
// million files costs no list of their names. Only where some are there is
// the directory listed again, every name, to find their files.
void fill_journal_table(os::Directory at, SearchedDirectory::JournalTable& table) {
  std::vector<NativeName> journal_names;
  const os::NameFilter journals_only = [](std::u16string_view name) {
    return is_journal_name(name);
  };
  if (const os::SystemError error = os::list_names(at, journal_names, journals_only);
      error.failed()) {
    table.status = system_failure(error);
    return;
  }
  if (journal_names.empty()) return;  // the common case: nothing to guard
  std::vector<NativeName> names;
  if (const os::SystemError error = os::list_names(at, names); error.failed()) {
    table.status = system_failure(error);
    return;
  }
  std::vector<std::u16string_view> journals;
  journals.reserve(journal_names.size());
  for (const NativeName& journal : journal_names) journals.push_back(journal.units());
  std::sort(journals.begin(), journals.end());
  for (const NativeName& name : names) {
    if (is_journal_name(name.units())) continue;
    NativeName journal = journal_name(name);
    if (!std::binary_search(journals.begin(), journals.end(), journal.units())) continue;
    if (const FileIdentity file = os::identity_at(at, name); file.known()) {
      table.by_file.emplace_back(file, std::move(journal));
    }
  }
}

// The journal that the directory the search opened holds for the file
// under any of its names, as the directory's listing found it, or null. A
// journal of any name guards the one file: rewritten under another name,
// the torn bytes an interrupted rewrite left would be stripped again and
// the original lost. The directory is listed once per run, when a file
// first needs it; a listing that fails refuses the file (status), since no
// journal could be ruled out. Other directories the file has names in are
// not looked at.
const NativeName* listed_journal(const Found* found, os::Directory at, const FileIdentity& file,
                                 Status& status) {
  if (found == nullptr || found->directory == nullptr) return nullptr;
  const SearchedDirectory::JournalTable& table = found->directory->journals(
      [at](SearchedDirectory::JournalTable& t) { fill_journal_table(at, t); });
  status = table.status;
  for (const auto& [guarded, journal] : table.by_file) {
    if (!(guarded == file)) continue;
    // Still there: a printer may list the directory while a rewrite under
    // way holds a journal it is about to remove.
    bool there = false;
    if (const os::SystemError error = os::name_exists(at, journal, there); error.failed()) {
      status = system_failure(error);
      return nullptr;
    }
    if (there) return &journal;
  }
  return nullptr;
}

// The journal that guards the file `state` holds open (at_read, and its
// own journal's path `journal`), for the read to refuse it: its own
// journal (&state.journal), another name's journal as the directory's
// listing holds it (listed_journal), or null when no journal guards it.
// Where none could be ruled out, `status` tells why and the result is null.
//   - A rewrite in a directory this run has taken, where the platform's
//     listing gives every name, asks the listing alone: only a rewrite run
//     that held the directory could have left a journal there, and none
//     but this one holds it now, so the journals listed once, as the first
//     file is read, are all there are. That spares every file a look up of
//     a name that is not there, which on some systems queues behind every
//     journal that the other files' rewrites link in and remove in the same
//     directory. A journal that another program puts there later still
//     stops the rewrite: ours is never named over it (kJournalExists, the
//     file untouched).
//   - A listing that failed costs a file of one name only that saving: it
//     falls back to the look up below, the listing's failure forgotten. For
//     a file of several names the failure stands, since another name's
//     journal could not be ruled out.
//   - Otherwise, its own journal's name is looked up; where there is none
//     and the file has other names, the listing tells of theirs.
const NativeName* guarding_journal(const Found* found, bool rewrite, const OpenFile::State& state,
                                   Status& status) {
  const os::FileInfo& info = state.at_read;
  const bool several_names = info.links > 1;
  if (rewrite && found != nullptr && found->directory != nullptr && found->directory->taken() &&
      os::kListingGivesEveryName) {
    const NativeName* const listed = listed_journal(found, state.at, info.identity, status);
    if (status.ok() || several_names) return listed;
    status = {};
  }
  bool own_journal = false;
  if (const os::SystemError error = os::name_exists(state.at, state.journal, own_journal);
      error.failed()) {
    status = system_failure(error);
    return nullptr;
  }
  if (own_journal) return &state.journal;
  return several_names ? listed_journal(found, state.at, info.identity, status) : nullptr;
}

}  // namespace

ReadResult read_whole_file(const NativeName& path, Purpose purpose, const Found* found) noexcept {
  ReadResult result;
  result.status = refusal_before_open(path, purpose, found);
  if (!result.status.ok()) return result;
  const bool rewrite = purpose == Purpose::kRewrite;
  // An entry the search found as the file itself must still be one: a link
  // put in its place is not followed. A rewrite follows no link at all.
  const bool found_itself = found != nullptr && !found->symbolic_link;
  const os::Follow follow = rewrite || found_itself ? os::Follow::kNever : os::Follow::kLinks;
  try {
    auto state = std::make_unique<OpenFile::State>();
    // A file the search found is named in the directory the search opened,
    // whatever has become of that directory's path since.
    const bool in_searched = found != nullptr && found->directory != nullptr;
    const NativeName& name = in_searched ? found->name : path;
    if (in_searched) {
      state->directory = found->directory;
      state->at = os::Directory{found->directory->handle()};
    }
    if (const os::SystemError error = open_for(name, follow, *state); error.failed()) {
      result.status = refusal_of_open(error, state->at, name, found_itself, rewrite);
      return result;
    }
    os::FileInfo& info = state->at_read;
    if (const os::SystemError error = os::file_info(state->file, info); error.failed()) {
      result.status = system_failure(error);
      return result;
    }
    if (info.kind != os::Kind::kRegular) {
      result.status = failure(Failure::kNotRegularFile);
      return result;
    }
    // Its text would be read while the run writes it, or rewritten with
    // what the run has already written.
    if (info.identity == output_identity()) {
      result.status = failure(Failure::kIsOutput);
      return result;
    }
    // A name swapped for a link elsewhere, or for another file, since the
    // search found it: that file is not ours to read or rewrite.
    if (found != nullptr && found->identity.known() && !(info.identity == found->identity)) {
      result.status = failure(Failure::kChangedSinceSearch);
      return result;
    }
    // The lock first: a journal beside a file another run holds is that
    // run's, live, and no reason to restore anything. Only a file taken is
    // asked for its journal, in either mode, so that a journal left by an
    // interrupted rewrite is what the user hears of before any other reason
    // to refuse the file (its size, its mode), and the file is not read.
    // Naming a journal of our own would fail on the name too, but only
    // after those.
    const os::Access lock = rewrite ? os::Access::kReadWrite : os::Access::kRead;
    if (const os::SystemError error = os::lock_file(state->file, lock); error.failed()) {
      result.status =
          error.cause == os::Cause::kHeld ? failure(Failure::kInUse) : system_failure(error);
      return result;
    }
    // One that another user put there (in a shared directory) holds that
    // user's bytes, not this file's original.
    // A journal that cannot be looked at is no journal found, nor one ruled
    // out: the file is refused with the system's reason.
    state->journal = journal_path(name);
    const NativeName* const journal = guarding_journal(found, rewrite, *state, result.status);
    if (!result.status.ok()) return result;
    if (journal != nullptr) {
      // Another name's journal, a bare name of the searched directory; the
      // file's own the front end names itself.
      if (!(*journal == state->journal)) result.journal = *journal;
      result.status =
          failure(os::owned_by(state->at, *journal, state->file) ? Failure::kJournalExists
                                                                 : Failure::kForeignJournal);
      return result;
    }
    if (info.size > static_cast<uint64_t>(kMaxTextLength)) {
      result.status = failure(Failure::kTooLarge);
      return result;
    }
    Text content;
    result.status = read_content(state->file, static_cast<size_t>(info.size), rewrite, content);
    if (!result.status.ok()) return result;
    // A rewrite asks nothing more here: whether the file was written while
    // it was read, or cut after the last read, the check before its first
    // byte changes tells, against the same times and size of the open
    // (rewrite_file), and a file that changed is then left as it is.
    result.content = std::move(content);
    result.identity = info.identity;
    FileAccess::adopt(result.file, std::move(state));
  } catch (const std::bad_alloc&) {
    result.status = failure(Failure::kOutOfMemory);
  } catch (const TextTooLong&) {
    result.status = failure(Failure::kTooLarge);
  }
  return result;
}

namespace {

// Writes `original` into a new journal that gets its name `journal` only
// once complete, never over an existing one. On failure none is left.
Status save_journal(os::Directory at, const NativeName& journal, const os::FileInfo& file,
                    const Text& original) {
  const NativeName partial = journal.joined(NativeName(std::u16string(os::kPartialSuffix)));
  os::Journal made;
  if (const os::SystemError error = os::make_journal(at, journal, partial, file, made);
      error.failed()) {
    return system_failure(error, Failure::kNoJournal);
  }
  size_t written = 0;
  if (const os::SystemError error =
          os::write_file(made.file, original.view(), os::kAtPosition, written);
      error.failed()) {
    os::discard_journal(at, made, partial);
    return system_failure(error, Failure::kNoJournal);
  }
  if (const os::SystemError error = os::name_journal(at, made, journal, partial); error.failed()) {
    return system_failure(
        error, error.cause == os::Cause::kExists ? Failure::kJournalExists : Failure::kNoJournal);
  }
  return {};
}

}  // namespace

Status rewrite_file(OpenFile& file, const Text& original, const Text& replacement) noexcept {
  assert(file.is_open());
  const std::unique_ptr<OpenFile::State> state = FileAccess::release(file);
  const os::Handle handle = state->file;
  if (state->at_read.read_only) return failure(Failure::kReadOnly);
  if (state->write_refusal.failed()) return system_failure(state->write_refusal);
  // A text the file holds already changes no byte: no journal, no write,
  // and the file keeps its times, so that a second run over stripped files,
  // or a build that goes by their times, sees nothing changed.
  if (replacement.view() == original.view()) return {};

  const os::ChangeSection section;
  const uint64_t old_length = static_cast<uint64_t>(original.length());
  const uint64_t new_length = static_cast<uint64_t>(replacement.length());

  // Nothing has changed yet if this fails. A journal that took the name
  // since the read is told as one found at the read would be: another
  // user's is no original of this file.
  try {
    if (const Status saved = save_journal(state->at, state->journal, state->at_read, original);
        !saved.ok()) {
      if (saved.failure == Failure::kJournalExists &&
          !os::owned_by(state->at, state->journal, handle)) {
        return failure(Failure::kForeignJournal);
      }
      return saved;
    }
  } catch (const std::bad_alloc&) {
    return failure(Failure::kOutOfMemory);
  }
  // From here until the journal is removed, the original is safe in it.
  const auto drop_journal = [&] { return os::remove_name(state->at, state->journal); };
  // The one look at the file since the open, and the last before a byte of
  // it changes: another process that wrote it while it was read or since,
  // or cut it after the last read, changed its times or its size.
  os::FileInfo now;
  if (os::file_info(handle, now).failed() || !unchanged_since(state->at_read, now)) {
    (void)drop_journal();
    return failure(Failure::kChangedSinceRead);
  }
  // Writing over bytes whose blocks the file already has takes no new space
  // where the file system writes in place, so room is reserved only for a
  // longer text, or where the text may fill holes. A write that fails all
  // the same (a file system that copies on write) is undone below.
  if (new_length > old_length || now.may_have_holes) {
    if (const os::SystemError error = os::reserve(handle, old_length, new_length); error.failed()) {
      (void)drop_journal();
      return system_failure(error);
    }
  }

  size_t written = 0;
  os::SystemError error = os::write_file(handle, replacement.view(), 0, written);
  // The file had `old_length` bytes at the check above (or `new_length`,
  // where the room was taken by lengthening it): a text at least as long
  // leaves it exactly `new_length` long once written, and only a shorter
  // one must be cut.
  if (!error.failed() && new_length < old_length) error = os::set_length(handle, new_length);

  Status status;
  if (error.failed()) {
    // Put back the bytes that were overwritten (only those: refilling holes
    // of a sparse file could itself run out of space), then the old length.
    const size_t changed = std::min(written, static_cast<size_t>(old_length));
    size_t restored = 0;
    os::SystemError restore_error =
        os::write_file(handle, original.view().substr(0, changed), 0, restored);
    if (!restore_error.failed()) restore_error = os::set_length(handle, old_length);
    if (!restore_error.failed()) {
      (void)drop_journal();
      status = system_failure(error);
    } else {
      status = {Failure::kNotRestored, error.reason, restore_error.reason};
    }
  } else if (const os::SystemError remove_error = drop_journal(); remove_error.failed()) {
    status = system_failure(remove_error, Failure::kJournalNotRemoved);
  }
  state->file = os::kNoHandle;
  if (const os::SystemError close_error = os::close_file(handle);
      close_error.failed() && status.ok()) {
    status = system_failure(close_error, Failure::kCloseFailed);
  }
  return status;
}

}  // namespace brindlex::io
