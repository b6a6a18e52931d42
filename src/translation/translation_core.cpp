// The dictionary rules: the dictionary key, templates, the translation of one text, output paths.
#include "translation/translation_core.hpp"

#include <QRegularExpression>
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "analysis/text_rules/text_cleaning.hpp"
#include "corvane/errors.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace translation {

namespace text = corvane::text;
namespace fs = std::filesystem;

namespace {

// Turns dictionary entries into lookups, translates single texts with them, and works out where a
// translated copy goes. Stored sources and looked-up texts pass through the same normalisation, so
// they compare as equal keys; sources with fields such as {n} are also compiled into patterns kept
// in an index. A text is tried whole first, by exact key and then by template, next by sentence
// part, and last by Cyrillic phrase, with the unknown phrases collected. The prepared classes do
// the normalising and compiling once, in their constructors, and their lookups change nothing.
const QRegularExpression& template_field_regex() {
  // Built on the first call and shared afterwards; the language guarantees a single initialisation
  // even when several threads arrive together.
  static const QRegularExpression regex = text::unicode_regex(TEMPLATE_FIELD);
  return regex;
}

const QRegularExpression& cyrillic_fragment_regex() {
  static const QRegularExpression regex = text::unicode_regex(CYRILLIC_FRAGMENT);
  return regex;
}

const QRegularExpression& full_designation_regex() {
  static const QRegularExpression regex = text::unicode_regex(FULL_DOCUMENT_DESIGNATION, true);
  return regex;
}

std::string braced(const std::string& name) { return "{" + name + "}"; }

// The field names of one text in order, repeats included; raises on stray
// braces and on names that differ only in case.
std::vector<std::string> template_fields(std::string_view value, std::string_view column) {
  if (value.find_first_of("{}") == std::string_view::npos) return {};  // most entries: no field, no brace
  const QString q = text::to_qstring(value);
  std::vector<std::string> names;
  // Collects the text outside the fields. Once all well-formed fields are cut out, a brace left
  // here belongs to none of them: "лист {n" keeps its "{" and is refused.
  QString rest;
  qsizetype last = 0;
  for (auto it = template_field_regex().globalMatch(q); it.hasNext();) {
    auto match = it.next();
    names.push_back(text::from_qstring(match.captured(1)));
    rest += q.mid(last, match.capturedStart() - last);
    last = match.capturedEnd();
  }
  rest += q.mid(last);
  if (rest.contains(u'{') || rest.contains(u'}'))
    throw corvane::ArgumentError("Некорректные фигурные скобки в поле «" + std::string(column) +
                                 "»: используйте именованный шаблон вида {n}.");
  // Repeating {n} is fine, but {n} beside {N} is refused: template_pattern folds names, so the two
  // would become one group and have to hold the same number.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string folded = text::fold_case(names[i]);
    for (std::size_t j = 0; j < i; ++j) {
      if (names[j] != names[i] && text::fold_case(names[j]) == folded)
        throw corvane::ArgumentError("Имена полей шаблона не должны различаться только регистром: " + braced(names[j]) +
                                     " и " + braced(names[i]) + ".");
    }
  }
  return names;
}

// The set makes the order in the message alphabetical by bytes and free of repeats, whatever the
// order in the text.
std::string braced_list(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += braced(name);
  }
  return out;
}

// One template source, compiled: a full, case-insensitive match over a key
// whose numbered groups are the first fields of each name.
struct Template {
  QRegularExpression pattern;
  std::string leading_literal;                      // the key before its first field: a cheap first test
  std::string trailing_literal;                     // the key after its last field
  std::vector<std::pair<std::string, int>> groups;  // folded name, capture group
  std::string target;
};

