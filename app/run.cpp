// The run: usage decision, the loop over the search, the per-file flow, and
// the one place that decides what the user is told and the exit status.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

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
constexpr std::string_view kStatusPrefix = "Processing: ";
constexpr std::string_view kMessagePrefix = "brindlex: ";
constexpr std::string_view kNoMatch = "no file matches ";

constexpr int kExitOk = 0;
constexpr int kExitFileFailed = 1;
constexpr int kExitUsage = 2;

// Which step of a file's flow failed; it shapes the message.
enum class Step { kRead, kStrip, kStandardOutput, kRewrite };

// The system's reason, starting in lower case like the rest of a message
// ("No space left on device" becomes "no space left on device"; "I/O" stays).
std::string system_reason(int error) {
  std::string reason = std::strerror(error);
  if (reason.size() >= 2 && reason[0] >= 'A' && reason[0] <= 'Z' && reason[1] >= 'a' &&
      reason[1] <= 'z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

std::string describe(Step step, const io::Status& status) {
  using io::Failure;
  switch (status.failure) {
    case Failure::kNone:
      break;
    case Failure::kSystem:
      if (step == Step::kRewrite)
        return "not rewritten, left as it was: " + system_reason(status.error);
      if (step == Step::kStandardOutput) return "standard output: " + system_reason(status.error);
      return system_reason(status.error);
    case Failure::kInvalidName:
      return "name holds a wildcard";
    case Failure::kNotRegularFile:
      return "not a regular file";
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
    case Failure::kReadOnly:
      return "read-only, not rewritten";
    case Failure::kCloseFailed:
      return "rewritten, but closing it failed: " + system_reason(status.error);
    case Failure::kNotRestored:
      return "rewrite failed (" + system_reason(status.error) +
             ") and the original content could not be put back (" +
             system_reason(status.restore_error) + ")";
  }
  return "failed";
}

std::string describe(StripStatus status) {
  return status == StripStatus::kTooLong ? "text too long" : "out of memory";
}

// One line on standard error, "brindlex: NAME: REASON", the name made safe.
void report(const Text& path, std::string_view reason) {
  std::string line(kMessagePrefix);
  line += render_for_terminal(path.view());
  line += ": ";
  line += reason;
  line += '\n';
  (void)io::write_stderr(line);
}

void report_no_match(const Text& argument) {
  std::string line(kMessagePrefix);
  line += kNoMatch;
  line += render_for_terminal(argument.view());
  line += '\n';
  (void)io::write_stderr(line);
}

void show_usage(const io::StatusChannel& status) {
  for (const std::string_view line : kUsageLines) status.write_status_line(line);
}

// The text and its CR LF on standard output. A reader that has gone away
// (EPIPE) fails the file without a message: nobody is left to read it.
bool emit_text(const Text& path, const Text& text) {
  const io::Status written = io::write_stdout(text);
  if (written.ok()) return true;
  if (!(written.failure == io::Failure::kSystem && written.error == EPIPE)) {
    report(path, describe(Step::kStandardOutput, written));
  }
  return false;
}

// One file: status line, read, strip, then out or back in. Returns whether
// it all succeeded. A file that fails still gets its (empty) text and CR LF
// on standard output, so the stream keeps one text per file; it is never
// rewritten with anything but the text of its whole content.
bool process_file(const Text& name, const Text& path, const io::FileIdentity& found,
                  OutputMode mode, const io::StatusChannel& status) {
  std::string line(kStatusPrefix);
  line += render_for_terminal(name.view());
  status.write_status_line(line);

  io::ReadResult read = io::read_whole_file(path, &found);
  if (!read.status.ok()) {
    report(path, describe(Step::kRead, read.status));
    if (mode == OutputMode::StandardOutput) (void)emit_text(path, Text());
    return false;
  }
  const StripResult stripped = strip_markup(read.content);
  if (stripped.status != StripStatus::kOk) {
    report(path, describe(stripped.status));
    if (mode == OutputMode::StandardOutput) (void)emit_text(path, Text());
    return false;
  }
  if (mode == OutputMode::StandardOutput) {
    read.file = io::OpenFile();  // unlock before the text goes out
    return emit_text(path, stripped.text);
  }
  const io::Status rewritten = io::rewrite_file(read.file, read.content, stripped.text);
  if (!rewritten.ok()) report(path, describe(Step::kRewrite, rewritten));
  return rewritten.ok();
}

int run_checked(int argc, const char* const* argv) {
  io::prepare_process();
  const io::StatusChannel status = io::StatusChannel::choose();
  const std::optional<WideText> line = io::command_line();
  const Text argument = read_argument(line ? command_tail(*line) : command_tail(argc, argv));
  const WideText pattern = to_wide(argument);

  FileSearch search;
  const UsageReason usage = wants_usage(argument, search);
  if (usage != UsageReason::kNone) {
    if (usage == UsageReason::kNoMatch) report_no_match(argument);
    show_usage(status);
    return usage == UsageReason::kHelpSwitch ? kExitOk : kExitUsage;
  }

  const OutputMode mode = choose_output_mode(argument);
  bool all_ok = true;
  for (Text name = to_narrow(search.search_first(pattern)); !name.empty();
       name = to_narrow(search.search_next())) {
    try {
      all_ok = process_file(name, search.path_of(name), search.identity(), mode, status) && all_ok;
    } catch (const std::bad_alloc&) {
      report(name, "out of memory");
      all_ok = false;
    }
  }
  return all_ok ? kExitOk : kExitFileFailed;
}

}  // namespace

UsageReason wants_usage(const Text& argument, FileSearch& search) {
  const bool matches = !search.search_first(to_wide(argument)).empty();
  return usage_reason(argument, matches);
}

int run(int argc, const char* const* argv) {
  try {
    return run_checked(argc, argv);
  } catch (const std::bad_alloc&) {
    (void)io::write_stderr("brindlex: out of memory\n");
    return kExitFileFailed;
  }
}

}  // namespace brindlex::app
