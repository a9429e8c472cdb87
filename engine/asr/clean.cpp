/*
 * Filters the decoded segments of one window before they are kept. clean walks the segments in
 * order. A segment whose normalised words make up a stock closing phrase or contain a credit word
 * may be dropped. A highly compressible segment has its repeated word runs cut by collapseLoop. A
 * segment whose words equal the last kept one is dropped. normWords gives the word lists every
 * comparison uses, and the last kept segment's words are the only state carried from one segment
 * to the next.
 */
#include "engine/asr/clean.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "common/text/utf8.h"

namespace quillon::asr {

namespace {

// Closing formulas of online videos that whisper produces over silence, in normalised form.
const std::unordered_set<std::string>& stockPhrases() {
  // Entries are written the way join(normWords(...)) produces them: lower case, single spaces, and
  // the apostrophe turned into a space.
  static const std::unordered_set<std::string> set{
      // Italian
      "grazie", "grazie a tutti", "grazie mille", "grazie per l attenzione", "grazie per la visione",
      "grazie a tutti per la visione", "ciao a tutti", "alla prossima",
      // English
      "thank you", "thanks for watching", "thank you for watching", "thank you very much",
      // Spanish
      "gracias", "muchas gracias", "gracias por ver", "gracias por ver el video",
      "gracias por ver el v\u00eddeo", "hasta la pr\u00f3xima"};
  return set;
}

// Words of subtitle credits; never spoken in a meeting.
const std::unordered_set<std::string>& creditWords() {
  // Compared against single normalised words, so "Amara.org" matches through its word "amara".
  static const std::unordered_set<std::string> set{"sottotitoli", "amara",           "subtitles",
                                                   "qtss",        "subt\u00edtulos", "subtitulos"};
  return set;
}

// Puts single spaces between words with none at the end; an empty list gives an empty string.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

bool hasCreditWord(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return creditWords().contains(w); });
}

// A segment none of whose tokens has a log-probability counts as unconfident.
bool lowConfidence(const Segment& seg, double below) {
  // Averages only over tokens that have a log-probability, and the comparison with below is
  // strict.
  double sum = 0;
  int n = 0;
  for (const Token& t : seg.Tokens) {
    if (t.LogProb) {
      sum += *t.LogProb;
      ++n;
    }
  }
  return n == 0 || sum / n < below;
}

// True when words is non-empty and equals the last words of tail.
bool isTailOf(const std::vector<std::string>& words, const std::vector<std::string>& tail) {
  // Worked: words [thank, you] against tail [okay, so, thank, you] are compared with the last two.
  // The size check comes first so the iterator arithmetic never goes before tail's start.
  if (words.empty() || words.size() > tail.size()) return false;
  return std::equal(words.begin(), words.end(), tail.end() - static_cast<std::ptrdiff_t>(words.size()));
}

}  // namespace

std::vector<std::string> normWords(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t p = 0; p < s.size();) {
    const text::Rune r = text::DecodeRune(s, p);
    p += r.len;
    // U+02BC counts as a letter in Unicode but is treated here as a separator, like other
    // apostrophes.
    if (text::IsLetter(r.cp) && r.cp != 0x02BC) {
      text::AppendRune(cur, text::ToLower(r.cp));
    } else if (text::IsDigit(r.cp)) {
      text::AppendRune(cur, r.cp);
    } else {
      // White space, apostrophes, dashes, punctuation, symbols and marks all separate words.
      flush();
    }
  }
  // Keeps a word that runs to the very end of the text.
  flush();
  return words;
}

bool inventedText(std::string_view s) {
  const auto words = normWords(s);
  // Text with no letters or digits, such as "...", is never taken as invented.
  if (words.empty()) return false;
  return stockPhrases().contains(join(words)) || hasCreditWord(words);
}