// The pattern of a normalised template source; nothing when it has no field.
std::optional<Template> template_pattern(const std::string& key) {
  const QString q = text::to_qstring(key);
  QString pattern;
  Template compiled;
  qsizetype last = 0;
  int next_group = 1;
  for (auto it = template_field_regex().globalMatch(q); it.hasNext();) {
    auto match = it.next();
    const QString literal = q.mid(last, match.capturedStart() - last);
    // Set only until the first group exists, so later literals never overwrite it. It stays empty
    // when the key begins with a field.
    if (compiled.groups.empty()) compiled.leading_literal = text::from_qstring(literal);
    // Escaping makes characters such as "." or "(" in a dictionary source match only themselves.
    pattern += QRegularExpression::escape(literal);
    const std::string name = text::fold_case(text::from_qstring(match.captured(1)));
    auto known = std::find_if(compiled.groups.begin(), compiled.groups.end(),
                              [&](const auto& group) { return group.first == name; });
    // The first use of a name opens a capture group and a repeat refers back to it: "лист {n} из
    // {n}" matches "лист 3 из 3" but not "лист 3 из 4". The numbering counts one group per new
    // name, so TEMPLATE_NUMBER must not contain a capturing group of its own.
    if (known == compiled.groups.end()) {
      compiled.groups.emplace_back(name, next_group++);
      pattern += "(" + text::to_qstring(TEMPLATE_NUMBER) + ")";
    } else {
      // The braced form keeps the group number apart from a digit that follows; a plain \1 before
      // a literal 0 would read as \10.
      pattern += "\\g{" + QString::number(known->second) + "}";
    }
    last = match.capturedEnd();
  }
  if (compiled.groups.empty()) return std::nullopt;
  compiled.trailing_literal = text::from_qstring(q.mid(last));
  pattern += QRegularExpression::escape(q.mid(last));
  // Anchoring both ends makes the pattern cover the whole key, so "лист {n}" does not match "лист
  // 3 а".
  compiled.pattern = text::unicode_regex(text::from_qstring(QRegularExpression::anchoredPattern(pattern)), true);
  return compiled;
}

bool starts_with(std::string_view value, std::string_view prefix) {
  return value.size() >= prefix.size() && value.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view value, std::string_view suffix) {
  return value.size() >= suffix.size() && value.substr(value.size() - suffix.size()) == suffix;
}

// Compiled templates indexed by the literal text before their first field.
// Keys and literals are folded alike, so a template whose literal parts do not
// begin and end the key cannot match it and is never run; trying every
// template on every text made a plan grow with texts times templates.
class TemplateIndex {
 public:
  bool empty() const { return templates_.empty(); }

  void add(Template compiled) {
    // This refers into the argument, so its last use has to come before the move at the end.
    const std::string& lead = compiled.leading_literal;
    auto [bucket, inserted] = by_leading_.try_emplace(lead);
    if (inserted) lengths_.insert(std::upper_bound(lengths_.begin(), lengths_.end(), lead.size()), lead.size());
    // The size before the push is the position the new template is about to take.
    bucket->second.push_back(templates_.size());
    templates_.push_back(std::move(compiled));
  }

  // The templates that can match the key, in the order they were added.
  std::vector<const Template*> candidates(const std::string& key) const {
    std::vector<std::size_t> found;
    for (std::size_t length : lengths_) {
      // Lengths ascend, so once one exceeds the key no later one can fit.
      if (length > key.size()) break;
      // Lengths count UTF-8 bytes. For the key "лист 3" the literal "лист " has length 9, and the
      // first 9 bytes of the key find its bucket. A template that begins with a field has length 0
      // and is considered for every key.
      const auto bucket = by_leading_.find(key.substr(0, length));
      if (bucket == by_leading_.end()) continue;
      for (std::size_t index : bucket->second)
        if (ends_with(key, templates_[index].trailing_literal)) found.push_back(index);
    }
    // Buckets are visited by literal length, so sorting the indices restores the order of adding,
    // which decides which template wins.
    std::sort(found.begin(), found.end());
    // Different literals of equal length each record that length, so one bucket can be read more
    // than once; this drops the repeated indices.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    // The pointers lead into templates_, so they hold only until the next add, which may
    // reallocate the vector. Passing both literal tests is no match yet: for "а{n}а" the key "а"
    // passes both, and the pattern rejects it.
    std::vector<const Template*> out;
    out.reserve(found.size());
    for (std::size_t index : found) out.push_back(&templates_[index]);
    return out;
  }

