#pragma once
// Property lists, read as leniently as their many writers may have been: XML with comments, CDATA,
// a document type, the XML and HTML character entities and numeric ones; the binary form
// ("bplist00") for the top-level lookup. Any bytes give a text or nothing, never a crash.
#include <optional>
#include <string>
#include <string_view>

namespace quillon::plist {

// The string value of `key` in the document's top-level dictionary, in either form; none when the
// key is absent, its value is not a string, or the document cannot be read that far.
std::optional<std::string> TopLevelString(std::string_view doc, std::string_view key);

// XML only, at any depth: the first <string> after a <key> reading `key`; empty when there is none
// or the text cannot be read.
std::string StringAfterKey(std::string_view xml, std::string_view key);

}  // namespace quillon::plist
