// The technical requirements translated point by point, sentence by sentence where a point has no entry.
#include "translation/drawing_plan/technical_demand.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <set>

#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_cleaning.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_members.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/drawing_plan/internal.hpp"
#include "translation/registry/dictionary_reader.hpp"

namespace translation::drawing_plan {

using corvane::RuntimeError;

namespace detail {

// A text with n line feeds gives n + 1 lines: "a\n" gives "a" and "", and an empty text gives one
// empty line. The result is never empty, and `append_line_mappings` relies on this when it
// computes `raw_lines - 1`.
std::vector<std::string> split_at_lf(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

// With "\n" as separator this undoes `split_at_lf`. An empty list and a list of one empty string
// both give an empty text.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// `prepared_` is initialised from `*own_prepared_`, and members are initialised in the order of
// their declaration, not of this list. `own_prepared_` must therefore stay declared before
// `prepared_`.
PlanDictionary::PlanDictionary(const Dictionary& dictionary)
    : dictionary_(dictionary),
      sources_(dictionary),
      own_prepared_(std::in_place, dictionary),
      prepared_(*own_prepared_) {}

// Uses a preparation the caller already has, so that several plan dictionaries need not each build
// their own.
PlanDictionary::PlanDictionary(const Dictionary& dictionary, const PreparedDictionary& prepared)
    : dictionary_(dictionary), sources_(dictionary), prepared_(prepared) {}

bool PlanDictionary::matches(std::string_view text) const { return sources_.matches(text); }

TextTranslation PlanDictionary::translate(std::string_view text, bool allow_template_field_omission) const {
  if (!allow_template_field_omission) return translate_text(text, prepared_);
  // The variant that allows omitted template fields is built when first asked for, so plans that
  // never ask don't pay for it. `call_once` lets threads share a const dictionary; if the
  // construction throws, the next call tries again.
  std::call_once(omitting_once_, [this] { omitting_ = std::make_unique<PreparedDictionary>(dictionary_, true); });
  return translate_text(text, *omitting_);
}

std::string strict_translation(std::string_view source, const PlanDictionary& dictionary,
                               bool allow_template_field_omission) {
  // The key check comes before the translation because `translate` alone could succeed without an
  // exact entry. Callers such as `point_target` take the exception as the sign to try smaller
  // pieces.
  if (!dictionary.matches(source))
    throw RuntimeError("Для пробного объекта нет точного словарного ключа с теми же переносами.");
  const auto translation = dictionary.translate(source, allow_template_field_omission);
  // A result equal to the source is an error too, so a returned text is sure to change something.
  if (!translation.complete() || translation.translated_text == source)
    throw RuntimeError("Словарь не дал полный изменяющий текст перевод.");
  return translation.translated_text;
}

const Plain& field(const Plain& map, std::string_view key) { return corvane::member_or_null(map, key); }

std::string text_field(const Plain& map, std::string_view key) {
  const Plain& value = field(map, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Lets callers loop over a field that may be missing or of another type. The empty array is
// static, so the returned reference stays valid after the call.
const Plain& list(const Plain& value) {
  static const Plain empty = Plain::array();
  return value.is_array() ? value : empty;
}

bool is_integer(const Plain& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// The fallback covers a missing field and also a value of another type, such as "5" as a string or
// 5.0. A wrong type therefore looks the same as an absent number.
std::int64_t int_field(const Plain& map, std::string_view key, std::int64_t fallback) {
  const Plain& value = field(map, key);
  return is_integer(value) ? value.get<std::int64_t>() : fallback;
}

std::optional<std::vector<std::string>> match_groups(const QRegularExpression& pattern, std::string_view text) {
  const auto match = pattern.match(corvane::text::to_qstring(text));
  if (!match.hasMatch()) return std::nullopt;
  std::vector<std::string> groups;
  // Group 0, the whole match, is left out, so element 0 is the first capture. A group that took no
  // part in the match gives an empty string, which keeps the positions fixed.
  for (int i = 1; i <= pattern.captureCount(); ++i) groups.push_back(corvane::text::from_qstring(match.captured(i)));
  return groups;
}

}  // namespace detail

namespace {

using detail::join;
using detail::split_at_lf;

using detail::is_integer;

// Whether the metadata describes each of `count` lines as the line map needs.
bool describes_every_line(const Plain& metadata, std::size_t count) {
  // One entry too many or too few rejects the whole metadata, because entries are paired with
  // lines by position.
  if (!metadata.is_array() || metadata.size() != count) return false;
  return std::all_of(metadata.begin(), metadata.end(), [](const Plain& entry) {
    return entry.is_object() && entry.contains("new_line") && entry.at("new_line").is_boolean() &&
           entry.contains("numbering") && is_integer(entry.at("numbering"));
  });
}

// The mappings of one group's target lines; `offset` counts the raw lines before the group.
void append_line_mappings(Plain& mappings, std::size_t offset, std::size_t raw_lines, std::size_t target_lines,
                          bool translated) {
  for (std::size_t t = 0; t < target_lines; ++t) {
    // The template is the raw line at the same place in the group. Target lines beyond the last
    // raw line reuse that last one.
    const std::size_t template_index = offset + std::min(t, raw_lines - 1);
    Plain indexes = Plain::array();
    if (translated) {
      // Splits the raw lines over the target lines in contiguous runs without gap or overlap. With
      // offset 4, three raw and two target lines, the first target line gets 4 and the second gets
      // 5 and 6.
      const std::size_t from = offset + t * raw_lines / target_lines;
      const std::size_t to = offset + (t + 1) * raw_lines / target_lines;
      for (std::size_t i = from; i < to; ++i) indexes.push_back(i);
    }
    // With more target than raw lines some runs are empty: one raw line and two target lines give
    // 0..0 and 0..1. The template line fills the gap, so each mapping names at least one source
    // line.
    if (indexes.empty()) indexes.push_back(template_index);
    mappings.push_back(Plain{{"templateIndex", template_index},
                             {"sourceLineIndexes", std::move(indexes)},
                             {"continuation", translated && t > 0}});
  }
}

struct PointTarget {
  std::string target;
  bool translated = false;
};

// The point's strict translation, else its sentences translated where the
// dictionary knows them; what stays Russian is recorded as missing.
PointTarget point_target(const analysis::PointGroup& group, const detail::PlanDictionary& dictionary,
                         const analysis::TechnicalTerms& terms, std::vector<std::string>& missing) {
  // The linear search keeps the texts in the order they were first met, which a set would lose.
  auto record_missing = [&missing](const std::string& text) {
    if (std::find(missing.begin(), missing.end(), text) == missing.end()) missing.push_back(text);
  };
  // A point without Cyrillic needs no translation, so it keeps its raw text and isn't reported as
  // missing. The false flag later gives its lines one-to-one mappings.
  if (group.point.empty() || !analysis::has_cyrillic_letter(group.point)) return {group.raw, false};
  try {
    return {detail::strict_translation(group.point, dictionary), true};
  } catch (const RuntimeError&) {
    // No entry for the whole point: its sentences are tried one by one below.
  }
  const auto parts = analysis::split_technical_demand_sentences_with_candidates(group.point, terms).parts;
  std::vector<std::string> targets;
  std::vector<std::string> untranslated;
  bool changed = false;
  for (const auto& part : parts) {
    // A part without a Russian letter (the point's number "2.") is written as it stands: nothing of it is missing.
    if (!analysis::has_cyrillic_letter(part)) {
      targets.push_back(part);
      continue;
    }
    try {
      targets.push_back(detail::strict_translation(part, dictionary));
      // Set by a real translation alone. Parts copied without a Russian letter don't count, so a
      // translated number can't make a point look translated.
      changed = true;
    } catch (const RuntimeError&) {
      targets.push_back(part);  // stays in Russian
      untranslated.push_back(part);
    }
  }
  // When no sentence was translated, the whole point is recorded instead of its sentences, so the
  // missing entry is named once and in full. The raw group is returned untouched, with its own
  // line breaks.
  if (!changed) {
    record_missing(group.point);
    return {group.raw, false};
  }
  for (const auto& part : untranslated) record_missing(part);
  return {_join_technical_sentence_targets(group.point, parts, targets), true};
}

}  // namespace

// A value that is neither null nor a string is written as JSON text, so the number 5 becomes "5"
// and can be compared with a line.
std::string _normalized_lines(const Plain& value) {
  if (value.is_null()) return {};
  return corvane::text::unify_line_endings(value.is_string() ? value.get<std::string>() : value.dump());
}

Plain _technical_demand_source_line_map(const std::string& source, const Plain& line_metadata) {
  const auto lines = split_at_lf(corvane::text::unify_line_endings(source));
  Plain map = Plain::array();
  // Incomplete metadata is not an error here: the caller gets an empty list and decides. Once the
  // metadata is complete, a contradiction in any entry throws.
  if (!describes_every_line(line_metadata, lines.size())) return map;
  for (std::size_t position = 0; position < lines.size(); ++position) {
    const Plain& entry = line_metadata.at(position);
    // A missing index takes the line's own position. An index that is present must equal it, so
    // entries in another order are refused and not sorted.
    const Plain index = entry.value("source_line_index", Plain(position));
    if (!is_integer(index) || index.get<std::int64_t>() != static_cast<std::int64_t>(position))
      throw RuntimeError(std::string(TT_LINE_INDEX_MESSAGE));
    std::string text = lines[position];
    // The text is optional, and null stands for an empty line. Line endings are unified first, so
    // a CR LF inside the text does not by itself cause a mismatch.
    if (entry.contains("text")) text = entry.at("text").is_null() ? std::string() : _normalized_lines(entry.at("text"));
    if (text != lines[position]) throw RuntimeError(std::string(TT_LINE_TEXT_MESSAGE));
    const bool new_line = entry.at("new_line").get<bool>();
    const auto numbering = entry.at("numbering").get<std::int64_t>();
    // An explicit boolean wins. Otherwise a line counts as structurally empty when it has no text,
    // starts a new line and has numbering 0.
    const bool structural_empty = entry.contains("structural_empty") && entry.at("structural_empty").is_boolean()
                                      ? entry.at("structural_empty").get<bool>()
                                      : lines[position].empty() && new_line && numbering == 0;
    map.push_back(Plain{{"source_line_index", position},
                        {"text", lines[position]},
                        {"new_line", new_line},
                        {"numbering", numbering},
                        {"structural_empty", structural_empty}});
  }
  return map;
}

std::string _join_technical_sentence_targets(const std::string& point, const std::vector<std::string>& parts,
                                             const std::vector<std::string>& targets) {
  // Without one target for each part the gaps can't be assigned, so the targets are joined with
  // single spaces.
  if (parts.size() != targets.size()) return join(targets, " ");
  std::vector<std::size_t> starts;
  std::vector<std::size_t> ends;
  std::size_t cursor = 0;
  for (const auto& part : parts) {
    // The search goes on from the end of the previous part, so a sentence that occurs twice is
    // found at its second place the second time. A part not found word for word falls back to
    // spaces.
    const auto found = point.find(part, cursor);
    if (found == std::string::npos) return join(targets, " ");
    starts.push_back(found);
    cursor = found + part.size();
    ends.push_back(cursor);
  }
  std::string out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) {
      const auto between = std::string_view(point).substr(ends[i - 1], starts[i] - ends[i - 1]);
      // Line feeds between two sentences are kept in number, and any other gap becomes one space.
      // "A.\n\nB." keeps two line feeds, while two spaces, or no gap at all, give one space.
      const auto breaks = static_cast<std::size_t>(std::count(between.begin(), between.end(), '\n'));
      out += breaks > 0 ? std::string(breaks, '\n') : std::string(" ");
    }
    out += targets[i];
  }
  return out;
}

TechnicalDemandTranslation _translate_technical_demand(const std::string& source, const Dictionary& dictionary,
                                                       const analysis::TermList& abbreviations,
                                                       const analysis::TermList& acronyms,
                                                       const std::vector<std::string>& rejected_acronyms,
                                                       const std::optional<Plain>& line_metadata) {
  return detail::translate_technical_demand(source, detail::PlanDictionary(dictionary),
                                            analysis::TechnicalTerms(abbreviations, acronyms, rejected_acronyms),
                                            line_metadata);
}

TechnicalDemandTranslation detail::translate_technical_demand(const std::string& source,
                                                              const PlanDictionary& dictionary,
                                                              const analysis::TechnicalTerms& terms,
                                                              const std::optional<Plain>& line_metadata) {
  // Groups are handled in source order, and `offset` advances by raw lines, not target lines,
  // because the mappings point into the source. A group of three raw lines starting at 0 puts the
  // next group at 3, whatever its translation's length.
  TechnicalDemandTranslation result;
  const auto groups = analysis::split_technical_demand_point_groups(source, terms, line_metadata);
  std::vector<std::string> group_targets;
  std::size_t offset = 0;
  for (const auto& group : groups) {
    const auto raw_lines = split_at_lf(group.raw).size();
    const auto target = point_target(group, dictionary, terms, result.missing);
    const auto target_lines = split_at_lf(target.target).size();
    append_line_mappings(result.line_mappings, offset, raw_lines, target_lines, target.translated);
    group_targets.push_back(target.target);
    offset += raw_lines;
  }
  result.target = join(group_targets, "\n");
  // Each group adds as many mappings as its target has lines, and joining with one line feed keeps
  // that sum. With no groups the target still counts as one empty line against zero mappings, so
  // this throws.
  if (result.line_mappings.size() != split_at_lf(result.target).size())
    throw RuntimeError(std::string(TT_LINE_MAPPING_MESSAGE));
  return result;
}

TechnicalSentenceBoundaries _technical_sentence_boundaries(const std::filesystem::path& dictionary_path) {
  static constexpr const char* QUERIES[] = {
      "SELECT value FROM technical_abbreviations ORDER BY value",
      "SELECT value FROM technical_acronyms ORDER BY value",
      "SELECT value FROM technical_acronym_candidates WHERE status = 'rejected' ORDER BY value",
  };
  TechnicalSentenceBoundaries lists;
  // Runs parallel to `QUERIES`: result i goes into list i, so both arrays and the loop bound must
  // change together.
  std::vector<std::string>* targets[] = {&lists.abbreviations, &lists.acronyms, &lists.rejected_acronyms};
  // Noted before the database is opened, so a read that then fails is noted as well.
  registry::_note_dictionary_database_read();
  try {
    // The connection closes with this scope, also when a read fails.
    SQLite::Database db(registry::read_only_sqlite_uri(dictionary_path), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    for (std::size_t i = 0; i < 3; ++i) {
      SQLite::Statement query(db, QUERIES[i]);
      while (query.executeStep()) {
        const auto column = query.getColumn(0);
        // A null value becomes an empty string and keeps its row.
        targets[i]->push_back(column.isNull() ? std::string() : column.getString());
      }
    }
  } catch (const SQLite::Exception& error) {
    throw RuntimeError("Не удалось прочитать списки сокращений " + os::path_text(dictionary_path) + ": " +
                       error.what());
  }
  return lists;
}

}  // namespace translation::drawing_plan
