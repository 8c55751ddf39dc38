// SPDX-License-Identifier: MIT
// The portable file protocol (read_whole_file, rewrite_file) over a
// scripted fake of its primitives: a small file system in memory whose
// every call is logged and any one of which can be made to fail. This test
// program links io/file_protocol.cpp with the fake below instead of a
// platform's files_* file, so it runs the very code both programs run, and
// reaches what no real system can be made to do on demand (links under
// Wine, a journal name taken between two calls, a failure of every call at
// every step).
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "io/file_primitives.h"
#include "io/io.h"

namespace brindlex::io {
namespace primitives {
namespace {

struct FakeFile {
  std::string bytes;
  FileInfo info;                         // kind, identity, flags; size and times follow the bytes
  std::optional<uint64_t> claimed_size;  // a size told instead of the bytes' own
};

struct Entry {
  std::shared_ptr<FakeFile> file;
  std::optional<std::string> link_to;  // a symbolic link to that name
};

struct OpenHandle {
  std::shared_ptr<FakeFile> file;
  bool writable = false;
  size_t position = 0;
};

// How the fake system behaves where the two platforms differ.
struct Shape {
  bool unnamed_files = true;       // journals can be made unnamed (else under the partial)
  bool held_at_open = false;       // another process's hold refuses the open (else the lock)
  bool reserve_lengthens = false;  // room is taken by lengthening the file
};

// The fake system: names, open handles, the call log and the one scripted
// failure.
struct FakeSystem {
  Shape shape;
  std::map<std::string, Entry> names;
  std::map<Handle, OpenHandle> handles;
  Handle next_handle = 3;
  uint64_t clock = 1;
  bool held_by_other = false;
  FileIdentity output;  // what standard output writes to
  std::vector<std::string> calls;
  bool in_section = false;
  // Which call fails (its index in `calls`), how, and after how many bytes
  // a failing write gives up.
  std::set<size_t> fail_at;
  Cause fail_cause = Cause::kOther;
  // The reads: where each went and how much it asked for.
  std::vector<std::pair<const char*, size_t>> reads;
  std::vector<std::string> outside_section;  // changing calls made outside one

  std::shared_ptr<FakeFile> add(const std::string& name, std::string bytes, uint64_t index) {
    auto file = std::make_shared<FakeFile>();
    file->bytes = std::move(bytes);
    file->info.kind = Kind::kRegular;
    file->info.identity = FileIdentity(1, index);
    names[name] = {file, std::nullopt};
    return file;
  }
  void touch(FakeFile& file) { file.info.modified = file.info.changed = ++clock; }

