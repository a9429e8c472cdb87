/*
 * Reads a release manifest and decides, against the running version, whether it offers an update
 * for this build's platform. evaluate_manifest_text parses the bytes as JSON and passes them to
 * evaluate_manifest, which checks the whole object, parses both versions with SemVer::parse and
 * orders them with compare before taking this platform's url and signature. archive_file_name
 * turns an offer's url into a file name, and archive_signed_for requires a verified trusted
 * comment to state that name, the version and kPlatform.
 */
#include "shell/update/manifest.h"

#include <charconv>

#include "shell/update/minisign.h"

namespace quillon::update {
namespace {

bool IsDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool IsIdentifier(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

// Accepts only canonical decimal: "0" passes but "07" does not, and a value past 2^64-1 such as
// "99999999999999999999" makes from_chars report out of range, so none is returned.
std::optional<std::uint64_t> Number(std::string_view s) {
  if (!IsDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always yields at least one piece and keeps empty ones: "a..b" gives "a", "", "b" and "" gives
// one empty piece, which IsIdentifier then refuses.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

const json::Value* Member(const json::Value& v, std::string_view key) { return v.FindExact(key); }

bool OptionalText(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m == nullptr || m->IsNull() || m->IsString();
}

// {"url", "signature"} of one platform, both texts.
std::optional<UpdateObject> Entry(const json::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  const json::Value* url = Member(v, "url");
  const json::Value* sig = Member(v, "signature");
  if (url == nullptr || sig == nullptr || !url->IsString() || !sig->IsString() || url->Str().empty())
    return std::nullopt;
  // The url must be non-empty, but the signature only has to be a string; version stays empty for
  // evaluate_manifest to fill.
  return UpdateObject{{}, url->Str(), sig->Str()};
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  // Build metadata after the first "+" must be dot-separated non-empty identifiers and is then
  // discarded, so "1.0.0+a" and "1.0.0+b" parse equal.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : Split(text.substr(plus + 1), '.'))
      if (!IsIdentifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  // The first "-" left starts the pre-release, since a valid core holds only digits and dots;
  // later dashes stay inside identifiers, so "1.2.3-alpha-1.0a" gives "alpha-1" and "0a".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : Split(text.substr(dash + 1), '.')) {
      // A numeric identifier must have no leading zero ("01" fails), which lets compare order
      // numeric identifiers by their length.
      if (!IsIdentifier(id) || (IsDigits(id) && !Number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = Split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = Number(core[0]), b = Number(core[1]), c = Number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal cores, a version without a pre-release ranks above one with it ("1.0.0-rc.1" <
  // "1.0.0"), and two without are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = IsDigits(x), yn = IsDigits(y);
    int c = 0;
    if (xn && yn) {
      c = cmp(x.size(), y.size());  // no leading zeros: the longer number is the larger
      if (c == 0) c = cmp(x.compare(y), 0);
    } else if (xn != yn) {
      c = xn ? -1 : 1;
    } else {
      c = cmp(x.compare(y), 0);
    }
    if (c != 0) return c;
  }
  // When all shared identifiers are equal the longer list ranks higher, so "alpha" < "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

// The whole manifest is validated before the versions are compared, so a malformed manifest is
// ManifestInvalid even when it offers nothing newer.
Evaluation evaluate_manifest(const json::Value& manifest, std::string_view running_version) {
  if (!manifest.IsObject()) return ManifestInvalid{"the manifest is not an object"};
  const json::Value* version = Member(manifest, "version");
  if (version == nullptr || !version->IsString()) return ManifestInvalid{"no version"};
  auto offered = SemVer::parse(version->Str());
  if (!offered) return ManifestInvalid{"the version is not a semantic version"};
  auto running = SemVer::parse(running_version);
  if (!running) return ManifestInvalid{"the running version is not a semantic version"};
  if (!OptionalText(manifest, "notes") || !OptionalText(manifest, "pub_date"))
    return ManifestInvalid{"notes or pub_date is not a text"};

  // Every entry must be well formed, this platform's or not: a manifest is read whole.
  std::optional<UpdateObject> mine;
  // With "platforms", every member must be a valid entry and only the member keyed kPlatform is
  // kept; without it, url and signature sit on the manifest itself.
  if (const json::Value* platforms = Member(manifest, "platforms")) {
    if (!platforms->IsObject()) return ManifestInvalid{"platforms is not an object"};
    const std::string_view key = kPlatform;
    for (const auto& m : platforms->Members()) {
      auto entry = Entry(m.value);
      if (!entry) return ManifestInvalid{"a platform lacks its url or signature"};
      if (m.key == key) mine = std::move(entry);
    }
  } else {
    mine = Entry(manifest);
    if (!mine) return ManifestInvalid{"no url or signature"};
  }

  // Newness is settled before this platform's entry is required, so a manifest that is not newer
  // and lacks that entry gives NoNewer, not ManifestInvalid.
  if (compare(*offered, *running) <= 0) return NoNewer{};
  if (!mine) return ManifestInvalid{"no entry for this platform"};
  mine->version = version->Str();
  return *std::move(mine);
}

std::optional<std::string> archive_file_name(std::string_view url) {
  // The query and fragment are cut first, so ".../a.tar?sig=1#x" leaves ".../a.tar"; a url with no
  // "/" at all gives none.
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view segment = url.substr(slash + 1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string name;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      name.push_back(segment[i]);
      continue;
    }
    // An escape needs two hex digits: for "%2" at the end hi is -1, and for "%2." the "." makes lo
    // -1; either refuses the whole name.
    const int hi = i + 2 < segment.size() ? hex(segment[i + 1]) : -1;
    const int lo = hi >= 0 ? hex(segment[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    name.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // These checks run on the decoded text, and decoding is a single pass, so "%2F" is refused while
  // "%252F" yields the literal "%2F".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

bool archive_signed_for(std::string_view trusted_comment, std::string_view version,
                        std::string_view file_name) {
  auto is = [&](std::string_view field, std::string_view want) {
    auto value = minisign::field_value(trusted_comment, field);
    return value && *value == want;
  };
  // Each field goes through field_value, which refuses a name stated twice, so two "platform:"
  // fields fail even when one of them matches.
  return is("version", version) && is("platform", kPlatform) && is("file", file_name);
}

Evaluation evaluate_manifest_text(std::string_view bytes, std::string_view running_version) {
  auto v = json::Parse(bytes);
  if (!v) return ManifestInvalid{"the manifest is not JSON"};
  return evaluate_manifest(*v, running_version);
}

}  // namespace quillon::update
