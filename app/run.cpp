// SPDX-License-Identifier: MIT
// The run: usage decision, the loop over the search, the per-file flow, and
// the one place that decides what the user is told and the exit status.
#include <cassert>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <brindlex/strip.h>

#include "app/app.h"

namespace brindlex::app {
namespace {

constexpr std::string_view kUsageLines[] = {
    "Usage: brindlex filename.ext",
    "outputs file with HTML tags trimmed to stdio",
    "alternate use with wildcards overwrites files",
    "",
};
// The version line of --version; BRINDLEX_VERSION is the project's version,
// handed in by the build.
constexpr std::string_view kVersionLines[] = {"brindlex " BRINDLEX_VERSION};
constexpr std::string_view kStatusPrefix = "Processing: ";
constexpr std::string_view kMessagePrefix = "brindlex: ";
constexpr std::string_view kNoMatch = "no file matches ";
// For an empty argument, which has no name to report: the usage text alone
// reaches only a terminal, so a script would otherwise see nothing but the
// exit status.
constexpr std::string_view kNoArgument = "no file or pattern given";
// How standard input is named in its status line and messages: in
// parentheses, so that it reads as no file's name.
constexpr std::string_view kStandardInputName = "(standard input)";
constexpr std::string_view kFilesCounted = " files, ";
constexpr std::string_view kDirectoryInUse =
    ": another run is rewriting files in this directory, nothing done";
constexpr std::string_view kFailedCounted = " failed";

constexpr int kExitOk = 0;
constexpr int kExitFileFailed = 1;
constexpr int kExitUsage = 2;

// Which step of a file's flow failed; it shapes the message.
enum class Step { kRead, kStrip, kStandardOutput, kRewrite };

std::string reason(const io::SystemReason& r) { return std::string(r.text()); }

// A journal as the user would name it, and its file.
struct ShownJournal {
  Text journal;
  Text file;
};

// What a failure means to the user. `shown` is the file's journal as the
// user would name it, for the failures that leave it in place or find one.
std::string describe(Step step, const io::Status& status, const ShownJournal& shown) {
  const Text& journal = shown.journal;
  using io::Failure;
  switch (status.failure) {
    case Failure::kNone:
      break;
    case Failure::kSystem:
      if (step == Step::kRewrite) return "not rewritten, left as it was: " + reason(status.reason);
      if (step == Step::kStandardOutput) return "standard output: " + reason(status.reason);
      return reason(status.reason);
    case Failure::kInvalidName:
      return "name holds a wildcard";
    case Failure::kVanished:
      return "no longer exists";
    case Failure::kNotRegularFile:
      return "not a regular file";
    case Failure::kSymbolicLink:
      return "symbolic link, not rewritten";
    case Failure::kLinkedDirectory:
      return "its directory is a symbolic link, not rewritten";
    case Failure::kInUse:
      return "in use by another process";
    case Failure::kTooLarge:
      return "file too large";
    case Failure::kOutOfMemory:
      return "out of memory";
    case Failure::kChangedSinceSearch:
      return "changed since the search, not processed";
    case Failure::kChangedWhileRead:
      return "changed while being read, not processed";
    case Failure::kChangedSinceRead:
      return "changed since it was read, not rewritten";
    case Failure::kJournalExists: {
      const io::JournalAdvice advice = io::journal_advice(journal.view(), shown.file.view());
      return "an interrupted rewrite left the original in " + journal.str() +
             "; to put it back: " + advice.restore +
             "; to keep the file as it is: " + advice.discard;
    }
    case Failure::kForeignJournal:
      return "not processed: its journal " + journal.str() +
             " belongs to another user than the file's owner, so it may hold anything but "
             "this file's original";
    case Failure::kNoJournal:
      return "not rewritten, left as it was: the original could not be saved in " + journal.str() +
             ": " + reason(status.reason);
    case Failure::kReadOnly:
      return "read-only, not rewritten";
    case Failure::kNotRestored:
      return "rewrite failed (" + reason(status.reason) +
             ") and the original content could not be put back (" + reason(status.restore_reason) +
             "); it is kept in " + journal.str();
    case Failure::kJournalNotRemoved:
      return "rewritten, but its journal " + journal.str() +
             " could not be removed: " + reason(status.reason);
    case Failure::kCloseFailed:
      return "rewritten, but closing it failed: " + reason(status.reason);
    case Failure::kReaderGone:
      return "standard output: its reader has gone";
    case Failure::kIsOutput:
      return "is the output, skipped";
  }
  return "failed";
}

std::string describe(StripStatus status) {
  return status == StripStatus::kTooLong ? "text too long" : "out of memory";
}

// One line on standard error, "brindlex: MESSAGE"; the caller has made the
// message safe to show.
void say(std::string_view message) {
  std::string line(kMessagePrefix);
  line += message;
  line += '\n';
  (void)io::write_stderr(line);
}

// "NAME: REASON", the name and the reason made safe (a reason may quote a
// name).
std::string file_message(const Text& name, std::string_view reason) {
  return render_for_display(name.view()) + ": " + render_for_display(reason);
}

// "brindlex: NAME: REASON" on standard error.
void report(const Text& name, std::string_view reason) { say(file_message(name, reason)); }

// What the user may have meant by an argument that found no file, each on a
// line of its own. They search with a search of their own, so the run's
// stays as it is.
void give_hints(const WideText& pattern, Quoting quoting) {
  FileSearch probe;
  const auto has_file = [&](const WideText& name) { return probe.search_first(name); };
  for (const std::string& hint : no_match_hints(pattern, quoting, has_file)) say(hint);
}

void report_no_match(const Text& argument, const WideText& pattern, Quoting quoting) {
  say(std::string(kNoMatch) + render_for_display(argument.view()));
  give_hints(pattern, quoting);
}

void show_usage(const io::StatusChannel& status) {
  for (const std::string_view line : kUsageLines) status.write_status_line(line);
}

// Tells that the text of `shown` could not be written, unless the reader
// has gone away: nobody is left to read it. Returns whether it was.
bool told_write(const Text& shown, const io::Status& written) {
  if (written.ok()) return true;
  if (written.failure != io::Failure::kReaderGone) {
    report(shown, describe(Step::kStandardOutput, written, {}));
  }
  return false;
}

// The text and its CR LF on standard output; a failure fails the file.
bool emit_text(const Text& shown, const Text& text) {
  return told_write(shown, io::write_stdout(text));
}

// The help or version text on standard output; a failure to write it is the
// run's failure, told on standard error unless the reader has gone away.
int print_lines(std::span<const std::string_view> lines) {
  const io::Status written = io::write_stdout_lines(lines);
  if (written.ok()) return kExitOk;
  if (written.failure != io::Failure::kReaderGone) {
    say(describe(Step::kStandardOutput, written, {}));
  }
  return kExitFileFailed;
}

// The files a run has rewritten, or begun to (a rewrite torn part way
// leaves the original in its journal), by identity, with the name each was
// rewritten under: a file reached again under another name (a hard link) is
// never stripped twice, since its text stripped again would lose more
// ("&amp;lt;" would become "<"), nor its torn bytes journaled over the
// original's only copy. Files processed at once look it up and add
// to it from their own threads, hence the lock; a file is looked up only
// once every earlier file that led to the same file is done (run_in_order).
class RewrittenFiles {
 public:
  std::optional<Text> find(const io::FileIdentity& identity) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto earlier = files_.find(identity);
    if (earlier == files_.end()) return std::nullopt;
    return earlier->second;
  }
  // A file not found here, which no other flow adds meanwhile.
  void add(const io::FileIdentity& identity, const Text& shown) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const bool added = files_.emplace(identity, shown).second;
    assert(added);
    (void)added;
  }
  // Forgets a file this flow added; allocates nothing.
  void withdraw(const io::FileIdentity& identity) {
    const std::lock_guard<std::mutex> hold(mutex_);
    files_.erase(identity);
  }

