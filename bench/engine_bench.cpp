// SPDX-License-Identifier: MIT
// Throughput of strip_markup, in bytes of input per second, over sizes from
// 1 KiB to 64 MiB: real pages repeated to size, and inputs made to hurt a
// careless implementation (runs of the bytes and markers that the stages
// act on, markers left open, markers formed where a script cut joins text),
// listed in bench/adversarial_inputs.tsv, which compare.sh reads as well.
// Flat bytes per second across sizes shows the engine is linear on them.
//
// Nothing is timed before it is checked. For every input and size:
//   - the engine's result on the input's first min(size, 64 KiB) bytes (4 MiB
//     for real pages) must equal the naive model's, byte for byte (the model
//     is quadratic in places, so it is not run on the whole input);
//   - on the whole input, the fused strip_markup must equal the stage
//     functions applied one after the other (for real pages, on every
//     slice the benchmark takes in turn).
// A failed check stops that benchmark with an error, and the program then
// exits with status 1.
//
// Real pages come from ../shared/corpus/pages next to the repository when
// that directory exists, otherwise from the repository's own fixtures
// (tests/strip/golden/*.html and examples/page.html).
//
// Smoke run: engine_bench --benchmark_filter='/1024$'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brindlex/strip.h>

#include "io/io.h"
#include "strip/stage_list.h"
#include "tests/strip/forced_path.h"
#include "tests/strip/naive_model.h"

#ifndef BRINDLEX_SOURCE_DIR
#error "BRINDLEX_SOURCE_DIR must name the repository's root"
#endif

namespace brindlex {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
constexpr size_t kSmallestSize = kKiB;
constexpr size_t kLargestSize = 64 * kMiB;
constexpr size_t kSizeFactor = 4;
// Longest prefix of an input that the naive model is run on: the model is
// quick on real pages, slow on some adversarial inputs.
constexpr size_t kModelPrefix = 64 * kKiB;
constexpr size_t kModelPrefixRealPages = 4 * kMiB;

const fs::path kSourceDir = BRINDLEX_SOURCE_DIR;
const fs::path kCorpusPages = kSourceDir / ".." / "shared" / "corpus" / "pages";

bool g_check_failed = false;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The .html files of a directory, smallest first (so that small sizes are
// not all the head of one page), then by name.
std::vector<fs::path> html_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code error;
  if (!fs::is_directory(dir, error)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    if (entry.is_regular_file() && entry.path().extension() == ".html") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    const auto size_a = fs::file_size(a);
    const auto size_b = fs::file_size(b);
    return size_a != size_b ? size_a < size_b : a < b;
  });
  return files;
}

struct Pages {
  std::string bytes;   // every page, one after the other
  std::string source;  // where they came from, for the report
};

Pages load_pages() {
  Pages pages;
  std::vector<fs::path> files = html_files(kCorpusPages);
  if (!files.empty()) {
    pages.source = fs::weakly_canonical(kCorpusPages).string();
  } else {
    files = html_files(kSourceDir / "tests" / "strip" / "golden");
    files.push_back(kSourceDir / "examples" / "page.html");
    pages.source = "repository fixtures (tests/strip/golden, examples)";
  }
  for (const fs::path& file : files) pages.bytes += read_file(file);
  pages.source += " (" + std::to_string(files.size()) + " files, " +
                  std::to_string(pages.bytes.size()) + " bytes)";
  return pages;
}

const Pages& real_pages() {
  static const Pages pages = load_pages();
  return pages;
}

// `unit` over and over, cut to exactly `size` bytes.
std::string repeated(std::string_view unit, size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out.append(unit);
  out.resize(size);
  return out;
}

// `head` once, then `filler` over and over, `size` bytes in all.
std::string opened(std::string_view head, std::string_view filler, size_t size) {
  std::string out(head);
  out += repeated(filler, size > head.size() ? size - head.size() : 0);
  out.resize(size);
  return out;
}

