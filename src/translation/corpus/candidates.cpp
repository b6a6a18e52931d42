// Dictionary candidates mined from the matched items of a document pair, with
// the evidence of where each pair of texts was seen.
#include <algorithm>
#include <map>
#include <tuple>

#include "analysis/technical_demand/technical_demand.hpp"
#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_cleaning.hpp"
#include "analysis/text_rules/text_rules.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/corpus/corpus_pairing.hpp"
#include "translation/corpus/internal.hpp"

namespace translation::corpus {

namespace {

namespace text = corvane::text;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

bool is_stamp_kind(const std::string& kind) {
  return std::find(analysis::STAMP_KINDS.begin(), analysis::STAMP_KINDS.end(), kind) != analysis::STAMP_KINDS.end();
}

bool is_word_kind(const std::string& kind) {
  return kind == "dimension" || kind == "leader_text" || kind == "drawing_text" || kind == "annotation_text";
}

// Matches are found from left to right without overlap, and each is returned whole, not by its
// groups.
std::vector<std::string> all_matches(std::string_view pattern_text, const std::string& value) {
  std::vector<std::string> out;
  auto matches = pattern(pattern_text).globalMatch(text::to_qstring(value));
  while (matches.hasNext()) out.push_back(text::from_qstring(matches.next().captured(0)));
  return out;
}

// Reads the number that ends the stable locator: one ending in "/stamp:12" gives 12. A locator of
// another shape, or a number too large for 64 bits, gives no cell.
std::optional<std::int64_t> stamp_cell_of(const Plain& item) {
  const auto match = pattern(STAMP_CELL).match(text::to_qstring(stable_locator(field_text(item, "locator"))));
  if (!match.hasMatch()) return std::nullopt;
  bool ok = false;
  const std::int64_t cell = match.captured(1).toLongLong(&ok);
  return ok ? std::optional(cell) : std::nullopt;
}

// Empty parts are dropped here so that blank lines do not upset the comparison of counts in
// text_pairs.
std::vector<std::string> cleaned_nonempty(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) {
    std::string cleaned = analysis::clean_kompas_text(part);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

// Step 2: the text pairs that the kind yields.
TextPairs text_pairs(const std::string& kind, const Plain& russian_item, const std::string& russian,
                     const std::string& english) {
  if (is_stamp_kind(kind)) {
    const auto cell = stamp_cell_of(russian_item);
    const auto& cells = analysis::TRANSLATABLE_DRAWING_STAMP_CELLS;
    // The cell is read from the Russian item alone. A stamp text outside the translatable cells
    // yields nothing.
    if (!cell || std::find(cells.begin(), cells.end(), *cell) == cells.end()) return {};
    return {{analysis::clean_kompas_text(russian, true), analysis::clean_kompas_text(english, true)}};
  }
  if (kind == "technical_demand") {
    const auto points = cleaned_nonempty(analysis::split_technical_demand_points(russian));
    const auto lines = cleaned_nonempty(text::split_lines(english));
    // Points and lines are paired by position, which holds only if the counts agree. Three points
    // against two lines yield nothing rather than a shifted pairing.
    if (points.size() != lines.size()) return {};
    TextPairs out;
    for (std::size_t i = 0; i < points.size(); ++i) out.push_back({points[i], lines[i]});
    return out;
  }
  if (kind == "table_cell") {
    // A cell without two neighbouring Cyrillic letters, such as "12 м", holds no word to learn.
    if (!contains("[а-яё]{2}", russian)) return {};
    return {{analysis::clean_kompas_text(russian, true), analysis::clean_kompas_text(english, true)}};
  }
  if (is_word_kind(kind)) {
    const auto russian_runs = all_matches(RUSSIAN_WORDS, analysis::clean_kompas_text(russian));
    const auto english_runs = all_matches(ENGLISH_WORDS, analysis::clean_kompas_text(english));
    // Numbers and signs around the words are left out, and one run on each side is required, as
    // two could not be matched reliably. "6 отв." with "6 holes" gives "отв." and "holes", while
    // "отв. 5 мм" has two runs and gives nothing.
    if (russian_runs.size() != 1 || english_runs.size() != 1) return {};
    return {{text::trim(russian_runs.front()), text::trim(english_runs.front())}};
  }
  return {};
}

// The text without the complete KOMPAS commands.
std::string without_complete_commands(const std::string& value) {
  // What remains after the three removals is what review_reason inspects: well-formed notation is
  // gone, so service signs still present belong to a broken command.
  QString rest = text::to_qstring(value);
  for (std::string_view command : {VALID_KOMPAS_COMMAND, VALID_KOMPAS_PAREN_BLOCK, VALID_KOMPAS_DOLLAR_BLOCK})
    rest.remove(pattern(command));
  return text::from_qstring(rest);
}

// Step 4: why a pair needs a reviewer's eye, if it does.
std::optional<std::string> review_reason(const std::string& russian, const std::string& english) {
  // Both texts are tested for broken markup before either is tested for a readable substitute, so
  // the first reason wins. A Russian "IT14/2" beside an English text with an unclosed "$(" is
  // reported as unresolved markup.
  std::vector<std::string> remainders;
  for (const std::string* value : {&russian, &english}) {
    remainders.push_back(without_complete_commands(*value));
    if (contains(UNRESOLVED_SERVICE_MARKUP, remainders.back())) return std::string(REASON_UNRESOLVED_MARKUP);
  }
  for (const auto& rest : remainders)
    if (pattern(READABLE_KOMPAS_SUBSTITUTE, true).match(text::to_qstring(rest)).hasMatch())
      return std::string(REASON_READABLE_SUBSTITUTE);
  return std::nullopt;
}

}  // namespace

Plain TranslationCandidate::to_dict() const {
  Plain out = Plain::object();
  out["russian"] = russian;
  out["english"] = english;
  out["kind"] = kind;
  out["confidence"] = confidence;
  out["occurrences"] = occurrences;
  out["evidence"] = evidence;
  // The key is present in either case, with null where there is no reason.
  out["review_reason"] = review_reason ? Plain(*review_reason) : Plain();
  return out;
}

std::vector<TranslationCandidate> candidates_from_matches(const DocumentPair& pair, const ItemMatchResult& result,
                                                          bool include_rejected) {
  std::vector<TranslationCandidate> candidates;
  // Maps a key to a position in the candidates, not to a pointer, because the vector may move its
  // elements as it grows.
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> known;
  for (const auto& match : result.matches) {
    const std::string kind = field_text(match.russian, "kind");
    const std::string russian = analysis::language_text_for_item(match.russian);
    const std::string english = analysis::language_text_for_item(match.english);
    if (!contains(CYRILLIC, russian) || !contains(LATIN, english)) continue;
    // Texts that mix both alphabets can pass the test above and still be the same on both sides,
    // as with an untranslated "Болт M8". They teach nothing.
    if (text::fold_case(analysis::clean_kompas_text(russian)) == text::fold_case(analysis::clean_kompas_text(english)))
      continue;
    for (const auto& [russian_text, english_text] : text_pairs(kind, match.russian, russian, english)) {
      // The alphabets are tested again for each pair, since one point of a technical demand may
      // hold only figures although the whole text passed.
      if (russian_text.empty() || english_text.empty() || !contains(CYRILLIC, russian_text) ||
          !contains(LATIN, english_text))
        continue;
      const auto reason = review_reason(russian_text, english_text);
      // Skipped before the key is registered, so a rejected pair leaves no trace in the counts or
      // the evidence.
      if (reason && !include_rejected) continue;
      const Plain evidence{{"russian_file", os::path_text(pair.russian_path.filename())},
                           {"english_file", os::path_text(pair.english_path.filename())},
                           {"locator", stable_locator(field_text(match.russian, "locator"))},
                           {"match_method", match.method}};
      // The English text and the kind are part of the key, so one Russian text with two
      // translations stays as two candidates.
      const auto key = std::make_tuple(text::phrase_key(russian_text), text::fold_case(english_text), kind);
      // The current size is the position a new candidate will take. For a known key emplace
      // changes nothing and returns the existing entry.
      const auto [it, inserted] = known.emplace(key, candidates.size());
      if (inserted) {
        candidates.push_back(TranslationCandidate{russian_text, english_text, kind, match.confidence, 1,
                                                  Plain::array({evidence}), reason});
        continue;
      }
      TranslationCandidate& candidate = candidates[it->second];
      candidate.occurrences += 1;
      // A repeated pair keeps the texts of its first sighting and the lowest confidence: 1.0
      // followed by 0.95 leaves 0.95, with two occurrences and two pieces of evidence.
      candidate.confidence = std::min(candidate.confidence, match.confidence);
      candidate.evidence.push_back(evidence);
    }
  }
  // Sorting must wait until the loop is over, as it makes the positions in the map stale. Being
  // stable, it keeps candidates of equal kind and folded Russian text in the order found.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return text::fold_case(a.russian) < text::fold_case(b.russian);
  });
  return candidates;
}

}  // namespace translation::corpus
