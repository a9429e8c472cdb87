#include "common/dl/dl.h"

#include <gtest/gtest.h>

namespace quillon::dl {
namespace {

TEST(Library, OpensOnFirstUseAndNamesWhatIsMissing) {
  Library present("libm.so.6");
  ASSERT_TRUE(present.Open());
  const auto cosine = reinterpret_cast<double (*)(double)>(present.Symbol("cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(present.Symbol("quillon_no_such_function"), nullptr);

  Library absent("libquillon-absent.so.9");
  const Status st = absent.Open();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("cannot open libquillon-absent.so.9: "), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(absent.Symbol("cos"), nullptr);
  EXPECT_FALSE(absent.Open());  // the same answer, without trying again
}

}  // namespace
}  // namespace quillon::dl
