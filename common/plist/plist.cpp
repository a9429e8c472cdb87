/*
 * Finds the string stored under a key in the top-level dictionary of a property list, either
 * binary, recognized by its bplist00 header, or XML. For XML, Scanner turns the text into start,
 * end and text tokens, skipping comments, processing instructions and declarations, decoding
 * entities and normalizing line ends, while CDATA passes through as is. XmlTopLevelString tracks
 * dict and array nesting and reads leaf elements with ElementText, which consumes tokens through
 * the element's end tag. The binary path reads the 32-byte trailer and follows object references
 * through the offset table, checking each offset against the table's start. StringAfterKey is a
 * looser scan that ignores nesting.
 */
#include "common/plist/plist.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quillon::plist {

namespace {

// EntityCode finds names by lower_bound using string_view's bytewise <, so kEntities must stay in
// that order, with uppercase letters sorting before lowercase; an entry out of order can be
// missed.
struct Entity {
  std::string_view name;
  std::uint32_t code;
};

// The HTML 4 character entities, sorted by name.
constexpr Entity kEntities[] = {
    {"AElig", 198},   {"Aacute", 193},  {"Acirc", 194},   {"Agrave", 192},  {"Alpha", 913},
    {"Aring", 197},   {"Atilde", 195},  {"Auml", 196},    {"Beta", 914},    {"Ccedil", 199},
    {"Chi", 935},     {"Dagger", 8225}, {"Delta", 916},   {"ETH", 208},     {"Eacute", 201},
    {"Ecirc", 202},   {"Egrave", 200},  {"Epsilon", 917}, {"Eta", 919},     {"Euml", 203},
    {"Gamma", 915},   {"Iacute", 205},  {"Icirc", 206},   {"Igrave", 204},  {"Iota", 921},
    {"Iuml", 207},    {"Kappa", 922},   {"Lambda", 923},  {"Mu", 924},      {"Ntilde", 209},
    {"Nu", 925},      {"OElig", 338},   {"Oacute", 211},  {"Ocirc", 212},   {"Ograve", 210},
    {"Omega", 937},   {"Omicron", 927}, {"Oslash", 216},  {"Otilde", 213},  {"Ouml", 214},
    {"Phi", 934},     {"Pi", 928},      {"Prime", 8243},  {"Psi", 936},     {"Rho", 929},
    {"Scaron", 352},  {"Sigma", 931},   {"THORN", 222},   {"Tau", 932},     {"Theta", 920},
    {"Uacute", 218},  {"Ucirc", 219},   {"Ugrave", 217},  {"Upsilon", 933}, {"Uuml", 220},
    {"Xi", 926},      {"Yacute", 221},  {"Yuml", 376},    {"Zeta", 918},    {"aacute", 225},
    {"acirc", 226},   {"acute", 180},   {"aelig", 230},   {"agrave", 224},  {"alefsym", 8501},
    {"alpha", 945},   {"amp", 38},      {"and", 8743},    {"ang", 8736},    {"aring", 229},
    {"asymp", 8776},  {"atilde", 227},  {"auml", 228},    {"bdquo", 8222},  {"beta", 946},
    {"brvbar", 166},  {"bull", 8226},   {"cap", 8745},    {"ccedil", 231},  {"cedil", 184},
    {"cent", 162},    {"chi", 967},     {"circ", 710},    {"clubs", 9827},  {"cong", 8773},
    {"copy", 169},    {"crarr", 8629},  {"cup", 8746},    {"curren", 164},  {"dArr", 8659},
    {"dagger", 8224}, {"darr", 8595},   {"deg", 176},     {"delta", 948},   {"diams", 9830},
    {"divide", 247},  {"eacute", 233},  {"ecirc", 234},   {"egrave", 232},  {"empty", 8709},
    {"emsp", 8195},   {"ensp", 8194},   {"epsilon", 949}, {"equiv", 8801},  {"eta", 951},
    {"eth", 240},     {"euml", 235},    {"euro", 8364},   {"exist", 8707},  {"fnof", 402},
    {"forall", 8704}, {"frac12", 189},  {"frac14", 188},  {"frac34", 190},  {"frasl", 8260},
    {"gamma", 947},   {"ge", 8805},     {"gt", 62},       {"hArr", 8660},   {"harr", 8596},
    {"hearts", 9829}, {"hellip", 8230}, {"iacute", 237},  {"icirc", 238},   {"iexcl", 161},
    {"igrave", 236},  {"image", 8465},  {"infin", 8734},  {"int", 8747},    {"iota", 953},
    {"iquest", 191},  {"isin", 8712},   {"iuml", 239},    {"kappa", 954},   {"lArr", 8656},
    {"lambda", 955},  {"lang", 9001},   {"laquo", 171},   {"larr", 8592},   {"lceil", 8968},
    {"ldquo", 8220},  {"le", 8804},     {"lfloor", 8970}, {"lowast", 8727}, {"loz", 9674},
    {"lrm", 8206},    {"lsaquo", 8249}, {"lsquo", 8216},  {"lt", 60},       {"macr", 175},
    {"mdash", 8212},  {"micro", 181},   {"middot", 183},  {"minus", 8722},  {"mu", 956},
    {"nabla", 8711},  {"nbsp", 160},    {"ndash", 8211},  {"ne", 8800},     {"ni", 8715},
    {"not", 172},     {"notin", 8713},  {"nsub", 8836},   {"ntilde", 241},  {"nu", 957},
    {"oacute", 243},  {"ocirc", 244},   {"oelig", 339},   {"ograve", 242},  {"oline", 8254},
    {"omega", 969},   {"omicron", 959}, {"oplus", 8853},  {"or", 8744},     {"ordf", 170},
    {"ordm", 186},    {"oslash", 248},  {"otilde", 245},  {"otimes", 8855}, {"ouml", 246},
    {"para", 182},    {"part", 8706},   {"permil", 8240}, {"perp", 8869},   {"phi", 966},
    {"pi", 960},      {"piv", 982},     {"plusmn", 177},  {"pound", 163},   {"prime", 8242},
    {"prod", 8719},   {"prop", 8733},   {"psi", 968},     {"quot", 34},     {"rArr", 8658},
    {"radic", 8730},  {"rang", 9002},   {"raquo", 187},   {"rarr", 8594},   {"rceil", 8969},
    {"rdquo", 8221},  {"real", 8476},   {"reg", 174},     {"rfloor", 8971}, {"rho", 961},
    {"rlm", 8207},    {"rsaquo", 8250}, {"rsquo", 8217},  {"sbquo", 8218},  {"scaron", 353},
    {"sdot", 8901},   {"sect", 167},    {"shy", 173},     {"sigma", 963},   {"sigmaf", 962},
    {"sim", 8764},    {"spades", 9824}, {"sub", 8834},    {"sube", 8838},   {"sum", 8721},
    {"sup", 8835},    {"sup1", 185},    {"sup2", 178},    {"sup3", 179},    {"supe", 8839},
    {"szlig", 223},   {"tau", 964},     {"there4", 8756}, {"theta", 952},   {"thetasym", 977},
    {"thinsp", 8201}, {"thorn", 254},   {"tilde", 732},   {"times", 215},   {"trade", 8482},
    {"uArr", 8657},   {"uacute", 250},  {"uarr", 8593},   {"ucirc", 251},   {"ugrave", 249},
    {"uml", 168},     {"upsih", 978},   {"upsilon", 965}, {"uuml", 252},    {"weierp", 8472},
    {"xi", 958},      {"yacute", 253},  {"yen", 165},     {"yuml", 255},    {"zeta", 950},
    {"zwj", 8205},    {"zwnj", 8204},
};

// Encodes a code point as one to four UTF-8 bytes; for example 233 becomes 0xC3 0xA9. Callers pass
// only values EntityCode returned, which are at most 0x10FFFF.
void AppendUTF8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The character an entity between "&" and ";" stands for.
std::optional<std::uint32_t> EntityCode(std::string_view name) {
  // For numeric references, "#65" and "#x41" both give 65; only a lowercase x selects hex, so
  // "#X41" fails on the X. At most eight digits keeps the sum within uint32_t (99999999 or
  // 0xFFFFFFFF) before the range check.
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t c = 0;
    for (char d : digits) {
      int v;
      if (d >= '0' && d <= '9') {
        v = d - '0';
      } else if (hex && d >= 'a' && d <= 'f') {
        v = d - 'a' + 10;
      } else if (hex && d >= 'A' && d <= 'F') {
        v = d - 'A' + 10;
      } else {
        return std::nullopt;
      }
      c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    }
    // Zero, values beyond Unicode and surrogate halves are rejected, so the reference stays
    // undecoded in the text.
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return c;
  }
  // The five XML entities are checked first; apos is the only one not in kEntities.
  for (const auto& [xml, code] : {std::pair{"amp", 38}, {"lt", 60}, {"gt", 62}, {"quot", 34}, {"apos", 39}}) {
    if (name == xml) return static_cast<std::uint32_t>(code);
  }
  const auto* end = std::end(kEntities);
  const auto* it = std::lower_bound(std::begin(kEntities), end, name,
                                    [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != end && it->name == name) return it->code;
  return std::nullopt;
}

// Character data: entities decoded where known, line ends made "\n".
std::string DecodeText(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Both CRLF and a lone CR become a single "\n".
    if (c == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      continue;
    }
    if (c == '&') {
      const std::size_t semi = raw.find(';', i + 1);
      // A reference is decoded only if its ";" lies within 32 bytes of the "&", so the name is at
      // most 31 characters; an unknown or overlong one is kept literally from the "&" on, e.g. "a
      // & b;" stays as it is.
      if (semi != std::string_view::npos && semi - i <= 32) {
        if (auto code = EntityCode(raw.substr(i + 1, semi - i - 1))) {
          AppendUTF8(out, *code);
          i = semi;
          continue;
        }
      }
    }
    out += c;
  }
  return out;
}