  // Logs the call; the scripted failure if this is the one.
  SystemError step(const std::string& name, bool changes = false) {
    calls.push_back(name);
    if (changes && !in_section) outside_section.push_back(name);
    if (fail_at.count(calls.size() - 1) != 0) {
      return {fail_cause, SystemReason::from_message("injected " + name)};
    }
    return {};
  }
  static SystemError error(Cause cause) { return {cause, SystemReason::from_message("refused")}; }
};

FakeSystem* fake = nullptr;

std::string key(const NativeName& name) { return name.display().str(); }

}  // namespace

SystemError open_file(Directory, const NativeName& name, Access access, Follow follow,
                      Handle& file) noexcept {
  file = kNoHandle;
  if (const SystemError e = fake->step("open_file"); e.failed()) return e;
  auto found = fake->names.find(key(name));
  if (found != fake->names.end() && found->second.link_to) {
    if (follow == Follow::kNever) return FakeSystem::error(Cause::kLink);
    found = fake->names.find(*found->second.link_to);
  }
  if (found == fake->names.end()) return FakeSystem::error(Cause::kAbsent);
  if (fake->shape.held_at_open && fake->held_by_other) return FakeSystem::error(Cause::kHeld);
  file = fake->next_handle++;
  fake->handles[file] = {found->second.file, access == Access::kReadWrite, 0};
  return {};
}

SystemError file_info(Handle file, FileInfo& info) noexcept {
  if (const SystemError e = fake->step("file_info"); e.failed()) return e;
  const FakeFile& f = *fake->handles.at(file).file;
  info = f.info;
  info.size = f.claimed_size.value_or(f.bytes.size());
  return {};
}

FileIdentity identity_at(Directory, const NativeName& name) noexcept {
  fake->calls.push_back("identity_at");
  auto found = fake->names.find(key(name));
  if (found != fake->names.end() && found->second.link_to) {
    found = fake->names.find(*found->second.link_to);
  }
  return found == fake->names.end() ? FileIdentity() : found->second.file->info.identity;
}

FileIdentity standard_output_identity() noexcept { return fake->output; }

SystemError lock_file(Handle, Access) noexcept {
  if (const SystemError e = fake->step("lock_file"); e.failed()) return e;
  if (!fake->shape.held_at_open && fake->held_by_other) return FakeSystem::error(Cause::kHeld);
  return {};
}

SystemError read_file(Handle file, char* into, size_t want, size_t& got) noexcept {
  got = 0;
  if (const SystemError e = fake->step("read_file"); e.failed()) return e;
  fake->reads.emplace_back(into, want);
  OpenHandle& h = fake->handles.at(file);
  const std::string& bytes = h.file->bytes;
  got = h.position < bytes.size() ? std::min(want, bytes.size() - h.position) : 0;
  std::copy_n(bytes.data() + h.position, got, into);
  h.position += got;
  return {};
}

SystemError write_file(Handle file, std::string_view bytes, int64_t offset, size_t& done) noexcept {
  done = 0;
  const SystemError e = fake->step("write_file", true);
  OpenHandle& h = fake->handles.at(file);
  EXPECT_TRUE(h.writable);
  // A failing write gives up half way, as on a disk that fills up.
  const size_t count = e.failed() ? bytes.size() / 2 : bytes.size();
  size_t at = offset == kAtPosition ? h.position : static_cast<size_t>(offset);
  std::string& content = h.file->bytes;
  if (content.size() < at + count) content.resize(at + count);
  content.replace(at, count, bytes.substr(0, count));
  done = count;
  if (offset == kAtPosition) h.position = at + count;
  if (count != 0) fake->touch(*h.file);
  return e;
}

SystemError set_length(Handle file, uint64_t length) noexcept {
  if (const SystemError e = fake->step("set_length", true); e.failed()) return e;
  FakeFile& f = *fake->handles.at(file).file;
  f.bytes.resize(length);
  fake->touch(f);
  return {};
}

SystemError reserve(Handle file, uint64_t current, uint64_t length) noexcept {
  if (const SystemError e = fake->step("reserve", true); e.failed()) return e;
  FakeFile& f = *fake->handles.at(file).file;
  EXPECT_EQ(f.bytes.size(), current);
  if (fake->shape.reserve_lengthens && length > current) {
    f.bytes.resize(length);
    fake->touch(f);
  }
  return {};
}

SystemError close_file(Handle file) noexcept {
  const SystemError e = fake->step("close_file");
  EXPECT_EQ(fake->handles.erase(file), 1u) << "closed twice, or never opened";
  return e;
}

SystemError make_journal(Directory, const NativeName& journal, const NativeName& partial,
                         const FileInfo& of, Journal& made) noexcept {
  made = {};
  if (const SystemError e = fake->step("make_journal", true); e.failed()) return e;
  EXPECT_EQ(key(journal) + "-partial", key(partial));
  auto file = std::make_shared<FakeFile>();
  file->info = of;
  if (!fake->shape.unnamed_files) {
    fake->names[key(partial)] = {file, std::nullopt};  // a stale one replaced
    made.under_partial = true;
  }
  made.file = fake->next_handle++;
  fake->handles[made.file] = {file, true, 0};
  return {};
}

SystemError name_journal(Directory at, Journal& journal, const NativeName& name,
                         const NativeName& partial) noexcept {
  const std::shared_ptr<FakeFile> file = fake->handles.at(journal.file).file;
  // Closed as the platforms do it, before or after naming it; a failure
  // there fails the journal too.
  SystemError e = close_file(journal.file);
  journal.file = kNoHandle;
  if (const SystemError named = fake->step("name_journal", true); !e.failed()) e = named;
  if (!e.failed() && fake->names.count(key(name)) != 0) e = FakeSystem::error(Cause::kExists);
  if (!e.failed()) fake->names[key(name)] = {file, std::nullopt};
  if (journal.under_partial) fake->names.erase(key(partial));
  (void)at;
  return e;
}

void discard_journal(Directory, Journal& journal, const NativeName& partial) noexcept {
  fake->calls.push_back("discard_journal");
  if (journal.file != kNoHandle) fake->handles.erase(journal.file);
  journal.file = kNoHandle;
  if (journal.under_partial) fake->names.erase(key(partial));
}

SystemError remove_name(Directory, const NativeName& name) noexcept {
  if (const SystemError e = fake->step("remove_name", true); e.failed()) return e;
  if (fake->names.erase(key(name)) == 0) return FakeSystem::error(Cause::kAbsent);
  return {};
}

SystemError name_exists(Directory, const NativeName& name, bool& exists) noexcept {
  exists = false;
  if (const SystemError e = fake->step("name_exists"); e.failed()) return e;
  exists = fake->names.count(key(name)) != 0;
  return {};
}

const bool kListingGivesEveryName = true;

SystemError list_names(Directory, std::vector<NativeName>& names, NameFilter keep) {
  if (const SystemError e = fake->step("list_names"); e.failed()) return e;
  for (const auto& [name, entry] : fake->names) {
    NativeName listed(to_wide(Text(name)));
    if (keep == nullptr || keep(listed.units())) names.push_back(std::move(listed));
  }
  return {};
}

bool owned_by(Directory, const NativeName&, Handle) noexcept { return true; }

ChangeSection::ChangeSection() noexcept {
  EXPECT_FALSE(fake->in_section) << "nested";
  fake->in_section = true;
}
ChangeSection::~ChangeSection() { fake->in_section = false; }

}  // namespace primitives

// The search's directory, in the fake: nothing to close.
SearchedDirectory::~SearchedDirectory() = default;

bool is_path_separator(char16_t unit) noexcept { return unit == u'/'; }

// The fake's names are bytes: exact.
Text NativeName::display() const { return to_narrow(units()); }

namespace {

namespace os = primitives;
using namespace std::literals;

constexpr char kFile[] = "d/a.htm";
constexpr char kJournal[] = "d/.a.htm.brindlex-journal";
constexpr char kPartial[] = "d/.a.htm.brindlex-journal-partial";

NativeName native(std::string_view name) { return NativeName(to_wide(Text(name))); }

class Protocol : public ::testing::Test {
 protected:
  Protocol() { os::fake = &system_; }
  ~Protocol() override { os::fake = nullptr; }

