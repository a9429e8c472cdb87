#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillon::text {

// What the bits of the last group that no byte uses may hold: a second text for the same bytes
// ("QR==" beside "QQ==") is refused only where one text alone must stand for them.
enum class Base64Tail { Unchecked, Zero };

// Standard Base64 (the "+/" alphabet) with its padding: whole groups of four characters, "=" only
// as the last one or two of the last group, and nothing else around or inside it (no white space,
// no line breaks). None for an empty text or any other text.
std::optional<std::string> DecodeBase64(std::string_view text, Base64Tail tail);

}  // namespace quillon::text
