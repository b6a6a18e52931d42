// Technical requirements cut into logical points and sentences, steered by the three term lists.
#include "analysis/technical_demand/technical_demand.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_cleaning.hpp"
#include "corvane/text.hpp"

namespace analysis {

namespace text = corvane::text;
using Json = nlohmann::ordered_json;

namespace {

std::vector<std::string> listed(const auto& values) { return std::vector<std::string>(values.begin(), values.end()); }

// The default sets are built once; a caller's lists are normalised by its TechnicalTerms.
const TermSet& default_abbreviations() {
  // A function-local static is built on first use, safely across threads, and outlives its
  // callers, so TechnicalTerms can hand out a reference to it.
  static const TermSet set = normalize_technical_abbreviations(listed(DEFAULT_TECHNICAL_ABBREVIATIONS));
  return set;
}

const TermSet& default_acronyms() {
  static const TermSet set = normalize_technical_acronyms(listed(DEFAULT_TECHNICAL_ACRONYMS));
  return set;
}

// The command is the two characters "$|", so callers step over it by two. The length test keeps a
// "$" at the end of the text from reading past it.
bool layout_command_at(const std::u32string& chars, std::size_t i) {
  return i + 1 < chars.size() && chars[i] == U'$' && chars[i + 1] == U'|';
}

// U+0410 to U+044F covers А to я; Ё and ё lie outside that range and are tested separately.
bool is_cyrillic_letter(char32_t c) { return (c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451; }
bool is_latin_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_opener(char32_t c) { return c == U'\u00AB' || c == U'"' || c == U'\'' || c == U'(' || c == U'[' || c == U'{'; }

// A half-open range: end is one past the last mark. kind is the first character of the run.
struct Punctuation {
  std::size_t start;
  std::size_t end;
  char32_t kind;
};

// The punctuation that ends a text, behind any closers and layout commands.
std::optional<Punctuation> trailing_punctuation(const std::u32string& chars) {
  std::size_t pos = chars.size();
  // Walks backwards to the last character that is neither a closer nor part of a command.
  // "Проверить.$|" has 12 characters; the command takes pos to 10, and the dot at 9 gives the
  // range 9 to 10.
  while (pos > 0) {
    if (pos >= 2 && layout_command_at(chars, pos - 2)) {
      pos -= 2;
    } else if (is_sentence_closer(chars[pos - 1])) {
      pos -= 1;
    } else {
      break;
    }
  }
  if (pos == 0) return std::nullopt;
  const char32_t last = chars[pos - 1];
  // A semicolon is reported alone, without the run search below, and text_groups lets it end a
  // point without asking boundary_decision.
  if (last == U';') return Punctuation{pos - 1, pos, U';'};
  if (!is_sentence_punctuation(last)) return std::nullopt;
  std::size_t start = pos - 1;
  while (start > 0 && is_sentence_punctuation(chars[start - 1])) --start;
  // The range covers the whole run, so three dots at 4 to 6 give start 4 and end 7.
  // boundary_decision needs the start to test the first dot for an abbreviation.
  return Punctuation{start, pos, chars[start]};
}

// Whether the text up to and including a "." ends with an accepted abbreviation.
bool ends_with_abbreviation(const std::u32string& chars, std::size_t dot,
                            const std::vector<std::u32string>& abbreviations) {
  // Folding and collapsing make the match independent of case and of repeated blanks. The terms
  // were folded when their set was built, so both sides compare alike.
  const std::u32string folded = text::to_u32(
      text::collapse_white_space(text::fold_case(text::from_u32(std::u32string_view(chars).substr(0, dot + 1)))));
  for (const auto& term : abbreviations) {
    // A term longer than the text would make the unsigned subtraction below wrap round. An empty
    // term would match anything.
    if (term.empty() || term.size() > folded.size()) continue;
    if (folded.compare(folded.size() - term.size(), term.size(), term) != 0) continue;
    if (folded.size() == term.size()) return true;
    // The term must start at a word edge. With the term "т.", the text "шт." has "ш" before the
    // match and is not accepted, while "и т." is.
    const auto before = static_cast<UChar32>(folded[folded.size() - term.size() - 1]);
    if (!u_isalpha(before) && !u_isdigit(before)) return true;
  }
  return false;
}

// split_end is the end of the finished sentence, or empty when the text runs on. A non-empty
// acronym_candidate marks a case that could not be settled, and then there is no split.
// resume_index lies at or behind the end of the run, so a scan that follows it moves forward.
struct Boundary {
  std::size_t resume_index;
  std::optional<std::size_t> split_end;
  std::string acronym_candidate;
};

// Whether a punctuation run ends a sentence, and where scanning goes on.
Boundary boundary_decision(const std::u32string& chars, std::size_t run_start, std::size_t run_end,
                           const TechnicalTerms& terms) {
  std::size_t cursor = run_end;
  // Closers and layout commands right behind the punctuation stay with the sentence they close, so
  // a split falls after them.
  while (cursor < chars.size()) {
    if (layout_command_at(chars, cursor)) {
      cursor += 2;
    } else if (is_sentence_closer(chars[cursor])) {
      cursor += 1;
    } else {
      break;
    }
  }
  // Punctuation with text directly behind it does not end a sentence: in "2.5" the cursor stops at
  // the 5. At the end of the text there is nothing to test, and the decision goes on below.
  if (cursor < chars.size() && !text::is_white_space(chars[cursor])) return {cursor, std::nullopt, ""};
  // Only a run that begins with a dot can belong to an abbreviation, and the text is tested up to
  // that first dot. Other runs go straight to the split.
  if (chars[run_start] == U'.' && ends_with_abbreviation(chars, run_start, terms.abbreviation_chars())) {
    // Skips blanks and opening quotes or brackets, so the word inside them decides whether the
    // sentence goes on.
    std::size_t next = cursor;
    while (next < chars.size() && (text::is_white_space(chars[next]) || is_opener(chars[next]))) ++next;
    std::size_t word_end = next;
    // The word is a run of letters with the digits attached to it, so "ГОСТ15" is taken whole.
    // When no letter comes first, the word stays empty.
    if (word_end < chars.size() && (is_latin_letter(chars[word_end]) || is_cyrillic_letter(chars[word_end]))) {
      while (word_end < chars.size() && (is_latin_letter(chars[word_end]) || is_cyrillic_letter(chars[word_end])))
        ++word_end;
      while (word_end < chars.size() && is_ascii_digit(chars[word_end])) ++word_end;
    }
    const std::string word = text::from_u32(std::u32string_view(chars).substr(next, word_end - next));
    const std::string folded_word = text::fold_case(word);
    // An abbreviation followed by a lower-case letter, a digit or a known acronym continues the
    // sentence: with "см." in the set, "см. черт" is not cut. At the end of the text there is no
    // next word, and the abbreviation's dot ends the sentence.
    if (next < chars.size()) {
      const auto c = static_cast<UChar32>(chars[next]);
      if (u_islower(c) || u_isdigit(c) || (!word.empty() && terms.acronyms().count(folded_word)))
        return {cursor, std::nullopt, ""};
    }
    // A word shaped like an acronym but in neither list could continue the sentence or start a new
    // one. It is returned for the caller to settle; a word already rejected falls through to the
    // split.
    if (!word.empty() && acronym_candidate_regex().match(text::to_qstring(word)).hasMatch() &&
        !terms.rejected().count(folded_word))
      return {cursor, std::nullopt, word};
  }
  return {cursor, cursor, ""};
}

std::string joined(const std::vector<std::string>& values, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += separator;
    out += values[i];
  }
  return out;
}

// Returns at least one line: empty text gives one empty line, and "a\n" gives "a" and "".
// structured_records compares this count with the metadata, so the final empty line needs a record
// too.
std::vector<std::string> source_lines(const std::string& value) {
  const std::string unified = text::unify_line_endings(value);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto end = unified.find('\n', start);
    lines.push_back(unified.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

struct LineRecord {
  bool new_line;
  std::int64_t numbering;
  bool structural_empty;
};

// The records of structured mode, or nothing (text mode).
std::optional<std::vector<LineRecord>> structured_records(const std::optional<Json>& metadata,
                                                          const std::vector<std::string>& lines) {
  // Metadata that does not match the lines one to one is not an error; the caller falls back to
  // the text mode. A single malformed record below has the same effect for the whole text.
  if (!metadata || !metadata->is_array() || metadata->size() != lines.size()) return std::nullopt;
  std::vector<LineRecord> records;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json& record = metadata->at(i);
    if (!record.is_object()) return std::nullopt;
    auto new_line = record.find("new_line");
    auto numbering = record.find("numbering");
    if (new_line == record.end() || !new_line->is_boolean()) return std::nullopt;
    if (numbering == record.end() || !numbering->is_number_integer()) return std::nullopt;
    LineRecord line{new_line->get<bool>(), numbering->get<std::int64_t>(), false};
    auto empty = record.find("structural_empty");
    // Without an explicit flag, a line counts as structurally empty when it starts a new line, has
    // numbering 0 and holds no characters. The raw line is tested, so a line of spaces does not
    // qualify.
    line.structural_empty = empty != record.end() && empty->is_boolean()
                                ? empty->get<bool>()
                                : line.new_line && line.numbering == 0 && lines[i].empty();
    records.push_back(line);
  }
  return records;
}

// Collects one group at a time: the source lines as they were, and beside them the cleaned lines
// that form the point. Both modes put each source line into exactly one group, so the raw texts in
// order still cover the whole input.
class GroupBuilder {
 public:
  void add_raw(const std::string& line) { raw_.push_back(line); }
  std::vector<std::string>& logical() { return logical_; }
  // Does nothing when no line is pending, so it can be called before a group has begun. Lines that
  // cleaned to nothing still give a group, with an empty point.
  void close(std::string_view logical_separator) {
    if (raw_.empty()) return;
    groups_.push_back({joined(raw_, "\n"), joined(logical_, logical_separator)});
    raw_.clear();
    logical_.clear();
  }
  // Unlike close, this does not test for pending lines; text_groups calls it after adding one. The
  // point comes ready-made because the caller has already joined it.
  void finish(std::string point) {
    groups_.push_back({joined(raw_, "\n"), std::move(point)});
    raw_.clear();
    logical_.clear();
  }
  void push(PointGroup group) { groups_.push_back(std::move(group)); }
  // Moves the groups out, so it must be the last call on the builder. Pending lines are not
  // included unless close or finish came before.
  std::vector<PointGroup> take() { return std::move(groups_); }

 private:
  std::vector<std::string> raw_, logical_;
  std::vector<PointGroup> groups_;
};

// Line records decide the groups and punctuation plays no part. A numbered new line starts a
// group, an unnumbered new line adds a line to the current point, and a line that is no new line
// continues the one before.
std::vector<PointGroup> structured_groups(const std::vector<std::string>& lines,
                                          const std::vector<LineRecord>& records) {
  GroupBuilder builder;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineRecord& record = records[i];
    // Ends the current group and stands as a group of its own with an empty point, so the blank
    // line keeps its place in the output.
    if (record.structural_empty) {
      builder.close("\n");
      builder.push({lines[i], ""});
      continue;
    }
    if (i > 0 && record.new_line && record.numbering > 0) builder.close("\n");
    builder.add_raw(lines[i]);
    const std::string clean = clean_kompas_text(lines[i]);
    auto& logical = builder.logical();
    // The first line of a group is pushed even when its record says it continues another. This
    // guarantees that back() below has an element.
    if (logical.empty() || record.new_line) {
      logical.push_back(clean);
    } else if (!clean.empty()) {
      logical.back() = clean_kompas_text(logical.back() + " " + clean);  // a visual break is glued
    }
  }
  builder.close("\n");
  return builder.take();
}

// Without records, punctuation decides. Lines pile up until the joined text ends with a mark that
// boundary_decision accepts, so a line without a final mark flows into the next one.
std::vector<PointGroup> text_groups(const std::vector<std::string>& lines, const TechnicalTerms& terms) {
  GroupBuilder builder;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    builder.add_raw(lines[i]);
    const std::string clean = clean_kompas_text(lines[i]);
    if (!clean.empty()) builder.logical().push_back(clean);
    const std::string candidate = joined(builder.logical(), " ");
    const std::u32string chars = text::to_u32(candidate);
    const auto trailing = trailing_punctuation(chars);
    if (!trailing) continue;
    // A semicolon, or a mark on the last line, ends the point at once. Other marks may belong to
    // an abbreviation and need a look at the next line.
    if (trailing->kind != U';' && i + 1 < lines.size()) {
      const std::string next = clean_kompas_text(lines[i + 1]);
      if (!next.empty()) {
        // The line break counts as white space, so the next line reads as the following word. The
        // probe begins with the same characters, so the offsets from trailing_punctuation stay
        // valid. An unsettled acronym gives no split either, and the lines stay together.
        const std::u32string probe = chars + U'\n' + text::to_u32(next);
        if (!boundary_decision(probe, trailing->start, trailing->end, terms).split_end) continue;
      }
    }
    builder.finish(candidate);
  }
  // Text left without an accepted final mark still becomes a point.
  builder.close(" ");
  return builder.take();
}

TermSet normalized_terms(const std::vector<std::string>& values, bool remove_stars) {
  TermSet out;
  for (const auto& value : values) {
    std::string folded = text::fold_case(value);
    // Stars go before trimming, so "см. *" becomes "см." without a trailing blank. Terms that end
    // up empty are dropped and duplicates merge in the set.
    if (remove_stars) std::erase(folded, '*');
    std::string stripped = text::trim(folded);
    if (!stripped.empty()) out.insert(std::move(stripped));
  }
  return out;
}

}  // namespace