// n copies of `left`, `middle` once, n copies of `right`: nested markers
// that each cut completes one by one from the inside out.
std::string nested(std::string_view left, std::string_view middle, std::string_view right,
                   size_t size) {
  const size_t n = size > middle.size() ? (size - middle.size()) / (left.size() + right.size()) : 0;
  std::string out = repeated(left, n * left.size());
  out += middle;
  out += repeated(right, n * right.size());
  out += repeated("x", size > out.size() ? size - out.size() : 0);
  out.resize(size);
  return out;
}

// `n` bytes of the real pages from `offset` on, going round to their start
// as often as needed.
std::string real_pages_from(size_t offset, size_t n) {
  const std::string_view pages = real_pages().bytes;
  std::string out;
  out.reserve(n);
  for (offset %= pages.size(); out.size() < n; offset = 0) {
    out.append(pages.substr(offset, n - out.size()));
  }
  return out;
}

using Generator = std::function<std::string(size_t size)>;
// The `size` bytes of an input that begin `offset` bytes into it.
using SliceGenerator = std::string (*)(size_t offset, size_t size);

struct Input {
  std::string name;
  Generator make;
  size_t model_prefix = kModelPrefix;
  // Set for inputs that do not repeat: the benchmark then takes a different
  // slice of them on each iteration, so that the processor's branch
  // predictor cannot learn one document by heart. Timed again and again,
  // the same 16 KiB of real pages runs nearly twice as fast as 16 KiB never
  // seen before, which is what a program meets.
  SliceGenerator slice = nullptr;
};

// How many bytes of distinct slices a varied input is timed on, at most:
// well past what a branch predictor can learn.
constexpr size_t kVariedBytes = 8 * kMiB;

// The list of adversarial inputs that compare.sh shares; its format is
// described at its top.
const fs::path kAdversarialList = kSourceDir / "bench" / "adversarial_inputs.tsv";

// A byte field of the list with its escapes (\s \r \n \t \\) resolved.
std::string unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    switch (field[++i]) {
      case 's': out += ' '; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default: out += field[i]; break;  // "\\" and any other escaped byte
    }
  }
  return out;
}

std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> fields;
  for (size_t from = 0;;) {
    const size_t tab = line.find('\t', from);
    fields.emplace_back(line.substr(from, tab == std::string_view::npos ? tab : tab - from));
    if (tab == std::string_view::npos) return fields;
    from = tab + 1;
  }
}

// Real pages, then every input of the list. A list that cannot be read or
// holds a line of unknown shape ends the program: the figures would not be
// the ones compare.sh and the tables name.
const std::vector<Input>& inputs() {
  static const std::vector<Input> list = [] {
    std::vector<Input> all;
    all.push_back({"real_pages", [](size_t n) { return real_pages_from(0, n); },
                   kModelPrefixRealPages, &real_pages_from});
    std::ifstream in(kAdversarialList);
    if (!in) {
      std::fprintf(stderr, "engine_bench: cannot read %s\n", kAdversarialList.c_str());
      std::exit(1);
    }
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f = split_tabs(line);
      for (size_t i = 2; i < f.size(); ++i) f[i] = unescape(f[i]);
      const std::string& shape = f.size() > 1 ? f[1] : line;
      Generator make;
      if (shape == "repeat" && f.size() == 3) {
        make = [unit = f[2]](size_t n) { return repeated(unit, n); };
      } else if (shape == "open" && f.size() == 4) {
        make = [head = f[2], filler = f[3]](size_t n) { return opened(head, filler, n); };
      } else if (shape == "nest" && f.size() == 5) {
        make = [left = f[2], middle = f[3], right = f[4]](size_t n) {
          return nested(left, middle, right, n);
        };
      } else {
        std::fprintf(stderr, "engine_bench: %s: a line of unknown shape: %s\n",
                     kAdversarialList.c_str(), line.c_str());
        std::exit(1);
      }
      all.push_back({f[0], std::move(make)});
    }
    return all;
  }();
  return list;
}

// One benchmark: an input on a vector path.
struct Case {
  const Input* input;
  VectorPath path;
};

