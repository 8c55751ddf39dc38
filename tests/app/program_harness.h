// SPDX-License-Identifier: MIT
// Runs the built program for real: in a directory of the test's choosing,
// with each standard stream a pipe, a pseudo-terminal, a file, a closed pipe
// or /dev/full, and with resource limits set in the child before exec.
#ifndef BRINDLEX_TESTS_APP_PROGRAM_HARNESS_H
#define BRINDLEX_TESTS_APP_PROGRAM_HARNESS_H

#include <sys/resource.h>

#include <string>
#include <string_view>
#include <vector>

namespace brindlex::testing_support {

enum class Stream { kPipe, kTerminal, kFile, kClosedPipe, kDevFull, kNotOpen, kDevNull };

struct Launch {
  std::vector<std::string> args;  // the words after the program's name
  std::string cwd;
  Stream out = Stream::kPipe;
  Stream err = Stream::kPipe;
  // Standard input: /dev/null; `input` through a pipe, or typed on the
  // pseudo-terminal (which reads lines: Ctrl-D ends the input); the file
  // `input_file` (any path, a directory too); or not open.
  Stream in = Stream::kDevNull;
  std::string input;
  std::string input_file;
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t address_space_limit = RLIM_INFINITY;
  std::vector<std::string> wrapper;  // a command put in front, e.g. strace
  std::vector<int> ignored_signals;  // started with these ignored, as under nohup
};

struct Outcome {
  int exit_status = -1;  // -1 when ended by a signal or timed out
  int signal = 0;        // the signal that ended it
  bool timed_out = false;
  std::string out;  // what arrived on a pipe or in a file
  std::string err;
  std::string terminal;  // every byte written to the pseudo-terminal (raw mode)
};

Outcome launch(const Launch& launch);

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A tmpfs of `size` (mount's "size=" option, such as "64k") mounted on the
// directory `path`, detached when destroyed. When the mount is refused (no
// privilege here), mounted() is false and error() tells why.
class TmpfsMount {
 public:
  TmpfsMount(std::string path, std::string_view size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);

// How many processors this process may run on (its affinity).
unsigned usable_processors();

// `wrapper` (a command put in front of the program, maybe none) run on one
// processor of this process's, with taskset: the run of one file after the
// other, the reference for a run on every processor.
std::vector<std::string> on_one_processor(std::vector<std::string> wrapper = {});

// The names after "Processing: " in the terminal's status lines, in order.
std::vector<std::string> status_names(const std::string& terminal);

}  // namespace brindlex::testing_support

#endif  // BRINDLEX_TESTS_APP_PROGRAM_HARNESS_H
