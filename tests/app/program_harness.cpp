// SPDX-License-Identifier: MIT
#include "program_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace brindlex::testing_support {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);
constexpr std::string_view kStatusPrefix = "Processing: ";

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The child's end of one stream and, for pipes, the parent's reading end.
struct Channel {
  int child = -1;
  int parent = -1;
  std::string file;  // for Stream::kFile
};

Channel make_channel(Stream kind, int terminal_slave, const std::string& file) {
  Channel c;
  int fds[2];
  switch (kind) {
    case Stream::kPipe:
      check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
      c.parent = fds[0];
      c.child = fds[1];
      break;
    case Stream::kClosedPipe:
      check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
      ::close(fds[0]);
      c.child = fds[1];
      break;
    case Stream::kTerminal:
      c.child = ::dup(terminal_slave);
      break;
    case Stream::kFile:
      c.file = file;
      c.child = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      check(c.child >= 0, "open output file");
      break;
    case Stream::kNotOpen:
      break;
    case Stream::kDevFull:
      c.child = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      check(c.child >= 0, "open /dev/full");
      break;
    case Stream::kDevNull:
      c.child = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      check(c.child >= 0, "open /dev/null");
      break;
  }
  return c;
}

// The child's standard input and, for a pipe, the parent's writing end, which
// never blocks: the parent feeds it between reads of the child's output.
Channel make_input(const Launch& l, int terminal_slave) {
  Channel c;
  int fds[2];
  switch (l.in) {
    case Stream::kPipe:
      check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
      c.child = fds[0];
      c.parent = fds[1];
      check(::fcntl(c.parent, F_SETFL, O_NONBLOCK) == 0, "fcntl");
      break;
    case Stream::kTerminal:
      c.child = ::dup(terminal_slave);
      break;
    case Stream::kFile:
      c.child = ::open(l.input_file.c_str(), O_RDONLY | O_CLOEXEC);
      check(c.child >= 0, "open input file");
      break;
    case Stream::kNotOpen:
      break;
    default:
      c.child = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      check(c.child >= 0, "open /dev/null");
      break;
  }
  return c;
}

}  // namespace

