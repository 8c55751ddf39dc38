#include "text/text.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(TextTest, ReplaceAllTakesLeftmostNonOverlapping) {
  EXPECT_EQ(replace_all(Text("aaa"), Text("aa"), Text("b")).str(), "ba");
}

}  // namespace
}  // namespace brindlex
