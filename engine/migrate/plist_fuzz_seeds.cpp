// Seeds of migrate_plist_fuzz: LaunchAgent property lists as the earlier product wrote them, with
// comments, entities, CDATA and empty elements, and each cut short.
#include <string>

#include "tests/fixtures/fuzz_seeds.h"

int main(int argc, char** argv) {
  return quillon::fixtures::SeedsMain(argc, argv, [](quillon::fixtures::SeedWriter& w) {
    // Five documents: a full LaunchAgent list, a key spelled with a character reference after a
    // comment, a CDATA value, an empty string element, and a list whose only key is not
    // WorkingDirectory.
    const std::string docs[] = {
        R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>com.brindle.agent</string>
  <key>ProgramArguments</key>
  <array><string>/usr/bin/python3</string><string>-m</string><string>brindle</string></array>
  <key>WorkingDirectory</key>
  <string>/Users/u/brindle</string>
  <key>RunAtLoad</key>
  <true/>
</dict>
</plist>
)",
        R"(<plist><dict><!-- moved --><key>Working&#x44;irectory</key><string>/Users/u/a &amp; b &lt;c&gt;</string></dict></plist>)",
        R"(<plist><dict><key>WorkingDirectory</key><string><![CDATA[/Users/u/x]]></string></dict></plist>)",
        R"(<plist><dict><key>WorkingDirectory</key><string/><key>Other</key></dict></plist>)",
        R"(<plist><dict><key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict></dict></plist>)",
    };
    for (const std::string& d : docs) {
      w.Add(d);
      // Each seed is also added cut to two thirds of its length, using integer division: 300 bytes
      // give 200. The reader then starts from documents that stop partway.
      w.Add(d.substr(0, d.size() * 2 / 3));
    }
  });
}