 private:
  std::vector<Template> templates_;
  // Holds positions and not pointers, because templates_ may move its elements as it grows.
  std::unordered_map<std::string, std::vector<std::size_t>> by_leading_;
  std::vector<std::size_t> lengths_;  // distinct lengths of the leading literals, ascending
};

// The target of the first template whose pattern matches the whole key, its
// fields (names compared without case) filled with the captured numbers.
std::optional<std::string> apply_template(const std::string& key, const TemplateIndex& templates) {
  if (templates.empty()) return std::nullopt;
  const QString q = text::to_qstring(key);
  for (const Template* found : templates.candidates(key)) {
    const Template& candidate = *found;
    auto match = candidate.pattern.match(q);
    if (!match.hasMatch()) continue;
    const QString target = text::to_qstring(candidate.target);
    QString filled;
    qsizetype last = 0;
    // Walks the fields of the target: with source "лист {n}" and target "Sheet {n}", the key "лист
    // 3" gives "Sheet 3". The target may repeat or reorder fields, and one without a group is
    // copied as written, braces included.
    for (auto it = template_field_regex().globalMatch(target); it.hasNext();) {
      auto field = it.next();
      filled += target.mid(last, field.capturedStart() - last);
      const std::string name = text::fold_case(text::from_qstring(field.captured(1)));
      auto group = std::find_if(candidate.groups.begin(), candidate.groups.end(),
                                [&](const auto& g) { return g.first == name; });
      filled += group == candidate.groups.end() ? field.captured(0) : match.captured(group->second);
      last = field.capturedEnd();
    }
    filled += target.mid(last);
    return text::from_qstring(filled);
  }
  return std::nullopt;
}

std::string visible_text(std::string_view value) { return analysis::clean_kompas_text(value, true); }

bool is_blank(std::string_view value) { return text::trim(value).empty(); }

// The part with its visible text replaced, its outer white space kept.
std::string replace_visible(const std::string& part, const std::string& target) {
  // Works on code points, so a white-space character of several bytes is tested whole and never
  // split.
  const std::u32string chars = text::to_u32(part);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && text::is_white_space(chars[begin])) ++begin;
  while (end > begin && text::is_white_space(chars[end - 1])) --end;
  // "  Деталь " with the target "Part" gives "  Part ". Everything between the outer white space
  // goes, markup included. A part of nothing but white space would be kept with the target
  // appended.
  return text::from_u32(std::u32string_view(chars).substr(0, begin)) + target +
         text::from_u32(std::u32string_view(chars).substr(end));
}

// One sentence part without a whole entry: each Cyrillic phrase replaced by
// its target when its key is stored; unknown phrases are collected.
std::string replace_fragments(const std::string& part, const PreparedDictionary& dictionary,
                              std::vector<std::string>& missing) {
  const QString q = text::to_qstring(part);
  QString out;
  qsizetype last = 0;
  for (auto it = cyrillic_fragment_regex().globalMatch(q); it.hasNext();) {
    auto match = it.next();
    out += q.mid(last, match.capturedStart() - last);
    const std::string phrase = text::from_qstring(match.captured(0));
    // Only exact keys are asked for here; templates are tried on whole texts and sentence parts.
    if (const std::string* target = dictionary.find_key(normalized_phrase(phrase))) {
      out += text::to_qstring(match_source_case(phrase, *target));
    } else {
      out += match.captured(0);
      // The list is shared by all the parts of one text, so a phrase unknown in two of them is
      // recorded once, at its first place.
      if (std::find(missing.begin(), missing.end(), phrase) == missing.end()) missing.push_back(phrase);
    }
    last = match.capturedEnd();
  }
  out += q.mid(last);
  return text::from_qstring(out);
}

}  // namespace