// Whether the engine, on the path in force, agrees with the model on
// input's prefix of `size` bytes. Remembered per input, path and size: the
// model is slow.
bool agrees_with_model(const Input& input, size_t size, std::string& why) {
  static std::map<std::pair<std::string, size_t>, std::string> failures;
  static std::map<std::pair<std::string, size_t>, bool> known;
  const auto key = std::make_pair(
      input.name + "/" + stages::vector_path_name(stages::active_vector_path()), size);
  if (const auto found = known.find(key); found != known.end()) {
    why = failures[key];
    return found->second;
  }
  const Text prefix(input.make(size));
  const StripResult real = strip_markup(prefix);
  const Text expected = model::strip_markup(prefix);
  bool ok = real.status == StripStatus::kOk && equals(real.text, expected);
  if (!ok) {
    failures[key] = "differs from the naive model on the first " + std::to_string(size) +
                    " bytes (" + std::to_string(real.text.length()) + " bytes instead of " +
                    std::to_string(expected.length()) + ")";
  }
  known[key] = ok;
  why = failures[key];
  return ok;
}

void strip_benchmark(benchmark::State& state, const Case* on) {
  const ForcedPath forced(on->path);
  const Input* const input = on->input;
  const size_t size = static_cast<size_t>(state.range(0));
  std::string why;
  if (!agrees_with_model(*input, std::min(size, input->model_prefix), why)) {
    g_check_failed = true;
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<Text> documents;
  if (input->slice == nullptr) {
    documents.emplace_back(input->make(size));
  } else {
    const size_t count = std::max<size_t>(
        1, std::min(kVariedBytes, real_pages().bytes.size()) / std::max<size_t>(size, 1));
    for (size_t k = 0; k < count; ++k) documents.emplace_back(input->slice(k * size, size));
  }
  size_t out_bytes = 0;
  for (const Text& document : documents) {
    const StripResult fused = strip_markup(document);
    if (fused.status != StripStatus::kOk ||
        !equals(fused.text, stages::run_stages_one_by_one(document))) {
      g_check_failed = true;
      state.SkipWithError("strip_markup differs from its stages one by one on the whole input");
      return;
    }
    out_bytes += static_cast<size_t>(fused.text.length());
  }
  const double out_per_in = static_cast<double>(out_bytes) /
                            static_cast<double>(std::max<size_t>(size * documents.size(), 1));

  size_t next = 0;
  for (auto _ : state) {
    StripResult result = strip_markup(documents[next]);
    benchmark::DoNotOptimize(result.text.data());
    benchmark::ClobberMemory();
    next = next + 1 == documents.size() ? 0 : next + 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["out/in"] = out_per_in;
}

// strip/PATH/INPUT/SIZE for every available vector path, best path first.
void register_benchmarks() {
  static std::vector<Case> cases;
  const std::span<const VectorPath> paths = stages::available_vector_paths();
  cases.reserve(paths.size() * inputs().size());  // stable addresses
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
    for (const Input& input : inputs()) {
      cases.push_back({&input, *path});
      benchmark::internal::Benchmark* const b = benchmark::RegisterBenchmark(
          ("strip/" + std::string(stages::vector_path_name(*path)) + "/" + input.name).c_str(),
          strip_benchmark, &cases.back());
      for (size_t size = kSmallestSize; size <= kLargestSize; size *= kSizeFactor) {
        b->Arg(static_cast<int64_t>(size));
      }
      b->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace
}  // namespace brindlex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Large texts as the program has them: without this, every result of
  // 32 MiB or more is a fresh mapping of small pages, and the largest sizes
  // would time page faults instead of the engine.
  brindlex::io::use_large_buffers();
  brindlex::register_benchmarks();
  benchmark::AddCustomContext("real pages", brindlex::real_pages().source);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (brindlex::g_check_failed) {
    std::fputs("engine_bench: an output check failed; see the errors above\n", stderr);
    return 1;
  }
  return 0;
}
