/*
 * Checks Library against libm and against a soname that cannot be found. It also checks Binder
 * against a libm handle the test opens and closes itself, since Binder neither opens nor closes
 * one.
 */
#include "common/dl/dl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace quillon::dl {
namespace {

TEST(Library, OpensOnFirstUseAndNamesWhatIsMissing) {
  Library present("libm.so.6");
  ASSERT_TRUE(present.Open());
  const auto cosine = reinterpret_cast<double (*)(double)>(present.Symbol("cos"));
  ASSERT_NE(cosine, nullptr);
  // cos(0.0) is exactly 1.0, so an exact comparison proves the symbol was cast and called
  // correctly.
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(present.Symbol("quillon_no_such_function"), nullptr);

  Library absent("libquillon-absent.so.9");
  const Status st = absent.Open();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("cannot open libquillon-absent.so.9: "), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(absent.Symbol("cos"), nullptr);
  // call_once already ran, so this returns the stored error without another dlopen.
  EXPECT_FALSE(absent.Open());  // the same answer, without trying again
}

TEST(Binder, BindsATableAndNamesTheFirstMissingFunction) {
  void* handle = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  struct {
    double (*cos)(double) = nullptr;
    double (*missing)(double) = nullptr;
    double (*sin)(double) = nullptr;
  } table;

  Binder complete(handle, "test: libm");
  complete.Bind(table.cos, "cos");
  ASSERT_TRUE(complete.Check());
  EXPECT_EQ(table.cos(0.0), 1.0);

  Binder partial(handle, "test: libm");
  // The first name is missing, so it sets missing_, and the chained Bind for "sin" returns at
  // once. That leaves table.sin null although libm has sin.
  partial.Bind(table.missing, "quillon_no_such_function").Bind(table.sin, "sin");
  const Status st = partial.Check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "test: libm lacks quillon_no_such_function");
  EXPECT_EQ(partial.Missing(), "quillon_no_such_function");
  EXPECT_EQ(table.missing, nullptr);
  EXPECT_EQ(table.sin, nullptr);  // binding stops at the first missing name
  ::dlclose(handle);
}

}  // namespace
}  // namespace quillon::dl
