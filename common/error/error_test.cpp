/*
 * Tests Is and As across wrapped chains, errno texts with Result and Status, PackageError texts
 * and per-tag lookup, and disk-full detection at any depth.
 */
#include "common/error/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillon {
namespace {

// A sentinel matched by identity, not by its text.
const Error kSentinel("pkg: sentinel");

struct Detail {
  int n;
  static constexpr std::string_view kTypeName = "pkg.Detail";
};

TEST(Error, WrapKeepsChainForIsAndAs) {
  Error base = Error::With(Detail{7}, "pkg: detail", kSentinel);
  // Wrap prefixes the text of what it wraps, giving "outer: middle: pkg: detail". The base's own
  // text does not include kSentinel's text, because With with a cause does not append it.
  Error outer = Error::Wrap("outer", Error::Wrap("middle", base));
  EXPECT_EQ(outer.Text(), "outer: middle: pkg: detail");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_FALSE(Is(outer, Error("pkg: sentinel")));  // same text, other identity
  ASSERT_NE(As<Detail>(outer), nullptr);
  EXPECT_EQ(As<Detail>(outer)->n, 7);
  EXPECT_EQ(As<Errno>(outer), nullptr);
  // Wrap nodes are typed "wrap", while the base carries Detail's kTypeName.
  EXPECT_EQ(outer.TypeName(), "wrap");
  EXPECT_EQ(base.TypeName(), "pkg.Detail");
}

TEST(Error, ErrnoAndResult) {
  Result<int> r = Fail(Error::Wrap("write", Error::FromErrno(ENOSPC, "open x")));
  ASSERT_FALSE(r);
  ASSERT_NE(As<Errno>(r.error()), nullptr);
  EXPECT_EQ(As<Errno>(r.error())->code, ENOSPC);
  // rfind with position 0 is a prefix test; only the prefix is checked because the strerror text
  // after it can vary.
  EXPECT_EQ(r.error().Text().rfind("write: open x: ", 0), 0u);
  Status ok;
  EXPECT_TRUE(ok);
}

struct PkgTag {
  static constexpr std::string_view kTypeName = "pkg.Error";
  static constexpr std::string_view kPrefix = "pkg";
};
struct BareTag {
  static constexpr std::string_view kTypeName = "bare.Error";
  static constexpr std::string_view kPrefix = "";
};

TEST(PackageError, TextsAndLookupThroughTheChain) {
  using PkgError = PackageError<PkgTag>;
  using BareError = PackageError<BareTag>;
  EXPECT_EQ(PkgError("io").Text(), "pkg: io");
  EXPECT_EQ(PkgError("io", "read", "/a").Text(), "pkg: io: read (/a)");
  EXPECT_EQ(BareError("disk_full", "No space.").Text(), "disk_full: No space.");
  // AsError with a cause appends ": " and the cause text after the package text.
  Error e = PkgError("io", "open", "/a").AsError(Error::FromErrno(ENOENT, "open"));
  EXPECT_EQ(e.Text(), "pkg: io: open (/a): open: No such file or directory");
  EXPECT_EQ(e.TypeName(), "pkg.Error");
  Error outer = Error::Wrap("load", e);
  ASSERT_NE(As<PkgError>(outer), nullptr);
  EXPECT_EQ(As<PkgError>(outer)->Path, "/a");
  // Each tag makes a distinct PackageError type, so any_cast for BareError fails on a PkgError
  // detail.
  EXPECT_EQ(As<BareError>(outer), nullptr);  // each package finds its own detail only
  EXPECT_EQ(As<Errno>(outer)->code, ENOENT);
  Status st = Fail(BareError("x", "y"));
  EXPECT_EQ(*As<BareError>(st.error()), BareError("x", "y"));
}

TEST(Error, DiskFullAnywhereInTheChain) {
  const Error enospc = Error::Wrap("save", Error::FromErrno(ENOSPC, "write"));
  // A chain whose first system error is not the disk-full one.
  const Error deep = Error("outer", Error::With(Errno{EIO}, "io", Error::FromErrno(EDQUOT, "write")));
  EXPECT_TRUE(IsDiskFull(enospc));
  EXPECT_TRUE(IsDiskFull(deep));
  EXPECT_FALSE(IsDiskFull(Error::FromErrno(EIO, "write")));
  // Matching text alone does not count; only an Errno detail does.
  EXPECT_FALSE(IsDiskFull(Error("no space left on device")));
}

}  // namespace
}  // namespace quillon