  // A fresh system holding the file `kFile` with `bytes`.
  void reset(const os::Shape& shape, std::string bytes) {
    system_ = os::FakeSystem();
    system_.shape = shape;
    file_ = system_.add(kFile, std::move(bytes), 7);
  }
  std::string journal() const {
    const auto found = system_.names.find(kJournal);
    return found == system_.names.end() ? "(none)" : found->second.file->bytes;
  }
  bool has(const std::string& name) const { return system_.names.count(name) != 0; }

  os::FakeSystem system_;
  std::shared_ptr<os::FakeFile> file_;
};

// The shapes of both platforms, and the mixes between.
const os::Shape kShapes[] = {
    {true, false, false},   // unnamed journals, flock, room reserved in place
    {false, true, true},    // partial journals, sharing mode, room by lengthening
    {false, false, false},  // partial journals, flock
};

// Every call of a whole rewrite made to fail in turn, and then with it every
// later call of that run (the put-back, the removal of the journal), for a
// text longer and shorter than the original, with and without holes, on
// each shape: the file then holds its old or its new bytes, or else its
// journal holds the old ones and the status says so; no partial journal
// and no handle is ever left; a changing call is only ever made inside the
// change section.
TEST_F(Protocol, EveryFailureOfEveryCallLeavesTheFileWholeAndTellsWhatItHolds) {
  const std::string original = "<b>the original text</b>";
  for (const os::Shape& shape : kShapes) {
    for (const std::string& replacement : {"a longer text than the original one"s, "short"s}) {
      for (const bool holes : {false, true}) {
        SCOPED_TRACE("unnamed " + std::to_string(shape.unnamed_files) + ", replacement " +
                     replacement + (holes ? ", holes" : ""));
        // Runs the read and the rewrite with the calls `failing` refused;
        // returns the calls made.
        const auto run = [&](const std::set<size_t>& failing) {
          reset(shape, original);
          file_->info.may_have_holes = holes;
          system_.fail_at = failing;
          Status status;
          {
            ReadResult r = read_whole_file(native(kFile), Purpose::kRewrite);
            status = r.status;
            if (r.status.ok()) {
              EXPECT_EQ(r.content.str(), original);
              status = rewrite_file(r.file, r.content, Text(replacement));
            }
          }
          EXPECT_TRUE(system_.handles.empty()) << "a handle was left open";
          EXPECT_FALSE(has(kPartial)) << "a partial journal was left";
          EXPECT_TRUE(system_.outside_section.empty()) << system_.outside_section.front();
          const bool removal_failed = [&] {
            for (const size_t at : failing) {
              if (at < system_.calls.size() && system_.calls[at] == "remove_name") return true;
            }
            return false;
          }();
          switch (status.failure) {
            case Failure::kNone:
              EXPECT_TRUE(failing.empty()) << "an injected failure was not reported";
              EXPECT_EQ(file_->bytes, replacement);
              EXPECT_FALSE(has(kJournal));
              break;
            case Failure::kJournalNotRemoved:
              EXPECT_EQ(file_->bytes, replacement);
              EXPECT_EQ(journal(), original);
              break;
            case Failure::kCloseFailed:
              EXPECT_EQ(file_->bytes, replacement);
              EXPECT_FALSE(has(kJournal));
              break;
            case Failure::kNotRestored:
              EXPECT_EQ(journal(), original);
              EXPECT_FALSE(status.restore_reason.empty());
              break;
            default:
              EXPECT_EQ(file_->bytes, original) << "status " << static_cast<int>(status.failure);
              // Put back, but the journal could not go: it holds the original.
              if (removal_failed && has(kJournal)) {
                EXPECT_EQ(journal(), original);
              } else {
                EXPECT_FALSE(has(kJournal));
              }
              if (status.failure == Failure::kSystem) {
                EXPECT_FALSE(status.reason.empty());
              }
          }
          return system_.calls;
        };
        const std::vector<std::string> calls = run({});
        const auto is_step = [](const std::string& call) {
          return call != "identity_at" && call != "discard_journal";
        };
        for (size_t first = 0; first < calls.size(); ++first) {
          if (!is_step(calls[first])) continue;
          SCOPED_TRACE("failing call " + std::to_string(first) + ": " + calls[first]);
          const std::vector<std::string> after = run({first});
          for (size_t second = first + 1; second < after.size(); ++second) {
            if (!is_step(after[second])) continue;
            SCOPED_TRACE("and call " + std::to_string(second) + ": " + after[second]);
            (void)run({first, second});
          }
        }
      }
    }
  }
}

// Which failure each call's refusal becomes, where it is told apart: the
// first call of that name in a rewrite refused with that cause.
TEST_F(Protocol, EachRefusalIsToldAsWhatItMeans) {
  struct Case {
    std::string call;
    os::Cause cause;
    Failure expected;
  };
  const Case cases[] = {
      {"open_file", os::Cause::kAbsent, Failure::kVanished},
      {"open_file", os::Cause::kLink, Failure::kSymbolicLink},
      {"open_file", os::Cause::kHeld, Failure::kInUse},
      {"open_file", os::Cause::kBadName, Failure::kInvalidName},
      {"file_info", os::Cause::kOther, Failure::kSystem},
      {"name_exists", os::Cause::kOther, Failure::kSystem},  // the journal cannot be looked at
      {"lock_file", os::Cause::kHeld, Failure::kInUse},
      {"lock_file", os::Cause::kOther, Failure::kSystem},
      {"read_file", os::Cause::kOther, Failure::kSystem},
      {"make_journal", os::Cause::kOther, Failure::kNoJournal},
      {"name_journal", os::Cause::kExists, Failure::kJournalExists},
      {"name_journal", os::Cause::kOther, Failure::kNoJournal},
      {"reserve", os::Cause::kOther, Failure::kSystem},
      {"write_file", os::Cause::kOther, Failure::kNoJournal},  // the journal's write
      {"set_length", os::Cause::kOther, Failure::kSystem},
      {"remove_name", os::Cause::kOther, Failure::kJournalNotRemoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " refused with cause " + std::to_string(static_cast<int>(c.cause)));
    reset(kShapes[0], "<i>long enough to be cut</i>");
    file_->info.may_have_holes = true;  // so that room is reserved for the shorter text too
    // Find the call's first index in an unscripted run, then refuse it.
    {
      ReadResult r = read_whole_file(native(kFile), Purpose::kRewrite);
      ASSERT_TRUE(r.status.ok());
      ASSERT_TRUE(rewrite_file(r.file, r.content, Text("cut")).ok());
    }
    const auto first = std::find(system_.calls.begin(), system_.calls.end(), c.call);
    ASSERT_NE(first, system_.calls.end());
    const size_t at = static_cast<size_t>(first - system_.calls.begin());
    reset(kShapes[0], "<i>long enough to be cut</i>");
    file_->info.may_have_holes = true;
    system_.fail_at = {at};
    system_.fail_cause = c.cause;
    Status status;
    {
      ReadResult r = read_whole_file(native(kFile), Purpose::kRewrite);
      status = r.status.ok() ? rewrite_file(r.file, r.content, Text("cut")) : r.status;
    }
    EXPECT_EQ(status.failure, c.expected);
  }
}

// One order of checks on every platform: a file that fails several of them
// is told the first that applies. A file another process holds is in use,
// its journal (a live rewrite's) or not; of a file taken, what a user hears
// of first is its journal, before its size or its mode.
TEST_F(Protocol, ChecksComeInOneOrderOnEveryShape) {
  struct Case {
    const char* what;
    bool output, journal, held, large;
    Failure expected;
  };
  const Case cases[] = {
      {"standard output, with a journal, held", true, true, true, false, Failure::kIsOutput},
      {"held, with a journal, too large", false, true, true, true, Failure::kInUse},
      {"held, too large", false, false, true, true, Failure::kInUse},
      {"a journal, too large", false, true, false, true, Failure::kJournalExists},
      {"too large", false, false, false, true, Failure::kTooLarge},
  };
  for (const os::Shape& shape : kShapes) {
    for (const Case& c : cases) {
      for (const Purpose purpose : {Purpose::kPrint, Purpose::kRewrite}) {
        SCOPED_TRACE(std::string(c.what) + (shape.held_at_open ? ", sharing mode" : ", lock"));
        reset(shape, "x");
        if (c.large) file_->claimed_size = static_cast<uint64_t>(kMaxTextLength) + 1;
        if (c.output) system_.output = file_->info.identity;
        if (c.journal) system_.add(kJournal, "old", 8);
        system_.held_by_other = c.held;
        const ReadResult r = read_whole_file(native(kFile), purpose);
        EXPECT_EQ(r.status.failure, c.expected);
        EXPECT_TRUE(system_.handles.empty());
        EXPECT_EQ(std::count(system_.calls.begin(), system_.calls.end(), "read_file"), 0);
      }
    }
  }
}

// The read goes straight into one buffer reserved for the size, and the
// byte past it that finds the end: it never grows or moves, in either mode,
// for a small file and one of several chunks.
TEST_F(Protocol, ReadFillsOneBufferThatNeverGrows) {
  for (const size_t size : {size_t{0}, size_t{10}, size_t{3} << 20}) {
    for (const Purpose purpose : {Purpose::kPrint, Purpose::kRewrite}) {
      SCOPED_TRACE(std::to_string(size) + " bytes");
      reset(kShapes[1], std::string(size, 'q'));
      const ReadResult r = read_whole_file(native(kFile), purpose);
      ASSERT_TRUE(r.status.ok());
      ASSERT_EQ(static_cast<size_t>(r.content.length()), size);
      const char* const start = r.content.data();
      const size_t room = size + (purpose == Purpose::kRewrite ? 1 : 0);
      size_t offset = 0;
      for (const auto& [into, want] : system_.reads) {
        if (size != 0) {
          EXPECT_EQ(into, start + offset) << "the buffer moved";
        }
        EXPECT_LE(offset + want, room) << "a read asked past the room reserved";
        offset += std::min(want, size - std::min(size, offset));
      }
      if (purpose == Purpose::kRewrite) {
        EXPECT_FALSE(system_.reads.empty());
      }
    }
  }
}

// A file found through a link must still be the file the link led to, and
// one found as itself must not have become a link; a file the search did
// not see is never taken in its place, on every shape.
TEST_F(Protocol, FileFoundByTheSearchMustStillBeTheOneItSaw) {
  for (const os::Shape& shape : kShapes) {
    reset(shape, "<b>target</b>");
    system_.add("d/other.htm", "<b>other</b>", 9);
    system_.names["d/link.htm"] = {nullptr, std::string(kFile)};
    Found through_link;
    through_link.name = native("link.htm");
    through_link.path = native("d/link.htm");
    through_link.symbolic_link = true;
    through_link.identity = file_->info.identity;
    EXPECT_TRUE(read_whole_file(through_link.path, Purpose::kPrint, &through_link).status.ok());
    // The link now leads elsewhere.
    system_.names["d/link.htm"].link_to = "d/other.htm";
    EXPECT_EQ(read_whole_file(through_link.path, Purpose::kPrint, &through_link).status.failure,
              Failure::kChangedSinceSearch);
    // A link put in place of a file the search found as itself.
    Found itself;
    itself.name = native("a.htm");
    itself.path = native(kFile);
    itself.identity = file_->info.identity;
    system_.names[kFile] = {nullptr, std::string("d/other.htm")};
    for (const Purpose purpose : {Purpose::kPrint, Purpose::kRewrite}) {
      EXPECT_EQ(read_whole_file(itself.path, purpose, &itself).status.failure,
                Failure::kChangedSinceSearch);
    }
    // Another file renamed over the name.
    system_.names[kFile] = system_.names["d/other.htm"];
    EXPECT_EQ(read_whole_file(itself.path, Purpose::kRewrite, &itself).status.failure,
              Failure::kChangedSinceSearch);
    EXPECT_TRUE(system_.handles.empty());
  }
}

// A journal that takes the name between the check at the read and the
// naming of ours: ours is given up, the other kept, the file untouched, and
// the user told of the journal, the same on every shape.
TEST_F(Protocol, JournalNameTakenMeanwhileIsReportedAsAJournal) {
  for (const os::Shape& shape : kShapes) {
    reset(shape, "<b>mine</b>");
    ReadResult r = read_whole_file(native(kFile), Purpose::kRewrite);
    ASSERT_TRUE(r.status.ok());
    system_.add(kJournal, "another run's original", 8);
    EXPECT_EQ(rewrite_file(r.file, r.content, Text("mine")).failure, Failure::kJournalExists);
    EXPECT_EQ(file_->bytes, "<b>mine</b>");
    EXPECT_EQ(journal(), "another run's original");
    EXPECT_FALSE(has(kPartial));
    EXPECT_TRUE(system_.handles.empty());
  }
}

// A change made by someone else after the read (size or times) stops the
// rewrite once the journal is saved, and the journal goes again.
TEST_F(Protocol, FileChangedSinceTheReadIsLeftAsItIs) {
  for (const os::Shape& shape : kShapes) {
    reset(shape, "<b>read</b>");
    ReadResult r = read_whole_file(native(kFile), Purpose::kRewrite);
    ASSERT_TRUE(r.status.ok());
    file_->bytes = "<b>edited</b>";
    system_.touch(*file_);
    EXPECT_EQ(rewrite_file(r.file, r.content, Text("read")).failure, Failure::kChangedSinceRead);
    EXPECT_EQ(file_->bytes, "<b>edited</b>");
    EXPECT_FALSE(has(kJournal));
  }
}

// A text equal to the bytes read asks the system for nothing but the
// close: no journal, no look at the file, no write, so its times stay. A
// read-only file is still refused as one, and a text that differs in one
// byte still goes the whole way, on every shape.
TEST_F(Protocol, TextTheFileHoldsAlreadyTouchesNothing) {
  struct Case {
    const char* text;
    bool read_only;
    Failure expected;
    std::vector<std::string> calls;  // after the read
  };
  const Case cases[] = {
      {"plain text", false, Failure::kNone, {"close_file"}},
      {"plain text", true, Failure::kReadOnly, {"close_file"}},
      {"plain texT", false, Failure::kNone, {}},  // the journal's calls and more
  };
  for (const os::Shape& shape : kShapes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + (c.read_only ? ", read-only" : ""));
      reset(shape, "plain text");
      file_->info.read_only = c.read_only;
      ReadResult r = read_whole_file(native(kFile), Purpose::kRewrite);
      ASSERT_TRUE(r.status.ok());
      const uint64_t modified = file_->info.modified;
      const auto read_calls = static_cast<std::ptrdiff_t>(system_.calls.size());
      EXPECT_EQ(rewrite_file(r.file, r.content, Text(c.text)).failure, c.expected);
      const std::vector<std::string> after(system_.calls.begin() + read_calls, system_.calls.end());
      EXPECT_EQ(file_->bytes, c.read_only ? "plain text" : c.text);
      EXPECT_FALSE(has(kJournal));
      EXPECT_TRUE(system_.handles.empty());
      if (c.calls.empty()) {
        EXPECT_NE(std::count(after.begin(), after.end(), "make_journal"), 0);
        EXPECT_NE(file_->info.modified, modified);
      } else {
        EXPECT_EQ(after, c.calls);
        EXPECT_EQ(file_->info.modified, modified);
      }
    }
  }
}

