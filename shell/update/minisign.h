#pragma once
// minisign signatures, the one signature check of the shell: update archives and the speech-model
// catalog are both verified here, against the one public key of the application configuration.
//
// Keys and signatures travel as the Base64 text of a whole minisign file (the form the
// configuration and the release manifest carry):
//   public-key file: "untrusted comment: ...\n" + Base64("Ed" + key id (8) + Ed25519 key (32))
//   signature file:  "untrusted comment: ...\n" + Base64(algorithm (2) + key id (8) + signature (64))
//                    + "\ntrusted comment: <text>\n" + Base64(global signature (64))
// The algorithm "Ed" signs the data itself, "ED" its BLAKE2b-512 digest; the global signature
// covers the signature bytes followed by the trusted comment, so the comment cannot be swapped.
//
// Parsing is strict: lines end with "\n" (a "\r" before it is dropped), the last one may lack it,
// nothing follows; Base64 must be padded and of the exact length; the decoded file must be UTF-8.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace quillon::update::minisign {

struct ErrorTag {
  static constexpr std::string_view kTypeName = "minisign.Error";
  static constexpr std::string_view kPrefix = "minisign";
};
using Error = PackageError<ErrorTag>;

// The key text is not a minisign public key.
inline constexpr std::string_view KindKey = "key";
// The signature text is not a minisign signature.
inline constexpr std::string_view KindSignature = "signature";
// The signature was made with another key.
inline constexpr std::string_view KindKeyId = "key_id";
// The signature does not match the data.
inline constexpr std::string_view KindData = "data";
// The global signature does not match the trusted comment.
inline constexpr std::string_view KindTrustedComment = "trusted_comment";
// libcrypto could not be opened or failed.
inline constexpr std::string_view KindCrypto = "crypto";

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the data's BLAKE2b-512 digest was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; ASCII white space at both ends is ignored, anywhere else refused.
// The low bits left over in the last group are not checked.
std::optional<std::string> decode_base64(std::string_view text);

Result<PublicKey> parse_public_key(std::string_view key_text);
Result<Signature> parse_signature(std::string_view signature_text);

// Checks the key id, the signature over `data` and the global signature; gives back the trusted
// comment, which only now may be believed.
Result<std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);
Result<std::string> verify(std::string_view key_text, std::string_view data, std::string_view signature_text);

// The trusted comment is a list of "name:value" fields separated by TAB characters.
// True when one field is exactly `field` ("file:models.json").
bool has_field(std::string_view comment, std::string_view field);
// The value of the field named `name` ("version" gives "1.2.3" for "version:1.2.3"); none when no
// field or more than one field carries that name, so that a comment cannot state two answers.
std::optional<std::string_view> field_value(std::string_view comment, std::string_view name);

}  // namespace quillon::update::minisign
