#include "common/text/utf8.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <string>
#include <tuple>
#include <vector>

namespace quillon::text {
namespace {

// The strict decoder and utf8proc must agree on every sequence of up to three bytes and on every
// four-byte sequence a valid lead byte can start: which are valid, how long, which code point.
TEST(DecodeRune, AgreesWithUtf8procOnEverySequence) {
  int checked = 0;
  auto check = [&](const unsigned char* b, std::size_t n) {
    std::size_t size = 0;
    const char32_t ours = DecodeRune(b, n, size);
    utf8proc_int32_t cp = 0;
    const auto len = utf8proc_iterate(b, static_cast<utf8proc_ssize_t>(n), &cp);
    if (len <= 0) {
      ASSERT_EQ(ours, kBadRune) << std::hex << int(b[0]) << " " << int(b[1]);
      ASSERT_EQ(size, 1u);
    } else if (static_cast<std::size_t>(len) == n) {
      ASSERT_EQ(ours, static_cast<char32_t>(cp));
      ASSERT_EQ(size, n);
    }
    ++checked;
  };
  unsigned char b[4];
  for (int x = 0; x < 256; ++x) {
    b[0] = static_cast<unsigned char>(x);
    check(b, 1);
    for (int y = 0; y < 256; ++y) {
      b[1] = static_cast<unsigned char>(y);
      check(b, 2);
      for (int z = 0; z < 256 && x >= 0xE0; ++z) {
        b[2] = static_cast<unsigned char>(z);
        check(b, 3);
        for (int w = 0x70; w < 0xD0 && x >= 0xF0; ++w) {
          b[3] = static_cast<unsigned char>(w);
          check(b, 4);
        }
      }
    }
  }
  EXPECT_GT(checked, 1'000'000);
}

TEST(TrimSpace, UnicodeWhiteSpaceOnBothEnds) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xc2\xa0v1\xe3\x80\x80", "v1"},  // no-break and ideographic spaces
      {"\xe2\x80\x8b"
       "1\xe2\x80\x8b",
       "\xe2\x80\x8b"
       "1\xe2\x80\x8b"},  // zero-width space is not white space
      {" a b ", "a b"},
      {"\xc3\xa9 ", "\xc3\xa9"},
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\xa9", "x"},  // next line, line and paragraph separators
      {" \xff ", "\xff"},                          // an invalid byte is kept, not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_EQ(TrimRightSpace("\xc2\xa0"
                           "a b\xe3\x80\x80 "),
            "\xc2\xa0"
            "a b");
  EXPECT_EQ(TrimRightSpace(" \xff\t"), " \xff");
  EXPECT_EQ(CollapseSpace("\u2003 a\t\n b\xc2\xa0\xc2\xa0"
                          "c\xff \r"),
            "a b c\xff");
  EXPECT_EQ(CollapseSpace(" \t "), "");
  EXPECT_TRUE(IsBlank("\xe2\x80\x83\t"));
  EXPECT_FALSE(IsBlank(" \xa0"));  // a lone continuation byte is not a no-break space
}

// White_Space as Unicode lists it: nothing more, nothing less.
TEST(IsSpace, IsTheWhiteSpaceProperty) {
  const char32_t listed[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::u32string want(std::begin(listed), std::end(listed));
  std::u32string got;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (IsSpace(r)) got.push_back(r);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(IsSpace(kBadRune));
}

TEST(Classes, LettersDigitsPunctuationPrintable) {
  EXPECT_TRUE(IsLetter(U'é'));
  EXPECT_TRUE(IsLetter(U'ж'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_TRUE(IsDigit(U'٣'));  // Arabic-Indic three
  EXPECT_FALSE(IsDigit(U'½'));
  EXPECT_TRUE(IsPunctOrSymbol(U'€'));
  EXPECT_TRUE(IsPunctOrSymbol(U'«'));
  EXPECT_FALSE(IsPunctOrSymbol(U' '));
  EXPECT_TRUE(IsPrintable(U' '));
  EXPECT_TRUE(IsPrintable(0x0301));  // combining acute accent
  EXPECT_FALSE(IsPrintable(0xA0));
  EXPECT_FALSE(IsPrintable(0x200B));
  EXPECT_FALSE(IsLetter(kBadRune) || IsDigit(kBadRune) || IsPunctOrSymbol(kBadRune) || IsPrintable(kBadRune));
}

TEST(ToLower, EachCharacterOnItsOwn) {
  EXPECT_EQ(ToLower("Straße ÉCOLE"), "straße école");
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
  EXPECT_EQ(ToLower(U'Σ'), U'σ');
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  // The Kelvin sign and the dotted capital I have ASCII lower cases, which a name must not gain.
  EXPECT_EQ(AsciiLower("HTTPS://GitHub.COM/@[`{\xe2\x84\xaa\xc4\xb0\xc3\x89\xff"),
            "https://github.com/@[`{\xe2\x84\xaa\xc4\xb0\xc3\x89\xff");
}

TEST(RepairUTF8, EachBadByteBecomesOneReplacement) {
  EXPECT_TRUE(ValidUTF8("a\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  EXPECT_FALSE(ValidUTF8("\xC3"));
  EXPECT_EQ(RepairUTF8("a\xC3\xA9\xFF\xE2\x82z"), "a\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(RepairUTF8("ok"), "ok");
}

TEST(CutUTF8, CutsOnCharacterBoundaries) {
  struct Case {
    std::string in;
    std::size_t want_bytes;
  };
  const Case cases[] = {
      {std::string(121, 'a'), 120},
      {[] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "é";
         return s;
       }(),
       120},
      {[] {
         std::string s;
         for (int i = 0; i < 41; ++i) s += "€";
         return s;
       }(),
       120},
  };
  for (const auto& c : cases) {
    const std::string out = CutUTF8(c.in, 120);
    EXPECT_EQ(out.size(), c.want_bytes);
    EXPECT_EQ(c.in.substr(0, out.size()), out);
  }
  // A malformed byte counts as one U+FFFD once the text has to be cut.
  EXPECT_EQ(CutUTF8(std::string(119, 'a') + "\xff" + "b", 120), std::string(119, 'a'));
  EXPECT_EQ(CutUTF8("a\xff", 120), "a\xff");
}

TEST(EqualFold, MatchesGoNameFolding) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"abc", "ABC", true},
      {"a_b-1", "A_B-1", true},
      {"k", "\xE2\x84\xAA", true},  // KELVIN SIGN
      {"s", "\xC5\xBF", true},      // LONG S
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},
      {"\xCF\x82", "\xCE\xA3", true},  // final sigma and capital sigma
      {"\xC3\x9F", "SS", false},
      {"a", "ab", false},
      {"", "", true},
      {"a@", "A`", false},
      {"\xFF", "\xEF\xBF\xBD", true},  // invalid bytes fold to U+FFFD
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(EqualFold(a, b), want) << a << " / " << b;
    EXPECT_EQ(EqualFold(b, a), want) << b << " / " << a;
  }
}

}  // namespace
}  // namespace quillon::text