// A file with another name in the searched directory, whose journal is
// there, is refused under this name too, the read naming that journal; a
// listing that fails refuses the file with its reason; a journal gone
// since the listing stops nothing. A file with one name is never listed
// for.
TEST_F(Protocol, JournalOfAnotherNameIsFoundByListingTheDirectory) {
  constexpr char kOther[] = ".y.htm.brindlex-journal";
  for (const os::Shape& shape : kShapes) {
    reset(shape, "<b>torn</b>");
    const auto file = system_.add("x.htm", "<b>torn</b>", 9);
    system_.names["y.htm"] = system_.names["x.htm"];  // its other name
    system_.add(kOther, "<b>original</b>", 10);
    Found found;
    found.name = native("x.htm");
    found.path = native("x.htm");
    found.identity = file->info.identity;
    const auto searched = [&] {
      found.directory = std::make_shared<const SearchedDirectory>(0, false);
    };
    // One name: the journal of "y.htm" is no concern of this file's.
    searched();
    EXPECT_TRUE(read_whole_file(found.path, Purpose::kRewrite, &found).status.ok());
    EXPECT_EQ(std::count(system_.calls.begin(), system_.calls.end(), "list_names"), 0);

    file->info.links = 2;
    searched();
    for (const Purpose purpose : {Purpose::kPrint, Purpose::kRewrite}) {
      const ReadResult r = read_whole_file(found.path, purpose, &found);
      EXPECT_EQ(r.status.failure, Failure::kJournalExists);
      EXPECT_EQ(r.journal, native(kOther));
      EXPECT_TRUE(r.content.empty());
    }
    EXPECT_EQ(std::count(system_.calls.begin(), system_.calls.end(), "list_names"), 2)
        << "listed once for the run: its journals, then, as there are some, every name";

    searched();
    system_.fail_at = {system_.calls.size() + 4};  // open, info, lock, own journal, listing
    const ReadResult refused = read_whole_file(found.path, Purpose::kRewrite, &found);
    EXPECT_EQ(system_.calls[*system_.fail_at.begin()], "list_names");
    EXPECT_EQ(refused.status.failure, Failure::kSystem);
    system_.fail_at.clear();

    searched();
    (void)read_whole_file(found.path, Purpose::kPrint, &found);  // lists it
    system_.names.erase(kOther);
    EXPECT_TRUE(read_whole_file(found.path, Purpose::kRewrite, &found).status.ok());
    EXPECT_EQ(file->bytes, "<b>torn</b>");
    EXPECT_TRUE(system_.handles.empty());
  }
}

