/*
 * Runs Parse over a table of argument lists against three definitions, one of each kind, checking
 * either the error text or the stop index and the parsed values, and then checks that Given
 * records a switch even when its value is false.
 */
#include "common/flags/flags.h"

#include <gtest/gtest.h>

namespace quillon::flags {
namespace {

const std::vector<Def> kDefs = {{"in", Kind::Text}, {"n", Kind::Int}, {"x", Kind::Switch}};

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string error = {};  // empty: parses
    std::size_t stop = 0;    // where parsing stopped
    std::string in = {};
    std::int64_t n = 0;
    bool x = false;
  } cases[] = {
      {{"-in", "a", "--n", "3", "-x"}, "", 5, "a", 3, true},
      {{"--in=a=b", "-n=-2", "--x=false"}, "", 3, "a=b", -2, false},
      {{"--x", "pos", "--in", "a"}, "", 1, "", 0, true},
      {{"--", "--in", "a"}, "", 1},
      {{"-", "--in"}, "", 0},
      {{"--in"}, "option needs an argument: -in"},
      {{"--n", "1.5"}, "invalid value \"1.5\" for option -n"},
      {{"--x=maybe"}, "invalid value \"maybe\" for switch -x"},
      {{"--y"}, "option provided but not defined: -y"},
      {{"-h"}, "help requested"},
      {{"---in"}, "bad option syntax: ---in"},
  };
  // Each case gets fresh Values, so unset options read as empty, 0 and false. "--in" alone fails
  // because no argument follows it, and "-" stops at 0 because a lone dash is positional.
  for (const Case& c : cases) {
    Values v;
    auto stop = Parse(c.args, 0, kDefs, v);
    // An empty expected error means the case must parse; the first argument names the failing
    // case.
    ASSERT_EQ(stop ? "" : stop.error().Text(), c.error) << c.args[0];
    if (!stop) continue;
    EXPECT_EQ(*stop, c.stop) << c.args[0];
    EXPECT_EQ(v.text("in"), c.in);
    EXPECT_EQ(v.num("n"), c.n);
    EXPECT_EQ(v.on("x"), c.x);
  }
  Values v;
  ASSERT_TRUE(Parse(std::vector<std::string>{"--x=false"}, 0, kDefs, v));
  EXPECT_TRUE(v.Given.contains("x"));
  EXPECT_FALSE(v.Given.contains("in"));
}

}  // namespace
}  // namespace quillon::flags
