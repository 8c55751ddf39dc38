// SPDX-License-Identifier: MIT
// Process set-up, the status terminal and the two standard streams on POSIX.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "io/io.h"
#include "io/platform_posix.h"

namespace brindlex::io {
namespace {

constexpr char kLineEnd[] = {'\r', '\n'};
// The line end of the system's own text files and terminals.
constexpr char kSystemLineEnd = '\n';
// Status lines longer than this go out in two requests instead of one.
constexpr size_t kStatusBufferSize = 4096;
// The most buffers one writev takes (IOV_MAX), a text and its line end
// being two.
constexpr int kMostParts = IOV_MAX;
static_assert(kMostParts >= 2);

Status from_error(int error) noexcept {
  if (error == 0) return {};
  if (error == EPIPE) return {Failure::kReaderGone, {}, {}};
  return system_failure(error);
}

}  // namespace

void prepare_process() noexcept {
  // A standard stream the process was started without would otherwise be the
  // number the next open gets, and a file being processed would receive
  // document text or messages. An O_PATH descriptor fills the slot and, like
  // the missing stream, fails every write.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Inheritable like the standard stream whose number it holds.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      (void)::open("/dev/null", O_PATH);  // NOLINT(android-cloexec-open)
    }
  }
  // Without a reader or past the size limit, a write should fail and be
  // reported like any other failure, not end the run half way.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  use_large_buffers();
}

StatusChannel StatusChannel::choose() noexcept {
  if (::isatty(STDOUT_FILENO)) return StatusChannel(STDOUT_FILENO);
  if (::isatty(STDERR_FILENO)) return StatusChannel(STDERR_FILENO);
  return StatusChannel(kNoTerminal);
}

std::optional<WideText> command_line() { return std::nullopt; }

TerminalBytes terminal_bytes() noexcept { return TerminalBytes::kUtf8; }

// Names are bytes here, each unit the one byte it stands for (0 to 255), so
// ISO-8859-1 gives them back exact: to_narrow's "?" never applies.
Text NativeName::display() const { return to_narrow(units_); }

void StatusChannel::write_status_line(std::string_view text) const noexcept {
  if (!has_terminal()) return;
  const int fd = static_cast<int>(terminal_);
  // One request for text and line break, so that the line is not split by
  // output of another process on the same terminal.
  if (text.size() < kStatusBufferSize) {
    char line[kStatusBufferSize];
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    (void)write_all(fd, std::string_view(line, text.size() + 1));
    return;
  }
  if (write_all(fd, text) == 0) (void)write_all(fd, "\n");
}

namespace {

// The rest of `text` and its line end, `done` bytes of the two already
// written: one request for both, so that a run over many small files costs
// one call per file, not two; what a partial write leaves is asked for
// again, and a failed text still gets its line end tried.
Status write_text_on(std::string_view body, size_t done) noexcept {
  int text_error = 0;
  while (done < body.size()) {
    iovec parts[2] = {{const_cast<char*>(body.data() + done), body.size() - done},
                      {const_cast<char*>(kLineEnd), sizeof kLineEnd}};
    const ssize_t written = retrying([&] { return ::writev(STDOUT_FILENO, parts, 2); });
    if (written <= 0) {
      text_error = written < 0 ? errno : EIO;  // no progress: would loop forever
      break;
    }
    done += static_cast<size_t>(written);
  }
  const size_t end_done = text_error != 0 ? 0 : done - body.size();
  const int end_error =
      write_all(STDOUT_FILENO, std::string_view(kLineEnd + end_done, sizeof kLineEnd - end_done));
  return from_error(text_error != 0 ? text_error : end_error);
}

}  // namespace

Status write_stdout(const Text& text) noexcept { return write_text_on(text.view(), 0); }

// Each request takes as many texts and line ends as it can hold, from the
// first not yet written whole. One that fails or makes no progress hands
// the text it stopped in to write_text_on, which goes on as a write of that
// text alone would have from there, and so tells the failure, if it is one,
// as a run of one text at a time would.
TextsWritten write_stdout_texts(std::span<const Text* const> texts) noexcept {
  iovec parts[kMostParts];
  size_t first = 0;  // the first text not yet written whole
  size_t done = 0;   // bytes of it and its line end written
  while (first < texts.size()) {
    int count = 0;
    size_t skip = done;
    for (size_t at = first; at < texts.size() && count + 2 <= kMostParts; ++at) {
      const std::string_view body = texts[at]->view();
      const size_t from_body = std::min(skip, body.size());
      if (from_body < body.size()) {
        parts[count++] = {const_cast<char*>(body.data() + from_body), body.size() - from_body};
      }
      const size_t from_end = skip - from_body;
      assert(from_end < sizeof kLineEnd);
      parts[count++] = {const_cast<char*>(kLineEnd + from_end), sizeof kLineEnd - from_end};
      skip = 0;
    }
    const ssize_t written = retrying([&] { return ::writev(STDOUT_FILENO, parts, count); });
    if (written <= 0) {
      if (const Status status = write_text_on(texts[first]->view(), done); !status.ok()) {
        return {first, status};
      }
      ++first;
      done = 0;
      continue;
    }
    // Past the texts the request finished, into the one it stopped in.
    done += static_cast<size_t>(written);
    while (first < texts.size() && done >= texts[first]->view().size() + sizeof kLineEnd) {
      done -= texts[first]->view().size() + sizeof kLineEnd;
      ++first;
    }
  }
  return {texts.size(), {}};
}

Status write_stderr(std::string_view bytes) noexcept {
  return from_error(write_all(STDERR_FILENO, bytes));
}

Status write_stdout_lines(std::span<const std::string_view> lines) noexcept {
  try {
    std::string all;
    for (const std::string_view line : lines) {
      all += line;
      all += kSystemLineEnd;
    }
    return from_error(write_all(STDOUT_FILENO, all));
  } catch (const std::bad_alloc&) {
    return {Failure::kOutOfMemory, {}, {}};
  }
}

}  // namespace brindlex::io