// Scanner walks s_ from i_ and hands out one token per Next call. Broken is returned without
// moving i_, so later calls return Broken again, and callers stop on it or on Done.
class Scanner {
 public:
  enum class Kind { Start, End, Text, Done, Broken };
  struct Token {
    Kind kind = Kind::Done;
    // name views s_, so it is valid only while the scanned text lives.
    std::string_view name;  // local name of an element
    std::string text;
    bool empty = false;  // <name/>
  };

  explicit Scanner(std::string_view s) : s_(s) {}
  static Token Only(Kind k) {
    Token t;
    t.kind = k;
    return t;
  }

  Token Next() {
    for (;;) {
      if (i_ >= s_.size()) return Only(Kind::Done);
      if (s_[i_] != '<') {
        // Text runs to the next "<" or the end and is entity-decoded; CDATA below is copied
        // without decoding or line-end normalization.
        const std::size_t lt = std::min(s_.find('<', i_), s_.size());
        Token t{Kind::Text, {}, DecodeText(s_.substr(i_, lt - i_))};
        i_ = lt;
        return t;
      }
      // Comments, processing instructions and declarations produce no token; the loop continues
      // with what follows them.
      const std::string_view rest = s_.substr(i_);
      if (rest.starts_with("<!--")) {
        if (!SkipPast("-->", 4)) return Only(Kind::Broken);
      } else if (rest.starts_with("<![CDATA[")) {
        // The search for "]]>" begins after the nine-byte "<![CDATA[" opener.
        const std::size_t end = s_.find("]]>", i_ + 9);
        if (end == std::string_view::npos) return Only(Kind::Broken);
        Token t{Kind::Text, {}, std::string(s_.substr(i_ + 9, end - i_ - 9))};
        i_ = end + 3;
        return t;
      } else if (rest.starts_with("<?")) {
        if (!SkipPast("?>", 2)) return Only(Kind::Broken);
      } else if (rest.starts_with("<!")) {
        if (!SkipDeclaration()) return Only(Kind::Broken);
      } else {
        return Tag();
      }
    }
  }

