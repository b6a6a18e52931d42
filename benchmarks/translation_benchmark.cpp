// Translates 10k texts with a 100k-entry dictionary (templates included)
// prepared once, against plain key lookups of the same texts; each case the
// median of five runs.
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "runs.hpp"
#include "translation/translation_core.hpp"

namespace {

// The templates are counted within the entries: 1,000 templates leave 99,000 plain phrases.
constexpr std::size_t ENTRIES = 100000;
constexpr std::size_t TEMPLATES = 1000;
constexpr std::size_t TEXTS = 10000;

// A distinct Cyrillic word per number: its digits in base 8 as syllables.
std::string word(std::size_t number) {
  static const char* const syllables[] = {"ка", "ро", "ми", "ту", "ле", "на", "во", "си"};
  std::string out;
  // Digits come out lowest first: 10 is 1 * 8 + 2 and gives "миро". The test stands at the end so
  // that 0 still yields one syllable, "ка", and not an empty word.
  do {
    out += syllables[number % 8];
    number /= 8;
  } while (number);
  return out;
}

std::string phrase(std::size_t number) { return word(number) + " " + word(number * 7 + 3); }

struct Workload {
  translation::Dictionary dictionary;
  std::vector<std::string> texts;
};

Workload build_workload() {
  Workload w;
  w.dictionary.reserve(ENTRIES);
  for (std::size_t i = 0; i < TEMPLATES; ++i)
    w.dictionary.emplace_back("Размер " + word(i) + " {n} мм", "Size " + std::to_string(i) + " {n} mm");
  // Starting at TEMPLATES keeps the phrase number equal to the entry's index.
  for (std::size_t i = TEMPLATES; i < ENTRIES; ++i)
    w.dictionary.emplace_back(phrase(i) + ".", "Phrase " + std::to_string(i) + ".");
  // The fixed seed makes the generator repeat its sequence, so runs of one build translate the
  // same texts.
  std::mt19937 random(42);
  // Both bounds are inclusive, hence the - 1. The first range skips the templates and the second
  // holds nothing else.
  std::uniform_int_distribution<std::size_t> entry(TEMPLATES, ENTRIES - 1), pattern(0, TEMPLATES - 1);
  for (std::size_t i = 0; i < TEXTS; ++i) {
    switch (i % 4) {
      case 0:  // a whole entry, in another case
        // The leading blanks keep the text from equalling its entry's source byte for byte, so a
        // match depends on normalization.
        w.texts.push_back("  " + phrase(entry(random)) + ".");
        break;
      case 1:  // two sentences with entries of their own
        w.texts.push_back(phrase(entry(random)) + ". " + phrase(entry(random)) + ".");
        break;
      case 2:  // a template
        w.texts.push_back("Размер " + word(pattern(random)) + " " + std::to_string(i) + ",5 мм");
        break;
      default:  // unknown phrases around numbers
        // These numbers start at 100000, past those of the template words and of the first words
        // of phrases; i = 3 takes words 100003 and 100006.
        w.texts.push_back("Ra 3.2 " + word(ENTRIES + i) + " 45, " + word(ENTRIES + 2 * i));
    }
  }
  return w;
}

}  // namespace

int main() {
  const Workload w = build_workload();
  std::unordered_map<std::string, std::string> keys;
  std::size_t found = 0, complete = 0;
  const bench::Runs key_build = bench::timed([&] {
    // Emptied inside the timed part, so each run inserts every key anew.
    keys.clear();
    for (const auto& [source, target] : w.dictionary) keys[translation::normalized_phrase(source)] = target;
  });
  const bench::Runs lookups = bench::timed([&] {
    found = 0;
    for (const auto& text : w.texts) found += keys.count(translation::normalized_phrase(text));
  });
  std::unique_ptr<translation::PreparedDictionary> prepared;
  const bench::Runs prepare = bench::timed([&] {
    // The old dictionary is freed before the next is built; otherwise both would be in memory at
    // once during the assignment.
    prepared.reset();
    prepared = std::make_unique<translation::PreparedDictionary>(w.dictionary);
  });
  const bench::Runs translate = bench::timed([&] {
    // Set back to zero in each run, so the printed count covers one pass over the texts and not
    // five.
    complete = 0;
    for (const auto& text : w.texts) complete += translate_text(text, *prepared).complete() ? 1 : 0;
  });
  std::printf("dictionary: %zu entries (%zu templates), texts: %zu\n", w.dictionary.size(), TEMPLATES, w.texts.size());
  std::printf("baseline  key lookups of the texts (%zu found): %s\n", found, lookups.text().c_str());
  std::printf("translate_text, dictionary prepared once (%zu complete): %s; ratio of medians %.1f\n", complete,
              translate.text().c_str(), translate.median / lookups.median);
  std::printf("baseline  building plain keys: %s\n", key_build.text().c_str());
  std::printf("preparing the dictionary once: %s; ratio of medians %.1f\n", prepare.text().c_str(),
              prepare.median / key_build.median);
  // A run in which no text came out complete ends with a failure code, since its timings would say
  // little about translating.
  return complete == 0 ? 1 : 0;
}
