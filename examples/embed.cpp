// The plain text of a piece of HTML, with the brindlex library.
#include <iostream>
#include <string_view>

#include <brindlex/strip.h>

int main() {
  const std::string_view html = "<h1>Fish &amp; Chips</h1><p>Hot and <b>fresh</b>.</p>";
  const brindlex::StripResult plain = brindlex::strip_markup(html);
  if (plain.status != brindlex::StripStatus::kOk) {  // kTooLong or kOutOfMemory
    std::cerr << "embed: " << brindlex::to_string(plain.status) << '\n';
    return 1;
  }
  // Every line end of the text is CR LF.
  std::cout << plain.text.view();
  return 0;
}