 private:
  mutable std::mutex mutex_;
  std::map<io::FileIdentity, Text> files_;
};

// Whether a rewrite that ended in `failure` may have changed the file's
// bytes: the new text in place (the journal or the close failed after
// it), or torn with the original kept in its journal. Every other failure
// leaves the file as it was read, or as another process made it.
bool changed_by_rewrite(io::Failure failure) noexcept {
  using io::Failure;
  switch (failure) {
    case Failure::kNone:
    case Failure::kNotRestored:
    case Failure::kJournalNotRemoved:
    case Failure::kCloseFailed:
      return true;
    case Failure::kSystem:  // refused before any byte changed, or the original put back
    case Failure::kInvalidName:
    case Failure::kVanished:
    case Failure::kNotRegularFile:
    case Failure::kSymbolicLink:
    case Failure::kLinkedDirectory:
    case Failure::kInUse:
    case Failure::kTooLarge:
    case Failure::kOutOfMemory:
    case Failure::kChangedWhileRead:
    case Failure::kChangedSinceSearch:
    case Failure::kChangedSinceRead:
    case Failure::kJournalExists:
    case Failure::kForeignJournal:
    case Failure::kNoJournal:
    case Failure::kReadOnly:
    case Failure::kReaderGone:
    case Failure::kIsOutput:
      return false;
  }
  return true;  // an unknown failure: the file may have changed
}

