// Helpers shared by the drawing plan's sources.
#pragma once

#include <QRegularExpression>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "translation/drawing_plan/dictionary_plan.hpp"
#include "translation/drawing_plan/technical_demand.hpp"
#include "translation/translation_core.hpp"

namespace translation::drawing_plan::detail {

using Plain = nlohmann::ordered_json;

// The text cut at every LF (no LF gives one line, "" one empty line).
std::vector<std::string> split_at_lf(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// A dictionary with its sources and its prepared forms, made once per plan.
class PlanDictionary {
 public:
  explicit PlanDictionary(const Dictionary& dictionary);
  // Over `prepared`, the prepared form of `dictionary` (without omitted template
  // fields) that a snapshot already holds; both must outlive this one.
  PlanDictionary(const Dictionary& dictionary, const PreparedDictionary& prepared);
  // `matches_dictionary_source` over the dictionary's sources, prepared once.
  bool matches(std::string_view text) const;
  TextTranslation translate(std::string_view text, bool allow_template_field_omission = false) const;

 private:
  const Dictionary& dictionary_;
  PreparedSources sources_;
  std::optional<PreparedDictionary> own_prepared_;  // none when the snapshot's is used
  const PreparedDictionary& prepared_;
  mutable std::once_flag omitting_once_;                  // a shared dictionary is prepared by one thread
  mutable std::unique_ptr<PreparedDictionary> omitting_;  // prepared when first needed
};

// The dictionary translation the plans accept: the text matches a source, and
// its translation is complete and changes it; RuntimeError otherwise.
std::string strict_translation(std::string_view source, const PlanDictionary& dictionary,
                               bool allow_template_field_omission = false);

TechnicalDemandTranslation translate_technical_demand(const std::string& source, const PlanDictionary& dictionary,
                                                      const analysis::TechnicalTerms& terms,
                                                      const std::optional<Plain>& line_metadata);

PlannedWrite linked_view_literal_replacement(const Plain& item, const PlanDictionary& dictionary);

// The value of a map's key, or null when absent or not a map.
const Plain& field(const Plain& map, std::string_view key);
std::string text_field(const Plain& map, std::string_view key);  // "" when absent or not text
std::int64_t int_field(const Plain& map, std::string_view key, std::int64_t fallback = 0);
bool is_integer(const Plain& value);
// The value when it is a list, else an empty list (never a copy: callers keep pointers into it).
const Plain& list(const Plain& value);

// The captured numbers of a locator pattern's match, or nothing.
std::optional<std::vector<std::string>> match_groups(const QRegularExpression& pattern, std::string_view text);

enum class Pattern {
  KompasCommand,
  AtCommand,
  ShortQuantityLabel,
  LeaderLocator,
  LeaderFieldLocator,
  SheetLocator,
  StampLocator,
  DrawingTextLocator,
  TableCellLocator,
  TableTitleLocator,
  DimensionLocator,
  Number,
  DollarGroup,
};

// Each pattern compiled once.
const QRegularExpression& pattern(Pattern which);
std::vector<std::string> all_matches(Pattern which, std::string_view text);
std::string command_message(std::string_view source, std::string_view target);

std::string validated_target(std::string_view source, const PlanDictionary& dictionary);
std::string validated_segmented_target(std::string_view source, const PlanDictionary& dictionary);
std::string validated_linked_literal_target(std::string_view source, const PlanDictionary& dictionary);
bool is_explicit_noop_translation(std::string_view source, const PlanDictionary& dictionary);

// The sheet, view and reference of a drawing text whose locator fits.
struct DrawingTextAddress {
  std::int64_t sheet = 0;
  std::int64_t view = 0;
  std::int64_t reference = 0;
};
std::optional<DrawingTextAddress> drawing_text_address(const Plain& item);
Plain drawing_text_keys(const DrawingTextAddress& address, std::string_view kind);
Plain drawing_text_change(const DrawingTextAddress& address, const std::string& source, const std::string& target);
Plain drawing_text_address_key(std::string_view kind, const DrawingTextAddress& address);
std::vector<const Plain*> non_empty_segments(const Plain& item);
Plain expected_segments(const std::vector<const Plain*>& segments);

// The dictionary plan with the address of each of its writes, in the order of its expected changes.
struct AddressedPlan {
  Tb2DictionaryPlan plan;
  std::vector<Plain> addresses;
};
AddressedPlan addressed_dictionary_plan(const Plain& items, const Dictionary& dictionary,
                                        const analysis::TermList& technical_abbreviations,
                                        const analysis::TermList& technical_acronyms,
                                        const std::vector<std::string>& rejected_technical_acronyms,
                                        bool require_replacements);
AddressedPlan addressed_dictionary_plan(const Plain& items, const PlanDictionary& dictionary,
                                        const analysis::TermList& technical_abbreviations,
                                        const analysis::TermList& technical_acronyms,
                                        const std::vector<std::string>& rejected_technical_acronyms,
                                        bool require_replacements);
}  // namespace translation::drawing_plan::detail
