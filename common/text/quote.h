#pragma once
#include <string>
#include <string_view>

namespace quillon::text {

// A double-quoted text with backslash escapes, the form user-facing messages quote names and
// file contents in: \a \b \f \n \r \t \v \\ \", \xNN for bytes that are not valid UTF-8 and for
// ASCII control characters, \uNNNN or \UNNNNNNNN for other characters that are not printable
// (printable: letters, marks, numbers, punctuation, symbols and the ASCII space).
std::string Quote(std::string_view s);

// Appends one character as Quote writes it between `quote` characters: `quote` and '\\' escaped
// with a backslash, printable characters as they are, the others as escapes.
void AppendQuotedRune(std::string& out, char32_t r, char quote);

}  // namespace quillon::text
