#pragma once
#include <string>
#include <string_view>

namespace quillon::text {

// A double-quoted text with backslash escapes, the form user-facing messages quote names and
// file contents in: \a \b \f \n \r \t \v \\ \", \xNN for bytes that are not valid UTF-8 and for
// ASCII control characters, \uNNNN or \UNNNNNNNN for other characters that are not printable
// (printable: letters, marks, numbers, punctuation, symbols and the ASCII space).
std::string Quote(std::string_view s);

// `s` without the Unicode white space on both ends (the space characters of Unicode's White_Space
// property that Go's strings.TrimSpace removes). `s` must be valid UTF-8.
std::string_view TrimSpace(std::string_view s);

}  // namespace quillon::text