FileTask task_of(const FileSearch& search) {
  const io::Found& found = search.found();
  return {found, search.shown_name(), search.shown_directory()};
}

// The journal a failure names, shown as the file's name is: `found` where
// the read names one (it may be another name's), else the file's own.
ShownJournal journal_of(const FileTask& task, const io::NativeName& found) {
  const io::NativeName& name = found.empty() ? io::journal_name(task.found.name) : found;
  return {task.directory.joined(name).display(), task.shown};
}

// The status line of a file, when its turn comes.
void start_file(const FileTask& task, const io::StatusChannel& status) {
  if (!status.has_terminal()) return;  // where nothing shows it, not even made
  std::string line(kStatusPrefix);
  line += render_for_display(to_narrow(task.found.name.units()).view());
  status.write_status_line(line);
}

// One file: read, strip, then the text kept for standard output or put
// back into the file; what the user is to be told goes into the outcome. A
// file that fails still gets its (empty) text for standard output, so the
// stream keeps one text per file; it is never rewritten with anything but
// the text of its whole content. Runs for several files at once.
FileOutcome process_file(const FileTask& task, OutputMode mode, RewrittenFiles& rewritten) {
  FileOutcome outcome;
  const auto tell = [&](std::string_view reason) {
    outcome.messages.push_back(file_message(task.shown, reason));
  };
  const auto fail = [&](std::string_view reason) {
    tell(reason);
    outcome.ok = false;
    if (mode == OutputMode::StandardOutput) outcome.text.emplace();
    return outcome;
  };
  try {
    const bool rewrite = mode == OutputMode::RewriteInPlace;
    io::ReadResult read = io::read_whole_file(
        task.found.path, rewrite ? io::Purpose::kRewrite : io::Purpose::kPrint, &task.found);
    if (!read.status.ok()) {
      // The run's own output is no input of it: skipped, not failed, and no
      // text of it goes out.
      if (read.status.failure == io::Failure::kIsOutput) {
        tell(describe(Step::kRead, read.status, journal_of(task, read.journal)));
        return outcome;
      }
      return fail(describe(Step::kRead, read.status, journal_of(task, read.journal)));
    }
    outcome.read = read.identity;
    if (rewrite) {
      if (const std::optional<Text> earlier = rewritten.find(read.identity)) {
        tell("the same file as " + earlier->str() + ", not rewritten again");
        return outcome;
      }
    }
    StripResult stripped = strip_markup(read.content);
    if (stripped.status != StripStatus::kOk) return fail(describe(stripped.status));
    if (!rewrite) {
      read = io::ReadResult();  // unlock, and free the content, before the text waits its turn
      outcome.text.emplace(std::move(stripped.text));
      return outcome;
    }
    // The file is the run's before a byte may change, so that no later
    // name strips it again whatever becomes of the rewrite, torn or not,
    // and recording that needs no allocation after the rewrite. Withdrawn
    // when the rewrite left it as it was, for a later name to try again.
    rewritten.add(read.identity, task.shown);
    const io::Status result = io::rewrite_file(read.file, read.content, stripped.text);
    if (!result.ok()) {
      if (!changed_by_rewrite(result.failure)) rewritten.withdraw(read.identity);
      tell(describe(Step::kRewrite, result, journal_of(task, {})));
      outcome.ok = false;
    }
    return outcome;
  } catch (const std::bad_alloc&) {
    // As far as it got: no text for standard output.
    outcome.messages.push_back(file_message(task.shown, "out of memory"));
    outcome.text.reset();
    outcome.ok = false;
    return outcome;
  }
}

