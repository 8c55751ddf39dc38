// SPDX-License-Identifier: MIT
// The naive model of the engine as a program, so that whole-program runs can
// be checked: model_strip FILE writes the model's text of FILE followed by
// CR LF, exactly what `brindlex FILE` writes on standard output. The model is
// slow on purpose (quadratic in places); real pages of many megabytes take
// seconds, adversarial inputs should be cut to a few hundred kilobytes.
//
// Exit status 0, or 1 with a message.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/strip/naive_model.h"

namespace {

constexpr int kExitFailure = 1;
constexpr char kLineEnd[] = "\r\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: model_strip FILE\n", stderr);
    return kExitFailure;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "model_strip: cannot read %s\n", argv[1]);
    return kExitFailure;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const brindlex::Text text = brindlex::model::strip_markup(brindlex::Text(bytes));
    const std::string_view view = text.view();
    if (std::fwrite(view.data(), 1, view.size(), stdout) != view.size() ||
        std::fputs(kLineEnd, stdout) == EOF || std::fflush(stdout) != 0) {
      std::fputs("model_strip: cannot write standard output\n", stderr);
      return kExitFailure;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "model_strip: %s\n", e.what());
    return kExitFailure;
  }
  return 0;
}
