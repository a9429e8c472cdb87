#pragma once
// A cheap guess of the language of a transcribed text, without a model: its words are looked up in
// a table of common function words of six languages. Only the spoken recording languages
// (config::kLanguages) can be the answer; Portuguese and German words only count against them.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::pipeline {

// The text lower-cased and split at every character that is not a letter.
std::vector<std::string> words(std::string_view text);

// A spoken recording language for a text of at least 20 words that clearly leans one way, else "auto".
std::string detect(std::string_view text);

// The same guess for a short text of at least 6 words; the empty string when unsure.
std::string SegmentLanguage(std::string_view text);

struct switches {
  int differing = 0;
  std::vector<std::string> codes;  // distinct, alphabetical
  bool operator==(const switches&) const = default;
};
// How many of a track's segment texts read as another language than the track's guess L, and which
// ones; nothing when L is no spoken recording language or when the track is too mixed to name a switch.
switches languageSwitches(std::span<const std::string> segmentTexts, std::string_view L);

// Words of each language in the table, after removing those found in more than one list.
int stopWordCount(std::string_view code);

}  // namespace quillon::pipeline
