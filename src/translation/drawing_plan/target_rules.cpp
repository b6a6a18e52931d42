// The target rules of the drawing plans and the locator readings they share.
#include <QRegularExpression>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/text.hpp"
#include "translation/drawing_plan/dictionary_plan.hpp"
#include "translation/drawing_plan/internal.hpp"

namespace translation::drawing_plan {

using corvane::RuntimeError;

namespace detail {

// The enumerator's value is the index into this table, so the entries must stay in the order of
// `Pattern`: a new pattern added to one and not the other would silently shift every later lookup.
// The table is built on the first call and then shared.
const QRegularExpression& pattern(Pattern which) {
  static const QRegularExpression patterns[] = {
      corvane::text::unicode_regex(KOMPAS_COMMAND, true), corvane::text::unicode_regex(AT_COMMAND),
      corvane::text::unicode_regex(SHORT_QUANTITY_LABEL), corvane::text::unicode_regex(LEADER_LOCATOR),
      corvane::text::unicode_regex(LEADER_FIELD_LOCATOR), corvane::text::unicode_regex(SHEET_LOCATOR),
      corvane::text::unicode_regex(STAMP_LOCATOR),        corvane::text::unicode_regex(DRAWING_TEXT_LOCATOR),
      corvane::text::unicode_regex(TABLE_CELL_LOCATOR),   corvane::text::unicode_regex(TABLE_TITLE_LOCATOR),
      corvane::text::unicode_regex(DIMENSION_LOCATOR),    corvane::text::unicode_regex("[+-]?\\d+(?:[.,]\\d+)?"),
      corvane::text::unicode_regex("\\$[^$]*\\$"),
  };
  return patterns[static_cast<int>(which)];
}

// Collects whole matches from left to right, repeats included. Comparing two such lists therefore
// compares the order and the number of matches as well as their text.
std::vector<std::string> all_matches(Pattern which, std::string_view text) {
  std::vector<std::string> found;
  auto it = pattern(which).globalMatch(corvane::text::to_qstring(text));
  while (it.hasNext()) found.push_back(corvane::text::from_qstring(it.next().captured(0)));
  return found;
}

std::string command_message(std::string_view source, std::string_view target) {
  return "Словарный перевод изменяет команды КОМПАС: " + corvane::quoted(std::string(source)) + " → " +
         corvane::quoted(std::string(target)) + ".";
}

// Two gates in turn: `strict_translation` throws when there is no exact key or no change, then the
// command sequences must agree. A target that drops, adds or reorders a command is refused.
std::string validated_target(std::string_view source, const PlanDictionary& dictionary) {
  std::string target = strict_translation(source, dictionary);
  if (_commands(source) != _commands(target)) throw RuntimeError(command_message(source, target));
  return target;
}

std::string validated_segmented_target(std::string_view source, const PlanDictionary& dictionary) {
  const auto translation = dictionary.translate(source);
  // No `matches` check comes first here, unlike in `strict_translation`. A text without its own
  // entry passes if its translation is complete and differs from the source.
  if (!translation.complete() || translation.translated_text == source)
    throw RuntimeError("Словарь не дал полный изменяющий перевод поля размера.");
  if (_commands(source) != _commands(translation.translated_text))
    throw RuntimeError(command_message(source, translation.translated_text));
  return translation.translated_text;
}

std::string validated_linked_literal_target(std::string_view source, const PlanDictionary& dictionary) {
  try {
    return validated_target(source, dictionary);
  } catch (const RuntimeError&) {
    // The fallback is open to short quantity labels alone; for other text the first error goes on
    // to the caller. A command mismatch also lands here, and the segmented route compares the
    // commands again.
    if (!pattern(Pattern::ShortQuantityLabel).match(corvane::text::to_qstring(source)).hasMatch()) throw;
  }
  return validated_segmented_target(source, dictionary);
}

// Recognises an entry that deliberately keeps the text as it is, which `strict_translation` would
// report as an error. The exact key is required, so a text that is merely unknown does not count.
bool is_explicit_noop_translation(std::string_view source, const PlanDictionary& dictionary) {
  if (!dictionary.matches(source)) return false;
  const auto translation = dictionary.translate(source);
  return translation.complete() && translation.translated_text == source;
}

}  // namespace detail

// This wrapper and the three below prepare the dictionary anew at each call. For many texts, build
// one `PlanDictionary` and use the `detail` functions.
std::string _validated_target(std::string_view source, const Dictionary& dictionary) {
  return detail::validated_target(source, detail::PlanDictionary(dictionary));
}

std::string _validated_segmented_target(std::string_view source, const Dictionary& dictionary) {
  return detail::validated_segmented_target(source, detail::PlanDictionary(dictionary));
}

std::string _validated_linked_literal_target(std::string_view source, const Dictionary& dictionary) {
  return detail::validated_linked_literal_target(source, detail::PlanDictionary(dictionary));
}

bool _is_explicit_noop_translation(std::string_view source, const Dictionary& dictionary) {
  return detail::is_explicit_noop_translation(source, detail::PlanDictionary(dictionary));
}

std::int64_t _item_sheet_number(const Plain& item) {
  const Plain& sheet = detail::field(item, "sheet");
  if (detail::is_integer(sheet)) return sheet.get<std::int64_t>();
  // An integer `sheet` wins over the locator. Without either source the result is 0, which callers
  // must read as no known sheet.
  if (auto groups =
          detail::match_groups(detail::pattern(detail::Pattern::SheetLocator), detail::text_field(item, "locator")))
    return std::stoll((*groups)[0]);
  return 0;
}

std::string _dimension_field(std::string_view locator) {
  static const std::set<std::string, std::less<>> FIELDS{"Unit",        "Prefix",       "Suffix",       "TextUnder",
                                                         "NominalText", "LowDeviation", "HighDeviation"};
  constexpr std::string_view MARK = "/field:";
  // Takes the last mark, and its name must end the locator: "x/field:Prefix" gives "Prefix",
  // "x/field:Prefix/1" gives "TextUnder", and "x/field:Other" throws.
  const auto at = locator.rfind(MARK);
  if (at == std::string_view::npos) return "TextUnder";
  const auto name = locator.substr(at + MARK.size());
  if (name.find('/') != std::string_view::npos) return "TextUnder";
  if (!FIELDS.contains(name)) throw RuntimeError("Неизвестное поле размера: " + std::string(name));
  return std::string(name);
}

std::vector<std::string> _commands(std::string_view text) {
  return detail::all_matches(detail::Pattern::KompasCommand, text);
}

}  // namespace translation::drawing_plan