std::string normalized_phrase(std::string_view value) {
  // Each step on the text as it stands: one folded copy, the lines collapsed into the answer.
  const std::string folded = value.find('\r') == std::string_view::npos
                                 ? text::phrase_key(value)
                                 : text::phrase_key(text::unify_line_endings(value));
  // A view into folded, which must therefore outlive the loop. Trimming first removes blank lines
  // at both ends, so the loop sees only inner line breaks.
  const std::string_view key = text::trim_view(folded);
  std::string out;
  out.reserve(key.size());
  std::size_t start = 0;
  // Each line is collapsed by itself and rejoined with a newline; collapsing the whole text at
  // once could turn line breaks into spaces and make a two-line text equal to a one-line one. An
  // empty key passes once and gives an empty result.
  while (true) {
    auto end = key.find('\n', start);
    text::append_collapsed_white_space(out, key.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The target comes back exactly as stored and the source phrase is ignored, so the letter case of
// a translated phrase is the dictionary's.
std::string match_source_case(std::string_view, std::string_view target) { return std::string(target); }

void validate_template_pair(std::string_view source, std::string_view target, bool allow_missing_target_fields) {
  const auto source_list = template_fields(source, SOURCE_COLUMN);
  const auto target_list = template_fields(target, TARGET_COLUMN);
  // Sets ignore repeats, so the source "{n}" accepts the target "{n} {n}". Names are compared here
  // with their case: a target "{N}" for the source "{n}" counts as an extra field.
  const std::set<std::string> source_names(source_list.begin(), source_list.end());
  const std::set<std::string> target_names(target_list.begin(), target_list.end());
  std::set<std::string> extra, dropped;
  std::set_difference(target_names.begin(), target_names.end(), source_names.begin(), source_names.end(),
                      std::inserter(extra, extra.end()));
  if (!extra.empty())
    throw corvane::ArgumentError("Английский шаблон содержит поля, которых нет в русском: " + braced_list(extra));
  std::set_difference(source_names.begin(), source_names.end(), target_names.begin(), target_names.end(),
                      std::inserter(dropped, dropped.end()));
  // A dropped field loses a number from the text, so it needs the caller's permission; an extra
  // field has no number to fill it and is refused regardless.
  if (!dropped.empty() && !allow_missing_target_fields)
    throw corvane::ArgumentError("Английский шаблон не переносит поля русского шаблона: " + braced_list(dropped));
}

// Normalises and compiles the sources anew on each call, stopping at the first match. For many
// texts against one list, PreparedSources does that work once; the two must keep giving the same
// answer.
bool matches_dictionary_source(std::string_view value, const std::vector<std::string>& sources) {
  const std::string key = normalized_phrase(visible_text(value));
  for (const auto& source : sources) {
    const std::string source_key = normalized_phrase(source);
    // An empty source is skipped, so it cannot match an empty text.
    if (source_key.empty()) continue;
    std::vector<std::string> fields;
    try {
      fields = template_fields(source_key, SOURCE_COLUMN);
    } catch (const corvane::ArgumentError&) {
      continue;  // an invalid source never matches
    }
    // Compared only after the fields were validated, so a source with stray braces does not match
    // even a text identical to it.
    if (source_key == key) return true;
    if (fields.empty()) continue;
    if (auto compiled = template_pattern(source_key)) {
      if (compiled->pattern.match(text::to_qstring(key)).hasMatch()) return true;
    }
  }
  return false;
}

struct PreparedSources::Data {
  std::unordered_set<std::string> keys;  // the keys of the valid sources
  TemplateIndex templates;
};

// The same rule as `matches_dictionary_source`, with each source normalised,
// validated and compiled here once.
PreparedSources::PreparedSources(const std::vector<std::string>& sources) : data_(std::make_unique<Data>()) {
  data_->keys.reserve(sources.size());
  for (const auto& source : sources) {
    std::string key = normalized_phrase(source);
    if (key.empty()) continue;
    try {
      // Called only for its exception; the names it returns are not needed.
      template_fields(key, SOURCE_COLUMN);
    } catch (const corvane::ArgumentError&) {
      continue;  // an invalid source never matches
    }
    // The template is compiled before the key is moved into the set. A source with fields goes
    // into both, so a text that literally contains "{n}" is found as well.
    if (auto compiled = template_pattern(key)) data_->templates.add(std::move(*compiled));
    data_->keys.insert(std::move(key));
  }
}

namespace {
std::vector<std::string> sources_of(const Dictionary& dictionary) {
  std::vector<std::string> sources;
  sources.reserve(dictionary.size());
  for (const auto& entry : dictionary) sources.push_back(entry.first);
  return sources;
}
}  // namespace

PreparedSources::PreparedSources(const Dictionary& dictionary) : PreparedSources(sources_of(dictionary)) {}
// These are defined here, where Data is complete, because unique_ptr needs the full type to
// destroy it.
PreparedSources::~PreparedSources() = default;
PreparedSources::PreparedSources(PreparedSources&&) noexcept = default;
PreparedSources& PreparedSources::operator=(PreparedSources&&) noexcept = default;

bool PreparedSources::matches(std::string_view value) const {
  // The key must be built exactly as the constructor built its own, or equal phrases would miss
  // each other. The hash lookup answers plain entries before a pattern is run.
  const std::string key = normalized_phrase(visible_text(value));
  if (data_->keys.contains(key)) return true;
  if (data_->templates.empty()) return false;
  const QString q = text::to_qstring(key);
  for (const Template* candidate : data_->templates.candidates(key))
    if (candidate->pattern.match(q).hasMatch()) return true;
  return false;
}

struct PreparedDictionary::Data {
  std::unordered_map<std::string, std::string> keys;
  TemplateIndex templates;
};

// Decides at construction which entries take part. Those with a blank target, an empty key or
// fields that fail validation are left out, so their phrases are later treated as unknown.
PreparedDictionary::PreparedDictionary(const Dictionary& dictionary, bool allow_template_field_omission)
    : data_(std::make_unique<Data>()), allow_template_field_omission_(allow_template_field_omission) {
  data_->keys.reserve(dictionary.size());
  for (const auto& [source, target] : dictionary) {
    if (is_blank(target)) continue;
    try {
      validate_template_pair(source, target, allow_template_field_omission);
    } catch (const corvane::ArgumentError&) {
      continue;  // a bad entry never stops a translation
    }
    std::string key = normalized_phrase(source);
    if (key.empty()) continue;
    // Sources that differ only in what normalisation removes share one slot, and the one met later
    // in the dictionary's order stays.
    data_->keys[key] = target;
    if (auto compiled = template_pattern(key)) {
      // The target is kept as written, not folded, so its capitals and its field names reach the
      // output unchanged.
      compiled->target = target;
      data_->templates.add(std::move(*compiled));
    }
  }
}

PreparedDictionary::~PreparedDictionary() = default;
PreparedDictionary::PreparedDictionary(PreparedDictionary&&) noexcept = default;
PreparedDictionary& PreparedDictionary::operator=(PreparedDictionary&&) noexcept = default;

// The key must already be normalised. The pointer leads into the map and must not be used after
// this dictionary is destroyed.
const std::string* PreparedDictionary::find_key(const std::string& key) const {
  auto found = data_->keys.find(key);
  return found == data_->keys.end() ? nullptr : &found->second;
}

std::optional<std::string> PreparedDictionary::lookup(std::string_view visible) const {
  const std::string key = normalized_phrase(visible);
  // An exact entry wins over a template: with both "лист 3" and "лист {n}" stored, the text "лист
  // 3" takes the first.
  if (const std::string* target = find_key(key)) return *target;
  return apply_template(key, data_->templates);
}

TextTranslation translate_text(std::string_view value, const Dictionary& dictionary, bool whole_only,
                               bool allow_template_field_omission) {
  // Prepares the whole dictionary for this one text. A caller with many texts should build a
  // PreparedDictionary once and use the other overload.
  return translate_text(value, PreparedDictionary(dictionary, allow_template_field_omission), whole_only);
}

TextTranslation translate_text(std::string_view value, const PreparedDictionary& dictionary, bool whole_only) {
  // The translation starts as a copy of the input, so an early return without a match hands the
  // text back unchanged.
  TextTranslation result{std::string(value), std::string(value), {}};
  const std::string visible = visible_text(value);
  // A whole entry replaces the complete value, outer white space and markup included, unlike the
  // sentence parts below, which keep their outer white space.
  if (auto target = dictionary.lookup(visible)) {
    result.translated_text = *target;
    return result;
  }
  // Comes after the whole lookup, so a text starting with "*" or matching the designation pattern
  // is still translated when it has an entry of its own. Without one it is left intact and
  // reported whole, never translated in pieces.
  if (whole_only || starts_with(visible, "*") || full_designation_regex().match(text::to_qstring(visible)).hasMatch()) {
    result.missing_phrases.push_back(visible);
    return result;
  }
  std::string translated;
  // Splits the original value and not its visible form, so what is not translated keeps its markup
  // and spacing.
  for (const auto& part : analysis::split_sentence_parts(value)) {
    const std::string part_visible = visible_text(part);
    // A part with no visible text skips the lookup and goes through replace_fragments, which
    // copies whatever holds no Cyrillic phrase.
    if (auto target = part_visible.empty() ? std::nullopt : dictionary.lookup(part_visible)) {
      translated += replace_visible(part, *target);
    } else {
      translated += replace_fragments(part, dictionary, result.missing_phrases);
    }
  }
  result.translated_text = std::move(translated);
  return result;
}

// Free text from the settings must never place a copy outside its folder, nor
// name a file the file system cannot hold.
bool output_suffix_allowed(std::string_view suffix) {
  // Refused anywhere in the suffix, so "a..b" fails too, not only a real step to the parent
  // folder.
  if (suffix.find("..") != std::string_view::npos) return false;
  // Read as unsigned so that the bytes of Russian letters, 0x80 and above, do not turn negative
  // and fail the control-character test.
  for (unsigned char c : suffix)
    if (c < 0x20 || c == 0x7F || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

void check_output_suffix(std::string_view suffix) {
  if (!output_suffix_allowed(suffix))
    throw corvane::ArgumentError("Недопустимый суффикс выходного файла: " + std::string(suffix));
}

fs::path output_path_for(const fs::path& source_path, const fs::path& project_root, std::string_view suffix,
                         std::string_view output_mode, const std::optional<fs::path>& output_root,
                         bool preserve_structure) {
  // Checked before the suffix becomes part of a path, in every mode.
  check_output_suffix(suffix);
  // The suffix goes between stem and extension: "a.spw" with "_EN" gives "a_EN.spw".
  const fs::path name = os::path_from_text(os::path_text(source_path.stem()) + std::string(suffix) +
                                           os::path_text(source_path.extension()));
  // Every mode other than "alongside" means a separate folder and needs output_root.
  if (output_mode == "alongside") return source_path.parent_path() / name;
  if (!output_root || output_root->empty())
    throw corvane::ArgumentError("Для отдельного сохранения не выбрана выходная папка.");
  // Only the file name counts here, so equal names from different folders give the same path.
  if (!preserve_structure) return *output_root / name;
  const fs::path source = os::resolve_path(source_path);
  const fs::path root = os::resolve_path(project_root);
  const fs::path folder = source.parent_path();
  const fs::path source_key = os::path_compare_key(folder);
  const fs::path root_key = os::path_compare_key(root);
  // Compares path elements and not characters, so the root "C:/proj" does not contain
  // "C:/project". The root lies above the source only when all its elements are used up.
  auto [root_end, source_at] = std::mismatch(root_key.begin(), root_key.end(), source_key.begin(), source_key.end());
  // A trailing separator of the root reads as an empty last element.
  if (root_end != root_key.end() && !(std::next(root_end) == root_key.end() && root_end->empty()))
    throw corvane::ArgumentError("Исходный файл находится вне выбранного проекта.");
  fs::path relative;
  auto original = folder.begin();
  // The keys serve only for comparing; the folders are taken from the original path to keep their
  // spelling. Both are walked in step, which relies on the key having the same elements as the
  // path. With root C:/P, source C:/P/Sub/a.spw, suffix "_EN" and output D:/Out, the shared
  // elements are skipped, "Sub" remains, and the result is D:/Out/Sub/a_EN.spw.
  for (auto it = source_key.begin(); it != source_at; ++it) ++original;
  for (; original != folder.end(); ++original) relative /= *original;
  return *output_root / relative / name;
}

}  // namespace translation
