// The dictionary plan of one drawing: which texts are written with which
// English text, by the narrowest write that expresses the change, and what the
// verification must find changed afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/technical_demand/technical_demand.hpp"
#include "translation/translation_core.hpp"
#include "translation/verification/verification.hpp"

namespace translation::drawing_plan {

using Plain = nlohmann::ordered_json;

namespace detail {
class PlanDictionary;
}

// A dictionary made ready for planning (its sources and prepared forms), made
// once and shared by every plan over the same pairs: a batch's snapshot does
// not change while it runs. It refers to `dictionary`, which must outlive it;
// it may be shared between threads.
std::shared_ptr<const detail::PlanDictionary> _plan_dictionary(const Dictionary& dictionary);
// The same over `prepared`, the prepared form of `dictionary` that a snapshot
// already holds (as `PreparedDictionary(dictionary)` makes it), which is used
// in place of a second one and must outlive the result too.
std::shared_ptr<const detail::PlanDictionary> _plan_dictionary(const Dictionary& dictionary,
                                                               const PreparedDictionary& prepared);

// KOMPAS text commands: a special symbol, a bracketed command, a "$dIT" command, the invisible layout command.
inline constexpr std::string_view KOMPAS_COMMAND = "@\\d+~|\\$\\([^$\\r\\n]*\\)\\$|\\$dIT[^$\\r\\n]*\\$|\\$\\|";
inline constexpr std::string_view AT_COMMAND = "@\\d+~";
inline constexpr std::string_view SHORT_QUANTITY_LABEL = "^\\s*[+-]?\\d+(?:[.,]\\d+)?\\s+[А-Яа-яЁё]+(?:\\.)?\\s*$";
// Every leader field that the extraction gives: the typed plan writes each of them.
inline constexpr std::string_view LEADER_LOCATOR =
    "/view:(\\d+)/leader:(\\d+)/field:(designation|text_after_shelf|text_on_branch|text_on_shelf|text_under_branch|"
    "text_under_shelf|positions|under_position_text)$";
// A leader's text field of any name: one that LEADER_LOCATOR lacks has no writer and stays unapplied.
inline constexpr std::string_view LEADER_FIELD_LOCATOR = "/view:(\\d+)/leader:(\\d+)/field:([^/]+)$";
inline constexpr std::string_view SHEET_LOCATOR = "/sheet:(\\d+)(?:/|$)";
inline constexpr std::string_view STAMP_LOCATOR = "/sheet:(\\d+)/stamp:(\\d+)$";
inline constexpr std::string_view DRAWING_TEXT_LOCATOR = "/view:(\\d+)/drawing_text:(\\d+)$";
inline constexpr std::string_view TABLE_CELL_LOCATOR = "/view:(\\d+)/table:(\\d+)/cell:(\\d+)$";
inline constexpr std::string_view TABLE_TITLE_LOCATOR = "/view:(\\d+)/table:(\\d+)/title$";
inline constexpr std::string_view DIMENSION_LOCATOR =
    "/sheet:(\\d+)/view:(\\d+)/dimension:([a-z_]+):(\\d+)(?:/field:[A-Za-z]+)?$";

inline constexpr std::string_view NO_REPLACEMENTS_MESSAGE = "В первом ТБ2 не найдено подтверждённых словарём замен.";
inline constexpr std::string_view UNSUPPORTED_KIND = "unsupported_kind";
inline constexpr std::string_view TECHNICAL_DEMAND_TRANSLATION_MISSING = "technical_demand_translation_missing";

// The write plan of one drawing, as the verification reads it.
using Tb2PointPlan = verification::Tb2PointPlan;

struct Tb2DictionaryPlan {
  Tb2PointPlan replacements;
  Plain unapplied = Plain::array();  // each {locator, kind, source, reason}
};

// One planned write: its address, its replacement and its expected change.
struct PlannedWrite {
  Plain address;
  Plain replacement;
  Plain expected_change;
};

// Target rules; each returns the target or raises RuntimeError with the refusal.
std::string _validated_target(std::string_view source, const Dictionary& dictionary);
std::string _validated_segmented_target(std::string_view source, const Dictionary& dictionary);
std::string _validated_linked_literal_target(std::string_view source, const Dictionary& dictionary);
// The dictionary matches the text and leaves it unchanged.
bool _is_explicit_noop_translation(std::string_view source, const Dictionary& dictionary);

// The item's integer `sheet`, else the locator's sheet number, else 0.
std::int64_t _item_sheet_number(const Plain& item);
// The dimension field a locator names ("TextUnder" without one); RuntimeError for an unknown field.
std::string _dimension_field(std::string_view locator);
// The KOMPAS commands of a text, left to right.
std::vector<std::string> _commands(std::string_view text);

// The builders of one write.
PlannedWrite _linked_view_literal_replacement(const Plain& item, const Dictionary& dictionary);
std::optional<PlannedWrite> _plain_literal_replacement(const Plain& item, const std::string& source,
                                                       const std::string& target);
std::optional<PlannedWrite> _command_component_replacement(const Plain& item, const std::string& source,
                                                           const std::string& target);

// The plan of one drawing's items. RuntimeError on a malformed locator, an
// address planned twice, or (with `require_replacements`) an empty plan.
Tb2DictionaryPlan build_tb2_dictionary_plan(const Plain& items, const Dictionary& dictionary,
                                            const analysis::TermList& technical_abbreviations = std::nullopt,
                                            const analysis::TermList& technical_acronyms = std::nullopt,
                                            const std::vector<std::string>& rejected_technical_acronyms = {},
                                            bool require_replacements = true);
// As above with the dictionary prepared already.
Tb2DictionaryPlan build_tb2_dictionary_plan(const Plain& items, const detail::PlanDictionary& dictionary,
                                            const analysis::TermList& technical_abbreviations = std::nullopt,
                                            const analysis::TermList& technical_acronyms = std::nullopt,
                                            const std::vector<std::string>& rejected_technical_acronyms = {},
                                            bool require_replacements = true);

// The printed form of an address: a parenthesised list, texts in single quotes.
std::string printed_address(const Plain& address);

}  // namespace translation::drawing_plan