// The final dot of an abbreviation must stay, because ends_with_abbreviation compares against text
// that includes the dot.
TermSet normalize_technical_abbreviations(const std::vector<std::string>& values) {
  return normalized_terms(values, true);
}

TermSet normalize_technical_acronyms(const std::vector<std::string>& values) { return normalized_terms(values, false); }

// An absent list means the defaults, while a list that is present but empty means no terms at all.
// Rejected acronyms have no defaults.
TechnicalTerms::TechnicalTerms(const TermList& abbreviations, const TermList& acronyms,
                               const std::vector<std::string>& rejected_acronyms)
    : rejected_(normalize_technical_acronyms(rejected_acronyms)) {
  if (abbreviations) own_abbreviations_ = normalize_technical_abbreviations(*abbreviations);
  if (acronyms) own_acronyms_ = normalize_technical_acronyms(*acronyms);
  // Must follow the assignments above, or the defaults would be chosen over the caller's list. The
  // UTF-32 copies spare a conversion of each term at every dot.
  const TermSet& chosen = this->abbreviations();
  abbreviation_chars_.reserve(chosen.size());
  for (const auto& abbreviation : chosen) abbreviation_chars_.push_back(text::to_u32(abbreviation));
}

const TermSet& TechnicalTerms::abbreviations() const {
  return own_abbreviations_ ? *own_abbreviations_ : default_abbreviations();
}

