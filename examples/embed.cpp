// The plain text of a piece of HTML, with the brindlex library.
#include <iostream>

#include <brindlex/strip.h>

int main() {
  const brindlex::Text html("<h1>Fish &amp; Chips</h1><p>Hot and <b>fresh</b>.</p>");
  const brindlex::StripResult plain = brindlex::strip_markup(html);
  if (plain.status != brindlex::StripStatus::kOk) return 1;  // only for want of memory
  // Every line end of the text is CR LF.
  std::cout << plain.text.view();
  return 0;
}