 private:
  bool SkipPast(std::string_view end, std::size_t from) {
    // Searching from past the opener keeps it from supplying the terminator: in "<?>" the "?" of
    // "<?" is not taken as part of "?>".
    const std::size_t at = s_.find(end, i_ + from);
    if (at == std::string_view::npos) return false;
    i_ = at + end.size();
    return true;
  }

  // <!DOCTYPE ...>, with an internal subset in brackets and quoted texts.
  bool SkipDeclaration() {
    // Brackets and nested "<" raise depth, "]" and ">" lower it, and a ">" ends the declaration
    // only at depth 0; quoted text is skipped. In "<!DOCTYPE x [<!ENTITY a 'b>'>]>" the quoted ">"
    // is ignored, the inner ">" and "]" bring depth from 2 to 0, and the last ">" ends it.
    int depth = 0;
    char quote = 0;
    for (std::size_t j = i_ + 2; j < s_.size(); ++j) {
      const char c = s_[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[' || c == '<') {
        ++depth;
      } else if ((c == ']' || c == '>') && depth > 0) {
        --depth;
      } else if (c == '>') {
        i_ = j + 1;
        return true;
      }
    }
    return false;
  }

  Token Tag() {
    // A closing tag skips two bytes, a start tag one; the name then runs to ">", "/" or white
    // space.
    const bool closing = s_.compare(i_, 2, "</") == 0;
    std::size_t j = i_ + (closing ? 2 : 1);
    const std::size_t name_start = j;
    while (j < s_.size() && s_[j] != '>' && s_[j] != '/' && s_[j] != ' ' && s_[j] != '\t' && s_[j] != '\n' &&
           s_[j] != '\r') {
      ++j;
    }
    std::string_view name = s_.substr(name_start, j - name_start);
    if (name.empty()) return Only(Kind::Broken);
    // A namespace prefix is dropped at the last colon, so "x:dict" is reported as "dict".
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    // Attributes are passed over; a ">" inside a quoted value does not end the tag.
    char quote = 0;
    for (; j < s_.size(); ++j) {
      const char c = s_[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        // A "/" just before ">" marks a self-closing start tag; closing tags are never empty.
        const bool empty = !closing && s_[j - 1] == '/';
        i_ = j + 1;
        return {closing ? Kind::End : Kind::Start, name, {}, empty};
      }
    }
    // A tag with no unquoted ">" before the end of the text is broken.
    return Only(Kind::Broken);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The character data directly inside the element just opened, nested elements passed over;
// nothing when the document ends first.
std::optional<std::string> ElementText(Scanner& sc) {
  // depth counts non-empty elements opened inside the target; the first end tag at depth 0 closes
  // the target whatever its name and is consumed. Text in nested elements is dropped, so
  // "<string>a<b>x</b>c</string>" yields "ac".
  std::string text;
  int depth = 0;
  for (;;) {
    Scanner::Token t = sc.Next();
    switch (t.kind) {
      case Scanner::Kind::Start:
        if (!t.empty) ++depth;
        break;
      case Scanner::Kind::End:
        if (depth == 0) return text;
        --depth;
        break;
      case Scanner::Kind::Text:
        if (depth == 0) text += t.text;
        break;
      case Scanner::Kind::Done:
      case Scanner::Kind::Broken:
        return std::nullopt;
    }
  }
}

// XML: the top-level dictionary's entries are at depth 1 of its dict and array elements.
std::optional<std::string> XmlTopLevelString(std::string_view xml, std::string_view want) {
  Scanner sc(xml);
  // depth counts open dict and array elements; plist tags and text between elements are ignored.
  int depth = 0;
  bool top_seen = false;
  bool armed = false;  // the last depth-1 key was the one asked for
  for (;;) {
    Scanner::Token t = sc.Next();
    if (t.kind == Scanner::Kind::Done || t.kind == Scanner::Kind::Broken) return std::nullopt;
    if (t.kind == Scanner::Kind::Text || t.name == "plist") continue;
    const bool closing = t.kind == Scanner::Kind::End;
    if (t.name == "dict" || t.name == "array") {
      if (closing) {
        // Closing back to depth 0 means the root dictionary ended without the key.
        if (--depth == 0) return std::nullopt;
      } else if (!t.empty) {
        if (depth == 0) {
          // The root must be a dict; an array at the top fails.
          if (top_seen || t.name != "dict") return std::nullopt;
          top_seen = true;
        }
        ++depth;
      }
      // Opening the root, or a self-closing <dict/> or <array/> at depth 1, clears armed.
      if (depth == 1 && !closing) armed = false;
      continue;
    }
    // Elements in nested containers are skipped; a leaf's own end tag never arrives here because
    // ElementText consumed it.
    if (closing || depth != 1) continue;
    // A leaf element at depth 1: a key or a value.
    std::optional<std::string> text = t.empty ? std::string() : ElementText(sc);
    if (!text) return std::nullopt;
    if (t.name == "key") {
      // Keys compare byte for byte after entity decoding.
      armed = *text == want;
      continue;
    }
    if (armed) {
      // The value after the wanted key is returned only if it is a string; any other type, such as
      // <integer>, ends the search with nothing.
      if (t.name == "string") return text;
      return std::nullopt;
    }
  }
}

// Reads n bytes from off as a big-endian unsigned number, e.g. 01 02 gives 258; n must be at most
// 8 and the bytes in range, which callers check.
std::uint64_t BigEndian(std::string_view b, std::size_t off, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(b[off + k]);
  return v;
}

// Binary form: the trailer gives the offset table; the top object must be a dictionary.
std::optional<std::string> BinaryTopLevelString(std::string_view b, std::string_view want) {
  // The smallest accepted file is the 8-byte header plus the 32-byte trailer.
  if (b.size() < 8 + 32) return std::nullopt;
  const std::size_t t = b.size() - 32;
  // The trailer is read as: byte 6 offset size, byte 7 reference size, then 8-byte fields for
  // object count, top object index and offset table position.
  const std::size_t off_size = static_cast<unsigned char>(b[t + 6]);
  const std::size_t ref_size = static_cast<unsigned char>(b[t + 7]);
  const std::uint64_t count = BigEndian(b, t + 8, 8);
  const std::uint64_t top = BigEndian(b, t + 16, 8);
  const std::uint64_t table = BigEndian(b, t + 24, 8);
  // The offset table must fit between its start and the trailer; dividing avoids overflow in count
  // * off_size, e.g. t 100, table 80 and off_size 2 allow at most 10 objects.
  if (off_size < 1 || off_size > 8 || ref_size < 1 || ref_size > 8 || top >= count || table > t ||
      count > (t - table) / off_size) {
    return std::nullopt;
  }
  auto offset_of = [&](std::uint64_t ref) -> std::optional<std::size_t> {
    if (ref >= count) return std::nullopt;
    const std::uint64_t o = BigEndian(b, table + ref * off_size, off_size);
    // Objects must start after the header and before the offset table, the bound each later read
    // is checked against.
    if (o < 8 || o >= table) return std::nullopt;
    return static_cast<std::size_t>(o);
  };
  // The marker's count, with a following integer object for 15 and above; where the body begins.
  auto count_at = [&](std::size_t o) -> std::optional<std::pair<std::uint64_t, std::size_t>> {
    // A low nibble below 15 is the count itself; 15 means an integer object follows whose marker
    // 0x1n gives 2^n bytes, and n above 8 is rejected. Marker 0x5F, 0x10, 0x14 thus gives a count
    // of 20 with the body at o + 3.
    const unsigned low = static_cast<unsigned char>(b[o]) & 0x0F;
    if (low != 0x0F) return std::make_pair<std::uint64_t, std::size_t>(low, o + 1);
    if (o + 1 >= table || (static_cast<unsigned char>(b[o + 1]) & 0xF0) != 0x10) return std::nullopt;
    const std::size_t n = std::size_t{1} << (static_cast<unsigned char>(b[o + 1]) & 0x0F);
    if (n > 8 || o + 2 + n > table) return std::nullopt;
    return std::make_pair(BigEndian(b, o + 2, n), o + 2 + n);
  };
  auto string_at = [&](std::uint64_t ref) -> std::optional<std::string> {
    auto o = offset_of(ref);
    if (!o) return std::nullopt;
    const unsigned type = static_cast<unsigned char>(b[*o]) >> 4;
    auto c = count_at(*o);
    if (!c || (type != 0x5 && type != 0x6)) return std::nullopt;
    // Type 0x5 counts bytes and 0x6 counts two-byte units; either body must end before the offset
    // table, checked by subtraction because the body start is at most table.
    const std::uint64_t bytes = type == 0x5 ? c->first : c->first * 2;
    if (bytes > table - c->second) return std::nullopt;
    if (type == 0x5) return std::string(b.substr(c->second, bytes));
    // UTF-16 big-endian; an identifier is ASCII, anything else cannot equal it.
    std::string out;
    // Units at or above 0x80 become 0x7F, in keys and in a returned value alike.
    for (std::uint64_t k = 0; k < c->first; ++k) {
      const std::uint64_t u = BigEndian(b, c->second + 2 * k, 2);
      out += u < 0x80 ? static_cast<char>(u) : '\x7F';
    }
    return out;
  };
  auto d = offset_of(top);
  // The top object's marker must have high nibble 0xD, the dictionary type.
  if (!d || (static_cast<unsigned char>(b[*d]) >> 4) != 0xD) return std::nullopt;
  auto c = count_at(*d);
  // A dictionary body is count key references followed by count value references, so both arrays,
  // 2 * count * ref_size bytes, must fit before the table.
  if (!c || c->first > (table - c->second) / (2 * ref_size)) return std::nullopt;
  for (std::uint64_t k = 0; k < c->first; ++k) {
    auto key = string_at(BigEndian(b, c->second + k * ref_size, ref_size));
    // The first key equal to want decides: its value is returned if it reads as a string,
    // otherwise nothing; keys that don't read as strings are skipped.
    if (key && *key == want) return string_at(BigEndian(b, c->second + (c->first + k) * ref_size, ref_size));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TopLevelString(std::string_view doc, std::string_view key) {
  // Anything without the bplist00 header is treated as XML.
  if (doc.starts_with("bplist00")) return BinaryTopLevelString(doc, key);
  return XmlTopLevelString(doc, key);
}

// Unlike TopLevelString this ignores nesting: the first <string> after a <key> whose text equals
// key is returned, wherever it sits. Only another key clears the match, so
// <key>k</key><integer>1</integer><string>s</string> gives "s". Not found, broken input and an
// empty value all give an empty string.
std::string StringAfterKey(std::string_view xml, std::string_view key) {
  Scanner sc(xml);
  bool armed = false;
  for (;;) {
    Scanner::Token t = sc.Next();
    if (t.kind == Scanner::Kind::Done || t.kind == Scanner::Kind::Broken) return {};
    if (t.kind != Scanner::Kind::Start) continue;
    // Only keys and, once armed, strings are read; other start tags are passed over, and tokens
    // inside them are scanned as usual.
    if (t.name != "key" && !(armed && t.name == "string")) continue;
    std::optional<std::string> text = t.empty ? std::string() : ElementText(sc);
    if (!text) return {};
    if (t.name == "string") return *text;
    armed = *text == key;
  }
}

}  // namespace quillon::plist