const TermSet& TechnicalTerms::acronyms() const { return own_acronyms_ ? *own_acronyms_ : default_acronyms(); }

std::vector<PointGroup> split_technical_demand_point_groups(const std::string& value, const TermList& abbreviations,
                                                            const TermList& acronyms,
                                                            const std::vector<std::string>& rejected_acronyms,
                                                            const std::optional<Json>& line_metadata) {
  const auto lines = source_lines(value);
  if (auto records = structured_records(line_metadata, lines)) return structured_groups(lines, *records);
  // Only the text mode reads the term lists.
  return text_groups(lines, TechnicalTerms(abbreviations, acronyms, rejected_acronyms));
}

// For callers that split several texts with the same lists: terms is prepared once and passed by
// reference. The overload above builds it from the lists on each call that reaches the text mode.
std::vector<PointGroup> split_technical_demand_point_groups(const std::string& value, const TechnicalTerms& terms,
                                                            const std::optional<Json>& line_metadata) {
  const auto lines = source_lines(value);
  if (auto records = structured_records(line_metadata, lines)) return structured_groups(lines, *records);
  return text_groups(lines, terms);
}

// Returns fewer entries than there are groups when some have an empty point, no Cyrillic letter or
// a repeated phrase, so positions here do not match positions in the group list.
std::vector<std::string> split_technical_demand_points(const std::string& value, const TermList& abbreviations,
                                                       const TermList& acronyms,
                                                       const std::vector<std::string>& rejected_acronyms,
                                                       const std::optional<Json>& line_metadata) {
  std::vector<std::string> points;
  std::set<std::string> seen;
  for (auto& group :
       split_technical_demand_point_groups(value, abbreviations, acronyms, rejected_acronyms, line_metadata)) {
    if (group.point.empty() || !has_cyrillic_letter(group.point)) continue;
    // Repeats are recognised by their phrase key; the first one stays, in its own spelling.
    if (!seen.insert(text::phrase_key(group.point)).second) continue;
    points.push_back(std::move(group.point));
  }
  return points;
}