Outcome launch(const Launch& l) {
  Outcome outcome;
  const TempDir scratch;  // holds output files, outside the program's directory

  int master = -1;
  int slave = -1;
  const bool wants_terminal =
      l.out == Stream::kTerminal || l.err == Stream::kTerminal || l.in == Stream::kTerminal;
  if (wants_terminal) {
    check(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "openpty");
    termios mode{};
    check(::tcgetattr(slave, &mode) == 0, "tcgetattr");
    ::cfmakeraw(&mode);  // see the program's own bytes, "\n" not turned into "\r\n"
    // Typed input comes in lines, and Ctrl-D ends it, without an echo.
    if (l.in == Stream::kTerminal) mode.c_lflag |= ICANON;
    check(::tcsetattr(slave, TCSANOW, &mode) == 0, "tcsetattr");
  }
  Channel out = make_channel(l.out, slave, scratch / "stdout");
  Channel err = make_channel(l.err, slave, scratch / "stderr");
  Channel in = make_input(l, slave);

  std::vector<std::string> words = l.wrapper;
  words.push_back(BRINDLEX_PROGRAM);
  words.insert(words.end(), l.args.begin(), l.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    if (wants_terminal) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
    }
    ::dup2(in.child, STDIN_FILENO);
    ::dup2(out.child, STDOUT_FILENO);
    ::dup2(err.child, STDERR_FILENO);
    if (l.in == Stream::kNotOpen) ::close(STDIN_FILENO);
    if (l.out == Stream::kNotOpen) ::close(STDOUT_FILENO);
    if (l.err == Stream::kNotOpen) ::close(STDERR_FILENO);
    if (::chdir(l.cwd.c_str()) != 0) ::_exit(126);
    const rlimit fsize{l.file_size_limit, l.file_size_limit};
    const rlimit as{l.address_space_limit, l.address_space_limit};
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0 || ::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(125);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    for (const int ignored : l.ignored_signals) ::signal(ignored, SIG_IGN);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }

  for (const int fd : {in.child, out.child, err.child, slave}) {
    if (fd >= 0) ::close(fd);
  }
  if (l.in == Stream::kTerminal) {
    // Held in the terminal's line buffer until the program reads it.
    size_t typed = 0;
    while (typed < l.input.size()) {
      const ssize_t n = ::write(master, l.input.data() + typed, l.input.size() - typed);
      check(n > 0, "write to the terminal");
      typed += static_cast<size_t>(n);
    }
  }
  size_t fed = 0;  // bytes of `input` written to the pipe
  // A program that stops reading fails our next write instead of ending us.
  if (in.parent >= 0) ::signal(SIGPIPE, SIG_IGN);
  if (in.parent >= 0 && l.input.empty()) {
    ::close(in.parent);
    in.parent = -1;
  }
  struct Source {
    int fd;
    std::string* sink;
  };
  std::vector<Source> sources;
  if (out.parent >= 0) sources.push_back({out.parent, &outcome.out});
  if (err.parent >= 0) sources.push_back({err.parent, &outcome.err});
  if (master >= 0) sources.push_back({master, &outcome.terminal});

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!sources.empty() || in.parent >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    std::vector<pollfd> polled;
    for (const Source& s : sources) polled.push_back({s.fd, POLLIN, 0});
    if (in.parent >= 0) polled.push_back({in.parent, POLLOUT, 0});
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    check(ready >= 0, "poll");
    if (in.parent >= 0 && polled.back().revents != 0) {
      polled.pop_back();
      const ssize_t n = ::write(in.parent, l.input.data() + fed, l.input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      // All fed, or the program stopped reading: its end of the pipe is gone.
      if (fed == l.input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(in.parent);
        in.parent = -1;
      }
    } else if (in.parent >= 0) {
      polled.pop_back();
    }
    for (size_t i = polled.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(polled[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sources[i].sink->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {  // end of pipe, or EIO once the terminal is gone
        ::close(polled[i].fd);
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const Source& s : sources) ::close(s.fd);
  if (in.parent >= 0) ::close(in.parent);

  int wait_status = 0;
  check(::waitpid(pid, &wait_status, 0) == pid, "waitpid");
  if (WIFEXITED(wait_status) && !outcome.timed_out) outcome.exit_status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
  if (!out.file.empty()) outcome.out = read_file(out.file);
  if (!err.file.empty()) outcome.err = read_file(err.file);
  return outcome;
}

TempDir::TempDir() {
  char name[] = "/tmp/brindlex-test-XXXXXX";
  check(::mkdtemp(name) != nullptr, "mkdtemp");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TmpfsMount::TmpfsMount(std::string path, std::string_view size) : path_(std::move(path)) {
  const std::string options = "size=" + std::string(size);
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  if (mounted()) ::umount2(path_.c_str(), MNT_DETACH);
}

void write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open for writing");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0, "write");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open for reading");
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return bytes;
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  check(::sched_getaffinity(0, sizeof set, &set) == 0, "sched_getaffinity");
  return static_cast<unsigned>(CPU_COUNT(&set));
}

std::vector<std::string> on_one_processor(std::vector<std::string> wrapper) {
  cpu_set_t set;
  CPU_ZERO(&set);
  check(::sched_getaffinity(0, sizeof set, &set) == 0, "sched_getaffinity");
  int first = 0;
  while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &set)) ++first;
  wrapper.insert(wrapper.begin(), {"taskset", "-c", std::to_string(first)});
  return wrapper;
}

std::vector<std::string> status_names(const std::string& terminal) {
  std::vector<std::string> names;
  size_t at = 0;
  while ((at = terminal.find(kStatusPrefix, at)) != std::string::npos) {
    at += kStatusPrefix.size();
    const size_t end = terminal.find('\n', at);
    names.push_back(terminal.substr(at, end - at));
    at = end;
  }
  return names;
}

}  // namespace brindlex::testing_support
