/*
 * Guesses a text's language by counting words found in exactly one of six stop-word lists.
 * stopWords() splits the lists once into a table from each word to its single language, and drops
 * every word that is listed under two or more languages. count() lower-cases and splits a text
 * with words(), tallies the table hits per language, and picks the best among the spoken recording
 * languages of config::kLanguages. detect() and SegmentLanguage() apply their own thresholds to
 * that tally. languageSwitches() runs SegmentLanguage over each segment of a track to find those
 * that read as another language.
 */
#include "engine/pipeline/language.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "common/text/utf8.h"
#include "core/config/languages.h"

namespace quillon::pipeline {

namespace {

// code is the key used in the table and the tallies, so a list can only win when it matches a code
// in config::kLanguages exactly.
struct stopList {
  std::string_view code;
  std::string_view words;  // lower-case, separated by single spaces; a few words repeat
};

// Common function words per language, as the product holds them.
constexpr stopList kLists[] = {
    {"it",
     "a in e o no me il lo la gli le un uno una dei del dello della degli delle dal dallo dalla dai "
     "dagli dalle nel nello nella nei negli nelle sul sullo sulla sui sugli sulle col con per tra fra "
     "ed che chi cui non è sono sei siamo siete ho hai ha abbiamo avete hanno essere avere fare faccio "
     "fai fa facciamo fanno questo questa questi queste quello quella quelli quelle anche più molto "
     "come quando dove perché però poi allora cosa cose mi ti ci vi lui lei noi voi loro mio mia miei "
     "tuo tua suo sua nostro nostra vostro stato stata era ero può posso possiamo possono dobbiamo "
     "devo deve bisogno ancora già sempre mai ogni tutto tutti tutte niente nulla qui là così quindi "
     "sì oggi ieri domani allora vorrei vuoi voglio grazie prego bene male senza dopo prima durante "
     "mentre però dunque infatti magari insomma ecco cioè di da ma se ne ancora già qua ora adesso "
     "dire detto dice dici dico va vai vado andare sto sta stai stiamo stanno stare puoi devi dai boh "
     "diciamo comunque proprio solo sia sarà sarebbe avrei avevo aveva fatto quanto quanti quale quali "
     "altro altra altri stesso parte poco troppo tanto tanti meno dell all nell sull dall quell quest "
     "cos anch com dov po fosse eravamo erano sembra sembrava secondo davvero forse subito pure oppure "
     "invece mentre diventa quasi tipo praticamente esatto certo giusto vero normale primo seconda "
     "terzo nuovo nuova "},
    {"en",
     "no me the a an and or but of to in on at by for with from as is are was were be been being am "
     "have has had do does did not this that these those it its you he she we they him her us them my "
     "your his our their what which who whom when where why how there here if then than so just also "
     "very can could will would should may might must about into over after before out up down more "
     "most some any all one two like get got going go know think see want need said say make made good "
     "well yes okay right now really actually because thanks please yeah today tomorrow yesterday "
     "still even every each other another don doesn didn isn aren wasn weren hasn haven hadn won "
     "wouldn couldn shouldn ll ve re let things thing something someone people time way many much "
     "because though through while only own same both between under again too "},
    {"es",
     "a o no me el la los las un una unos unas de del al y pero que en con por para sin sobre entre es "
     "son está están soy eres somos fue era ser estar tengo tiene tienen tenemos hay haber hacer hace "
     "hacemos como cuando donde porque qué quién cuál esto esta este estos estas eso esa ese esos esas "
     "muy más menos también ya sí bien entonces pues así yo tú él ella nosotros ellos ellas mi tu su "
     "nuestro lo le les se te nos puede puedo podemos pueden debemos debo necesito todo todos todas "
     "nada siempre nunca cada hoy ayer mañana gracias vale después antes durante mientras aquí allí "
     "claro vamos quiero quieres si pero otro otra otros otras cosa cosas algo alguien tiempo manera "
     "mucho mucha muchos muchas poco poca pues vez veces dice dijo digo creo parece tipo sino aunque "
     "desde hasta ahora siempre además tampoco incluso "},
    {"fr",
     "le les des du au aux et est sont suis êtes nous vous ils elles je tu il elle on ne pas plus très "
     "mais ou donc car avec pour dans sur sous chez par que qui quoi dont où ce cette ces mon ma mes "
     "ton ta tes son sa ses notre votre leur leurs nos vos bonjour merci oui non aujourd hui beaucoup "
     "encore toujours jamais tout tous toute toutes être avoir faire fait fais faisons faites font "
     "suis es sommes ai as avons avez ont était étais étaient sera serait peut peux pouvons pouvez "
     "peuvent doit dois devons devez doivent faut veux veut voulons voulez veulent vais vas va allons "
     "allez vont dit dire dis disons ça cela ceci celui celle ceux celles quand comment pourquoi parce "
     "alors aussi déjà bien très trop peu assez rien personne quelque quelques chaque autre autres "
     "même ici là voilà donc ensuite après avant pendant depuis jusqu entre vers sans selon puis enfin "
     "justement effectivement vraiment tellement lorsque quel quelle quels quelles lequel laquelle moi "
     "toi lui eux "},
    {"pt",
     "não uma uns umas com os as ao aos dos das pelo pela nos nas muito mais você vocês obrigado "
     "obrigada temos nós isso ainda também já foi são vamos eu ele eles elas meu minha seu sua aqui "
     "então porque quando onde tudo todos "},
    {"de",
     "der die das den dem des ein eine einen einem einer und oder aber nicht kein keine ist sind war "
     "waren bin bist seid habe hast hat haben ich du er sie es wir ihr mit für auf aus bei nach von zu "
     "zum zur über unter auch noch schon sehr dass wenn weil wie was wer wo heute morgen danke bitte "
     "ja nein alle alles "},
};

// The string_views point into kLists, which is constexpr static storage, so they stay valid for
// the life of the program; counts holds how many unshared words each list keeps.
struct table {
  std::unordered_map<std::string, std::string_view> code;  // word -> its only language
  std::map<std::string_view, int> counts;
};

// Words found in exactly one list; built once, read-only afterwards.
const table& stopWords() {
  // A function-local static is built on the first call only, and C++ makes that initialisation
  // thread-safe.
  static const table t = [] {
    // A set per word absorbs a word repeated within one list, so "allora" in the Italian list
    // counts once and still belongs to Italian alone.
    std::map<std::string, std::set<std::string_view>> where;
    for (const stopList& l : kLists) {
      std::string_view rest = l.words;
      while (!rest.empty()) {
        // An empty piece, as a doubled space would give, is skipped; when no space is left the
        // last word is taken and rest empties, which ends the loop.
        const size_t sp = rest.find(' ');
        const std::string_view w = rest.substr(0, sp);
        if (!w.empty()) where[std::string(w)].insert(l.code);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
    }
    table out;
    for (auto& [w, codes] : where) {
      // A word in several lists, such as "no" in Italian, English and Spanish, cannot tell them
      // apart, so it neither enters the table nor adds to any count.
      if (codes.size() != 1) continue;
      out.code.emplace(w, *codes.begin());
      ++out.counts[*codes.begin()];
    }
    return out;
  }();
  return t;
}

struct tally {
  size_t words = 0;
  std::string_view best;  // empty when no answer has a word
  int bestCount = 0;
  int runnerUp = 0;  // the largest count of any other language, Portuguese and German included
};

// Every occurrence counts: a stop word said three times gives its language three hits, while words
// outside the table only raise the total.
tally count(std::string_view text) {
  const table& t = stopWords();
  const std::vector<std::string> ws = words(text);
  std::map<std::string_view, int> counts;
  for (const std::string& w : ws) {
    if (auto it = t.code.find(w); it != t.code.end()) ++counts[it->second];
  }
  tally out;
  out.words = ws.size();
  // Only a spoken recording language can be the answer, the table's order deciding equal counts.
  for (const config::Language& l : config::kLanguages) {
    if (!config::IsSpokenLanguage(l.code)) continue;
    auto it = counts.find(l.code);
    // The strict > keeps the language met first in kLanguages on a tie, and the other tied
    // language then becomes runnerUp with the same count.
    if (it != counts.end() && it->second > out.bestCount) {
      out.best = l.code;
      out.bestCount = it->second;
    }
  }
  // runnerUp looks at every counted language, including Portuguese and German, which can never be
  // best; their hits can therefore block an answer. When best is empty, runnerUp is simply the
  // largest count.
  for (const auto& [code, n] : counts) {
    if (code != out.best) out.runnerUp = std::max(out.runnerUp, n);
  }
  return out;
}

}  // namespace

// Decodes rune by rune. Any non-letter ends the current word, including digits, punctuation and
// undecodable bytes, so "l'été" gives "l" and "été", and "a1b\xffc" gives "a", "b" and "c".
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t p = 0; p < text.size();) {
    const text::Rune r = text::DecodeRune(text, p);
    p += r.len;
    if (text::IsLetter(r.cp)) {
      text::AppendRune(cur, text::ToLower(r.cp));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  // Flushes a word that runs to the end of the text.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Needs at least 20 words, at least 6 hits for the best language, hits making up 15% of all words,
// and at least 1.5 times the runner-up. For example, 40 words with 6 Italian and 4 English hits
// pass all three checks (6 ≥ 6, 6 ≥ 6.0, 6 ≥ 6) and give "it"; with 5 English hits, 6 < 7.5 and
// the answer is "auto".
std::string detect(std::string_view text) {
  const tally t = count(text);
  if (t.words < 20 || t.best.empty()) return "auto";
  if (t.bestCount >= 6 && t.bestCount >= 0.15 * static_cast<double>(t.words) &&
      t.bestCount >= 1.5 * t.runnerUp) {
    return std::string(t.best);
  }
  return "auto";
}

// Looser checks for one segment: 6 words, 3 hits and at least twice the runner-up. For example, 3
// Spanish and 1 Italian hits give "es", while 3 and 2 give the empty string.
std::string SegmentLanguage(std::string_view text) {
  const tally t = count(text);
  if (t.words < 6 || t.best.empty()) return {};
  if (t.bestCount >= 3 && t.bestCount >= 2 * t.runnerUp) return std::string(t.best);
  return {};
}

// Segments without a confident guess count on neither side. A track is too mixed when matching
// segments are fewer than three times the differing ones: 9 English against 3 Spanish reports 3,
// but 8 against 3 reports nothing. With no differing segment the result is empty.
switches languageSwitches(std::span<const std::string> segmentTexts, std::string_view L) {
  if (!config::IsSpokenLanguage(L)) return {};
  int same = 0;
  switches out;
  // The std::set keeps the codes distinct and sorted, which is what makes switches.codes
  // alphabetical.
  std::set<std::string> codes;
  for (const std::string& text : segmentTexts) {
    const std::string code = SegmentLanguage(text);
    if (code.empty()) continue;
    if (code == L) {
      ++same;
    } else {
      ++out.differing;
      codes.insert(code);
    }
  }
  if (same < 3 * out.differing) return {};
  out.codes.assign(codes.begin(), codes.end());
  return out;
}

// Zero for a code with no list, or for a list whose words were all shared with other lists.
int stopWordCount(std::string_view code) {
  const auto& counts = stopWords().counts;
  auto it = counts.find(code);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace quillon::pipeline