double compressionRatio(std::string_view s) {
  if (s.empty()) return 0;
  // compressBound is the largest possible output, so compress2 cannot run out of room; it sets len
  // to the real compressed size.
  uLongf len = compressBound(static_cast<uLong>(s.size()));
  std::string buf(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(buf.data()), &len, reinterpret_cast<const Bytef*>(s.data()),
                static_cast<uLong>(s.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
      len == 0) {
    return 0;
  }
  // Worked: 100 bytes that compress to 40 give 2.5. More repetitive text compresses further and so
  // gives a higher ratio.
  return static_cast<double>(s.size()) / static_cast<double>(len);
}

std::pair<Segment, bool> collapseLoop(const Segment& seg) {
  // Words as runs of tokens; a token beginning with a space opens a new word.
  std::vector<std::vector<Token>> words;
  for (const Token& t : seg.Tokens) {
    if (words.empty() || t.Text.starts_with(' ')) words.emplace_back();
    words.back().push_back(t);
  }
  // Fewer than two words cannot contain a repeat.
  if (words.size() < 2) return {seg, false};

  std::vector<std::string> keys;
  for (const auto& w : words) {
    std::string s;
    for (const Token& t : w) s += t.Text;
    // Case and punctuation are dropped from keys, so "so," and "So!" compare equal, and
    // punctuation-only words all get the same empty key.
    keys.push_back(join(normWords(s)));
  }

  bool changed = false;
  // After every cut the search restarts from the longest phrase length, because the cut shifts
  // positions and can bring new runs together. The loop ends after a full pass finds nothing.
  for (bool found = true; found;) {
    found = false;
    const size_t n = keys.size();
    // p is the phrase length in words, tried longest first from n/2 down to 1, so a long repeated
    // phrase is cut as one unit before its parts are looked at.
    for (size_t p = n / 2; p >= 1 && !found; --p) {
      for (size_t i = 0; i + 2 * p <= n && !found; ++i) {
        size_t copies = 1;
        // Counts how many times keys[i, i+p) repeats back to back.
        while (i + (copies + 1) * p <= n &&
               std::equal(keys.begin() + static_cast<std::ptrdiff_t>(i),
                          keys.begin() + static_cast<std::ptrdiff_t>(i + p),
                          keys.begin() + static_cast<std::ptrdiff_t>(i + copies * p))) {
          ++copies;
        }
        // Two copies of a phrase of three words or more, or three of a shorter one: a short pair
        // like "I see I see" is ordinary speech.
        if ((copies >= 2 && p >= 3) || (copies >= 3 && p <= 2)) {
          // The first copy stays and the others go. Worked: for "A B C A B C A B C D", p=3, i=0
          // and copies=3, so words 3 to 8 are erased, leaving A B C D.
          const auto from = static_cast<std::ptrdiff_t>(i + p);
          const auto to = static_cast<std::ptrdiff_t>(i + copies * p);
          keys.erase(keys.begin() + from, keys.begin() + to);
          words.erase(words.begin() + from, words.begin() + to);
          changed = found = true;
        }
      }
    }
  }
  if (!changed) return {seg, false};

  std::vector<Token> toks;
  for (const auto& w : words) toks.insert(toks.end(), w.begin(), w.end());
  // Rebuilding through segmentOf makes the text and times follow the remaining tokens. If only
  // blanks remain, segmentOf gives nothing and the original segment is returned unchanged.
  auto out = segmentOf(toks);
  if (!out) return {seg, false};
  return {std::move(*out), true};
}

cleanResult clean(const std::vector<windowSegment>& segs, const WhisperOptions& opts) {
  cleanResult r;
  std::vector<std::string> lastWords;
  std::string lastJoined;
  for (const windowSegment& ws : segs) {
    const auto words = normWords(ws.Text);
    if (inventedText(ws.Text)) {
      bool remove = false;
      // Credit words are removed whatever the level or confidence. Otherwise a stock phrase goes
      // only if its no-speech score is at or above InventedNoSpeech and it is either quieter than
      // SpokenDB or unconfident, or if it echoes the end of the last kept segment.
      if (hasCreditWord(words)) {
        remove = true;
      } else if (ws.NoSpeech >= opts.InventedNoSpeech &&
                 (ws.LevelDB < opts.SpokenDB || lowConfidence(ws, opts.SpokenLogProb))) {
        remove = true;
      } else {
        // A stock phrase that only echoes the end of what was just said.
        remove = isTailOf(words, lastWords);
      }
      if (remove) {
        // Removed segments do not update lastWords, so the next segment is compared with the last
        // kept one.
        ++r.Removed;
        continue;
      }
    }

    // Keeps only the Segment part and drops the window-only fields such as NoSpeech and LevelDB.
    Segment seg = static_cast<const Segment&>(ws);
    // A MaxCompression of zero or less turns collapsing off, and a ratio exactly equal to the
    // limit is not examined.
    if (opts.MaxCompression > 0 && compressionRatio(seg.Text) > opts.MaxCompression) {
      auto [collapsed, changed] = collapseLoop(seg);
      if (changed) {
        seg = std::move(collapsed);
        ++r.Collapsed;
      }
    }

    auto segWords = normWords(seg.Text);
    std::string joined = join(segWords);
    // Runs after collapsing, so a collapsed loop can match the next segment. An empty word list
    // never counts as a repeat, and a repeat is counted under Collapsed, not Removed.
    if (!joined.empty() && joined == lastJoined) {
      ++r.Collapsed;
      continue;
    }
    lastWords = std::move(segWords);
    lastJoined = std::move(joined);
    r.Kept.push_back(std::move(seg));
  }
  return r;
}

}  // namespace quillon::asr
