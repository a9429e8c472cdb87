/*
 * Checks PlistProject against a table of bodies. Each body is wrapped in a shared XML header that
 * opens plist and dict, and in closing tags. Three whole documents are checked after the table.
 * The cases cover decoded entities and character references, with unknown ones kept as written.
 * They also cover comments, CDATA, CRLF read as LF, nested tags dropped and prefixes ignored. The
 * result is empty when another key comes first, the key has spaces, or nothing closes the string.
 */
#include <gtest/gtest.h>

#include "engine/migrate/migrate.h"

namespace quillon::migrate {
namespace {

TEST(PlistProjectTest, Cases) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>";
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  } cases[] = {
      {"plain",
       "<key>Label</key><string>x</string><key>WorkingDirectory</key><string>/Users/a/brindle</string>",
       "/Users/a/brindle"},
      {"entities",
       "<key>WorkingDirectory</key><string>/A&amp;B/&eacute;&#233;&#xE9;/&nosuch;/a &amp b</string>",
       "/A&B/\xC3\xA9\xC3\xA9\xC3\xA9/&nosuch;/a &amp b"},
      {"comment, CDATA and line ends",
       "<key>Working<!-- x -->Directory</key>\r\n<string><![CDATA[/x<&>]]>\r\n</string>", "/x<&>\n"},
      {"another key disarms", "<key>WorkingDirectory</key><key>Program</key><string>/bin/x</string>", ""},
      {"white space is not trimmed", "<key> WorkingDirectory</key><string>/x</string>", ""},
      {"a string before the key", "<string>/early</string><key>WorkingDirectory</key><string>/late</string>",
       "/late"},
      {"nested elements are passed over", "<key>WorkingDirectory</key><string>/a<b>/skipped</b>/c</string>",
       "/a/c"},
      {"prefixed names", "<p:key>WorkingDirectory</p:key><p:string a='>'>/p</p:string>", "/p"},
      {"empty string element", "<key>WorkingDirectory</key><string/><string>/x</string>", ""},
      {"another end tag closes the element", "<key>WorkingDirectory</key><string>/unfinished", "/unfinished"},
      {"broken tag", "<key>WorkingDirectory</key><", ""},
      {"no key at all", "<string>/x</string>", ""},
  };
  // `<< c.what` names the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(PlistProject(head + c.body + "</dict></plist>\n"), c.want) << c.what;
  }
  // No end tag follows the text, so nothing closes the string and the result is empty. The
  // "/unfinished" case differs because </dict> comes after it.
  EXPECT_EQ(PlistProject(head + "<key>WorkingDirectory</key><string>/the document ends first"), "");
  EXPECT_EQ(PlistProject(""), "");
  // A comment that is never closed also gives an empty result.
  EXPECT_EQ(PlistProject("<!-- never closed"), "");
}

}  // namespace
}  // namespace quillon::migrate
