// Technical requirements cut into logical points and sentences, steered by the three term lists.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace analysis {

// A term set: case-folded, stripped texts.
using TermSet = std::set<std::string>;
// A term list as the caller passes it; absent means the defaults.
using TermList = std::optional<std::vector<std::string>>;

// Each value case-folded, stripped of every "*" and of outer white space; empty results dropped.
TermSet normalize_technical_abbreviations(const std::vector<std::string>& values);
// The same without removing "*".
TermSet normalize_technical_acronyms(const std::vector<std::string>& values);

// The three term lists a split reads, normalised once for any number of splits: a
// dictionary's lists are the same for every text of a batch, and normalising them
// cost more than the split itself. An absent list stands for the defaults.
class TechnicalTerms {
 public:
  explicit TechnicalTerms(const TermList& abbreviations = std::nullopt, const TermList& acronyms = std::nullopt,
                          const std::vector<std::string>& rejected_acronyms = {});
  const TermSet& abbreviations() const;
  const TermSet& acronyms() const;
  const TermSet& rejected() const { return rejected_; }
  // The abbreviations as code points, compared at every full stop.
  const std::vector<std::u32string>& abbreviation_chars() const { return abbreviation_chars_; }

 private:
  std::optional<TermSet> own_abbreviations_, own_acronyms_;
  TermSet rejected_;
  std::vector<std::u32string> abbreviation_chars_;
};

// One logical point with its source lines (line endings unified, joined by LF).
struct PointGroup {
  std::string raw;
  std::string point;

  bool operator==(const PointGroup&) const = default;
};

struct SentenceSplitResult {
  std::vector<std::string> parts;
  std::vector<std::string> acronym_candidates;  // each once, in the order first met
  bool ambiguous = false;                       // candidates were found: the point stays whole
};

// Structured mode when `line_metadata` is a list with one map per source line
// whose `new_line` is a boolean and `numbering` an integer; text mode otherwise.
// The raw groups joined by LF give back the text with unified line endings.
std::vector<PointGroup> split_technical_demand_point_groups(
    const std::string& text, const TermList& abbreviations = std::nullopt, const TermList& acronyms = std::nullopt,
    const std::vector<std::string>& rejected_acronyms = {},
    const std::optional<nlohmann::ordered_json>& line_metadata = std::nullopt);

// The same over terms normalised once.
std::vector<PointGroup> split_technical_demand_point_groups(
    const std::string& text, const TechnicalTerms& terms,
    const std::optional<nlohmann::ordered_json>& line_metadata = std::nullopt);

// The distinct points with a Cyrillic letter (compared by phrase key), in order.
std::vector<std::string> split_technical_demand_points(
    const std::string& text, const TermList& abbreviations = std::nullopt, const TermList& acronyms = std::nullopt,
    const std::vector<std::string>& rejected_acronyms = {},
    const std::optional<nlohmann::ordered_json>& line_metadata = std::nullopt);

SentenceSplitResult split_technical_demand_sentences_with_candidates(
    const std::string& point, const TermList& abbreviations = std::nullopt, const TermList& acronyms = std::nullopt,
    const std::vector<std::string>& rejected_acronyms = {});
// The same over terms normalised once.
SentenceSplitResult split_technical_demand_sentences_with_candidates(const std::string& point,
                                                                     const TechnicalTerms& terms);

// The parts of the same split without rejected candidates.
std::vector<std::string> split_technical_demand_sentences(const std::string& point,
                                                          const TermList& abbreviations = std::nullopt,
                                                          const TermList& acronyms = std::nullopt);

}  // namespace analysis