SentenceSplitResult split_technical_demand_sentences_with_candidates(
    const std::string& point, const TermList& abbreviations, const TermList& acronyms,
    const std::vector<std::string>& rejected_acronyms) {
  return split_technical_demand_sentences_with_candidates(point,
                                                          TechnicalTerms(abbreviations, acronyms, rejected_acronyms));
}

SentenceSplitResult split_technical_demand_sentences_with_candidates(const std::string& point,
                                                                     const TechnicalTerms& terms) {
  const std::u32string chars = text::to_u32(point);
  const std::u32string_view view(chars);
  SentenceSplitResult result;
  std::size_t sentence_start = 0, i = 0;
  // Parts are trimmed, and one that is blank is dropped, so white space between sentences does not
  // produce entries.
  auto add_part = [&](std::size_t from, std::size_t to) {
    std::string part = text::trim(text::from_u32(view.substr(from, to - from)));
    if (!part.empty()) result.parts.push_back(std::move(part));
  };
  while (i < chars.size()) {
    if (!is_sentence_punctuation(chars[i])) {
      ++i;
      continue;
    }
    // A run of marks is judged once as a whole, so "..." cannot give three sentences.
    std::size_t run_end = i;
    while (run_end < chars.size() && is_sentence_punctuation(chars[run_end])) ++run_end;
    const Boundary decision = boundary_decision(chars, i, run_end, terms);
    const auto& candidate = decision.acronym_candidate;
    // Keeps each candidate once, in the order of first appearance.
    if (!candidate.empty() && std::find(result.acronym_candidates.begin(), result.acronym_candidates.end(),
                                        candidate) == result.acronym_candidates.end())
      result.acronym_candidates.push_back(candidate);
    if (decision.split_end) {
      add_part(sentence_start, *decision.split_end);
      // The end of one sentence is the start of the next, so no character is lost between parts.
      sentence_start = *decision.split_end;
    }
    i = decision.resume_index;
  }
  // The rest after the last split, such as a final sentence without a mark.
  add_part(sentence_start, chars.size());
  // One unsettled acronym withdraws all the splits: the trimmed point comes back as a single part
  // with ambiguous set, and the caller can retry with the candidate accepted or rejected. A blank
  // point gives no parts and is not ambiguous.
  if (!result.acronym_candidates.empty() || result.parts.empty()) {
    result.ambiguous = !result.acronym_candidates.empty();
    result.parts.clear();
    std::string whole = text::trim(point);
    if (!whole.empty()) result.parts.push_back(std::move(whole));
  }
  return result;
}

std::vector<std::string> split_technical_demand_sentences(const std::string& point, const TermList& abbreviations,
                                                          const TermList& acronyms) {
  // No acronyms are passed as rejected, so a point with an unsettled one comes back whole, and
  // this result does not show that it was ambiguous.
  return split_technical_demand_sentences_with_candidates(point, abbreviations, acronyms, {}).parts;
}

}  // namespace analysis