// A rewrite in a directory the run has taken looks up no journal's name:
// the directory is listed once, its journals alone while it has none, and
// a journal listed stops its file before it is read. One that comes after
// the listing stops the rewrite as its journal is named, the file
// untouched. Where the listing fails, and in a directory not taken, each
// file's journal is asked for by name.
TEST_F(Protocol, RewriteInATakenDirectoryListsItsJournalsOnce) {
  for (const os::Shape& shape : kShapes) {
    reset(shape, "<b>one</b>");
    system_.add("x.htm", "<b>x</b>", 8);
    system_.add("y.htm", "<b>y</b>", 9);
    const auto found_in = [](const std::shared_ptr<const SearchedDirectory>& directory,
                             const char* name) {
      Found found;
      found.name = native(name);
      found.path = native(name);
      found.directory = directory;
      return found;
    };
    const auto count = [&](const char* call) {
      return std::count(system_.calls.begin(), system_.calls.end(), call);
    };
    const auto taken = std::make_shared<const SearchedDirectory>(0, false);
    taken->mark_taken();
    for (const char* name : {"x.htm", "y.htm"}) {
      const Found found = found_in(taken, name);
      ReadResult r = read_whole_file(found.path, Purpose::kRewrite, &found);
      ASSERT_TRUE(r.status.ok());
      EXPECT_TRUE(rewrite_file(r.file, r.content, Text(std::string(1, name[0]))).ok());
    }
    EXPECT_EQ(count("name_exists"), 0);
    EXPECT_EQ(count("list_names"), 1);

    // Listed before the read: refused unread, told as the file's own.
    system_.add(".x.htm.brindlex-journal", "<b>x</b>", 10);
    system_.names["x.htm"].file->bytes = "<b>torn</b>";
    const auto again = std::make_shared<const SearchedDirectory>(0, false);
    again->mark_taken();
    const Found x = found_in(again, "x.htm");
    const size_t reads = count("read_file");
    const ReadResult refused = read_whole_file(x.path, Purpose::kRewrite, &x);
    EXPECT_EQ(refused.status.failure, Failure::kJournalExists);
    EXPECT_TRUE(refused.journal.empty());
    EXPECT_EQ(count("read_file"), reads);

    // Put there after the listing: the rewrite stops as it names its own.
    const Found y = found_in(again, "y.htm");
    ReadResult r = read_whole_file(y.path, Purpose::kRewrite, &y);
    ASSERT_TRUE(r.status.ok());
    system_.add(".y.htm.brindlex-journal", "<b>another's</b>", 11);
    EXPECT_EQ(rewrite_file(r.file, r.content, Text("yy")).failure, Failure::kJournalExists);
    EXPECT_EQ(system_.names["y.htm"].file->bytes, "y");
    EXPECT_EQ(system_.names[".y.htm.brindlex-journal"].file->bytes, "<b>another's</b>");

    // A listing that fails: a file of one name is asked by its journal's
    // name instead, which still stops it.
    const auto unlisted = std::make_shared<const SearchedDirectory>(0, false);
    unlisted->mark_taken();
    const Found w = found_in(unlisted, "x.htm");
    system_.fail_at = {system_.calls.size() + 3};  // open, info, lock, listing
    const auto asked_by_name = count("name_exists");
    const ReadResult asked = read_whole_file(w.path, Purpose::kRewrite, &w);
    EXPECT_EQ(system_.calls[*system_.fail_at.begin()], "list_names");
    EXPECT_EQ(asked.status.failure, Failure::kJournalExists);
    EXPECT_EQ(count("name_exists"), asked_by_name + 1);
    system_.fail_at.clear();

    // Not taken: the journal's name is looked up for every file.
    const size_t looked = static_cast<size_t>(count("name_exists"));
    const Found z = found_in(std::make_shared<const SearchedDirectory>(0, false), "y.htm");
    (void)read_whole_file(z.path, Purpose::kRewrite, &z);
    EXPECT_EQ(static_cast<size_t>(count("name_exists")), looked + 1);
    EXPECT_TRUE(system_.handles.empty());
  }
}

}  // namespace
}  // namespace brindlex::io