// Tells a file's outcome: its messages, then its text and CR LF.
bool finish_file(const FileTask& task, const FileOutcome& outcome) {
  for (const std::string& message : outcome.messages) say(message);
  if (!outcome.text) return outcome.ok;
  return emit_text(task.shown, *outcome.text) && outcome.ok;
}

// Tells the outcomes of files that have nothing to tell but their texts,
// their turns one after the other: the texts written together, as one
// after the other would be. From a text whose write fails on, each is told
// alone, as finish_file would, so that the messages and what reaches the
// output are those of one file at a time. `finished` counts each file told.
bool finish_texts(std::span<const FileTurn> turns, const std::function<void(bool)>& finished) {
  std::vector<const Text*> texts;
  texts.reserve(turns.size());
  for (const FileTurn& turn : turns) {
    assert(turn.outcome->messages.empty() && turn.outcome->text && turn.outcome->ok);
    texts.push_back(&*turn.outcome->text);
  }
  const io::TextsWritten written = io::write_stdout_texts(texts);
  for (size_t at = 0; at < written.texts; ++at) finished(true);
  if (written.texts == turns.size()) return true;
  finished(told_write(turns[written.texts].task->shown, written.status));
  for (const FileTurn& turn : turns.subspan(written.texts + 1)) {
    finished(finish_file(*turn.task, *turn.outcome));
  }
  return false;
}

// "-": standard input's text and CR LF on standard output, like a file's;
// a failure gives an empty text, and exit status 1.
int print_standard_input(const io::StatusChannel& status) {
  const Text shown(kStandardInputName);
  status.write_status_line(std::string(kStatusPrefix) + shown.str());
  const io::ReadResult read = io::read_standard_input();
  if (!read.status.ok()) {
    report(shown, describe(Step::kRead, read.status, {}));
    (void)emit_text(shown, Text());
    return kExitFileFailed;
  }
  const StripResult stripped = strip_markup(read.content);
  if (stripped.status != StripStatus::kOk) {
    report(shown, describe(stripped.status));
    (void)emit_text(shown, Text());
    return kExitFileFailed;
  }
  return emit_text(shown, stripped.text) ? kExitOk : kExitFileFailed;
}

// How many files a run took, and how many of them failed.
struct FileCount {
  int files = 0;
  int failed = 0;
  void add(bool ok) noexcept {
    ++files;
    if (!ok) ++failed;
  }
};

// "N files, M failed" where the status lines go, after a run of more than
// one file: a terminal sees at a glance what the run did.
void show_count(const io::StatusChannel& status, const FileCount& count) {
  if (count.files < 2) return;
  status.write_status_line(std::to_string(count.files) + std::string(kFilesCounted) +
                           std::to_string(count.failed) + std::string(kFailedCounted));
}

// The search's own failure, if it had one: the system refused it, or its
// listing failed part way.
bool search_failed(const FileSearch& search, const Text& argument) {
  const io::Status& status = search.status();
  if (status.ok()) return false;
  report(argument, status.failure == io::Failure::kSystem
                       ? "search failed: " + reason(status.reason)
                       : describe(Step::kRead, status, {}));
  return true;
}

int run_checked(int argc, const char* const* argv) {
  io::prepare_process();
  const io::StatusChannel status = io::StatusChannel::choose();
  const std::optional<WideText> line = io::command_line();
  const WideText pattern = argument_units(line ? command_tail(*line) : command_tail(argc, argv));
  const Text argument = to_narrow(pattern.view());
  // A command line that arrives whole has met no shell that splits words.
  const Quoting quoting = line ? Quoting::kCommandLine : Quoting::kShell;
  switch (printed_switch(argument)) {
    case PrintedSwitch::kHelp:
      return print_lines(kUsageLines);
    case PrintedSwitch::kVersion:
      return print_lines(kVersionLines);
    case PrintedSwitch::kNone:
      break;
  }
  if (reads_standard_input(argument)) return print_standard_input(status);

  FileSearch search;
  const UsageReason usage = wants_usage(argument, pattern, search);
  if (usage == UsageReason::kNoMatch && search_failed(search, argument)) {
    give_hints(pattern, quoting);  // a shell's expansion may make a name too long
    return kExitFileFailed;
  }
  if (usage != UsageReason::kNone) {
    if (usage == UsageReason::kNoMatch) report_no_match(argument, pattern, quoting);
    if (usage == UsageReason::kEmptyArgument) say(kNoArgument);
    show_usage(status);
    return usage == UsageReason::kHelpSwitch ? kExitOk : kExitUsage;
  }

  const OutputMode mode = choose_output_mode(pattern);
  const bool prints = mode == OutputMode::StandardOutput;
  // A printer opens each file as the search found it and only reads it, so
  // it needs no look at an entry the listing calls a regular file.
  bool found = search.search_first(
      pattern, prints ? io::EntryLook::kKindFromListing : io::EntryLook::kKindAndIdentity);
  if (!found) {
    // What matched a moment ago is gone: the run has nothing to process.
    if (search_failed(search, argument)) return kExitFileFailed;
    report_no_match(argument, pattern, quoting);
    show_usage(status);
    return kExitUsage;
  }
  // Before any file is touched: a second rewrite run over the same
  // directory would strip again what the first has just stripped.
  if (mode == OutputMode::RewriteInPlace) {
    const io::Status taken = io::take_directory_for_rewrite(search.found());
    if (!taken.ok()) {
      say(render_for_display(argument.view()) + (taken.failure == io::Failure::kInUse
                                                     ? std::string(kDirectoryInUse)
                                                     : ": " + describe(Step::kRead, taken, {})));
      return kExitFileFailed;
    }
  }
  RewrittenFiles rewritten;
  FileCount count;
  bool first = true;
  const auto next = [&]() -> std::optional<FileTask> {
    if (!first && !search.search_next()) return std::nullopt;
    first = false;
    return task_of(search);
  };
  const auto counted = [&](bool ok) { count.add(ok); };
  FileSteps steps{
      .start = [&](const FileTask& task) { start_file(task, status); },
      .process = [&](const FileTask& task) { return process_file(task, mode, rewritten); },
      .finish =
          [&](const FileTask& task, const FileOutcome& outcome) {
            const bool ok = finish_file(task, outcome);
            count.add(ok);
            return ok;
          },
      .finish_texts = {},
      .reads_only = prints,
  };
  // Status lines come between the texts wherever they are drawn.
  if (!status.has_terminal()) {
    steps.finish_texts = [&](std::span<const FileTurn> turns) {
      return finish_texts(turns, counted);
    };
  }
  const bool all_ok = run_in_order(next, io::usable_processors(), steps);
  const bool search_ok = !search_failed(search, argument);
  show_count(status, count);
  return all_ok && search_ok ? kExitOk : kExitFileFailed;
}

}  // namespace

UsageReason wants_usage(const Text& argument, const WideText& pattern, FileSearch& search) {
  const bool matches = search.search_first(pattern);
  return usage_reason(argument, matches);
}

int run_guarded(const std::function<int()>& body) noexcept {
  try {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      (void)io::write_stderr("brindlex: out of memory\n");
    } catch (const std::exception& e) {
      say(render_for_display(e.what()));
    }
  } catch (...) {
    // Not even the message could be made: the status still tells.
  }
  return kExitFileFailed;
}

int run(int argc, const char* const* argv) {
  return run_guarded([&] { return run_checked(argc, argv); });
}

}  // namespace brindlex::app
