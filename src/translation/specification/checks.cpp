// The pure checks of the specification writer.
#include "translation/specification/checks.hpp"

#include <QRegularExpression>
#include <algorithm>

#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "analysis/text_rules/constants.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_members.hpp"
#include "corvane/quote.hpp"
#include "corvane/text.hpp"

namespace translation {

namespace {

using Json = SpecificationJson;
namespace text = corvane::text;

// Counted in code points rather than bytes, so the cut cannot fall inside a two-byte Cyrillic
// letter.
constexpr std::size_t DIFFERENCE_LIMIT = 1000;

// A missing member reads as JSON null, which equals neither true, false nor a text. That is why
// the checks below compare the result directly instead of testing for presence first.
const Json& at(const Json& map, const char* key) { return corvane::member_or_null(map, key); }

// A list as it stands, else an empty one: walked in place, never copied.
const Json& list_of(const Json& value) {
  // Static because the function returns a reference: the fallback has to outlive the call. An
  // array argument is handed back by reference too, so it must outlive the loop that walks it.
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}

// A value of another kind becomes an empty text without an error, so a caller that must tell
// "absent" from "empty" has to test the kind itself.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A number or text as a message shows it.
std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A float counts as no integer, so 2.0 yields the fallback just as null does.
std::int64_t integer_or(const Json& value, std::int64_t fallback) {
  return value.is_number_integer() ? value.get<std::int64_t>() : fallback;
}

bool has_cyrillic(const std::string& value) {
  static const QRegularExpression cyrillic = text::unicode_regex(analysis::CYRILLIC_PHRASE);
  return cyrillic.match(text::to_qstring(value)).hasMatch();
}

// Without the escaping, a fixed fragment such as "(2)" would open a capture group of its own and
// shift the numbers by which the split reads its captures.
std::string escaped(const std::string& literal) {
  return text::from_qstring(QRegularExpression::escape(text::to_qstring(literal)));
}

[[noreturn]] void refuse_split(const char* reason) { throw corvane::ArgumentError(reason); }

// The visible string items with a Cyrillic letter: (index, value, offset in the source).
struct MutableItem {
  // The item's own "index" member, not its place in the list; it becomes the key of the returned
  // changes. The offset below counts UTF-8 bytes.
  std::int64_t index = 0;
  std::string value;
  std::size_t offset = 0;
};

// Searches forward only, each time from the end of the previous item, so items must appear in the
// text in list order and equal values take successive places. In "Болт, Болт" the first item gets
// offset 0 and the second, searched from byte 8, gets offset 10.
std::vector<MutableItem> locate_mutable_items(const Json& column, const std::string& source_text) {
  std::vector<MutableItem> items;
  const Json& listed = at(column, "items");
  std::size_t from = 0;
  for (const auto& item : list_of(listed)) {
    // Only an explicit false hides an item; one without the member counts as visible.
    if (!item.is_object() || at(item, "visible") == Json(false)) continue;
    const Json& value = at(item, "value");
    // Items without Cyrillic, such as numbers, are not recorded. Their text falls into the fixed
    // fragments, and the translation must then repeat it exactly.
    if (!value.is_string() || !has_cyrillic(value.get<std::string>())) continue;
    const std::string found = value.get<std::string>();
    const std::size_t offset = source_text.find(found, from);
    if (offset == std::string::npos) refuse_split("видимый строковый элемент не найден в отображаемом тексте графы");
    items.push_back({integer_or(at(item, "index"), 0), found, offset});
    from = offset + found.size();
  }
  if (items.empty()) refuse_split("в графе нет видимых строковых элементов для перевода");
  return items;
}

// The kind of a value as the difference message tells kinds apart.
int value_kind(const Json& value) {
  if (value.is_string()) return 0;
  if (value.is_number_integer()) return 1;  // signed and unsigned alike
  if (value.is_number_float()) return 2;
  if (value.is_boolean()) return 3;
  if (value.is_object()) return 4;
  if (value.is_array()) return 5;
  return 6;
}

// The JSON type keeps insertion order, so sorting makes two objects with the same keys in a
// different order compare as alike.
std::vector<std::string> sorted_keys(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());  // UTF-8 byte order is code point order
  return keys;
}

// Walks both values depth first and stops at the first mismatch, extending the path on the way, as
// in "$.rows[2].linked".
std::optional<std::string> first_difference(const Json& expected, const Json& actual, const std::string& path) {
  const auto report = [](const std::string& at_path, const std::string& want, const std::string& got) {
    return at_path + ": ожидалось " + want + ", прочитано " + got;
  };
  // Kinds are compared first because the library treats 1 and 1.0 as equal, while here they count
  // as different.
  if (value_kind(expected) != value_kind(actual))
    return report(path, corvane::quoted(expected), corvane::quoted(actual));
  if (expected.is_object()) {
    const auto want = sorted_keys(expected);
    const auto got = sorted_keys(actual);
    // Equal key sets are established before the descent, so neither lookup by key below can fail.
    if (want != got) return report(path + ".keys", corvane::quoted(want), corvane::quoted(got));
    for (const auto& key : want) {
      if (auto found = first_difference(expected.at(key), actual.at(key), path + "." + key)) return found;
    }
    return std::nullopt;
  }
  if (expected.is_array()) {
    // A length mismatch is reported before the elements are looked at, which also keeps the index
    // valid for both arrays.
    if (expected.size() != actual.size())
      return report(path + ".length", std::to_string(expected.size()), std::to_string(actual.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (auto found = first_difference(expected.at(i), actual.at(i), path + "[" + std::to_string(i) + "]"))
        return found;
    }
    return std::nullopt;
  }
  if (expected != actual) return report(path, corvane::quoted(expected), corvane::quoted(actual));
  return std::nullopt;
}

// The text an item offers for its column: the display text of a typed column, else its value.
bool object_matches(const Json& object, const Json& item) {
  if (!object.is_object()) return false;
  const std::string name = text_of(at(item, "column"));
  const Json& columns = at(object, "columns");
  if (!columns.is_object() || !columns.contains(name)) return false;
  const Json& column = columns.at(name);
  const Json& shown = at(item, "column_display_text") == Json(true) ? at(column, "display_text") : at(column, "value");
  if (shown != at(item, "text")) return false;
  // A number missing on both sides reads as 0 on both and therefore matches.
  return integer_or(at(object, "object_type"), 0) == integer_or(at(item, "object_type"), 0) &&
         integer_or(at(object, "section_number"), 0) == integer_or(at(item, "section_number"), 0);
}

bool transmits(const Json& attachments) {
  if (!attachments.is_array()) return false;
  return std::any_of(attachments.begin(), attachments.end(),
                     [](const Json& attachment) { return at(attachment, "transmit") == Json(true); });
}

}  // namespace

std::vector<std::string> command_list(std::string_view value) {
  static const QRegularExpression command = text::unicode_regex(KOMPAS_COMMAND, true);
  std::vector<std::string> out;
  auto matches = command.globalMatch(text::to_qstring(value));
  while (matches.hasNext()) out.push_back(text::from_qstring(matches.next().captured(0)));
  return out;
}

// Turns the source into a pattern with one capture per item. For "Болт 12 сталь" with the items
// "Болт" and "сталь", the fragments are "", " 12 " and "". "Bolt 12 steel" then yields "Bolt" and
// "steel", while "Bolt 12 stainless steel" is refused, because the second capture accepts no
// blank.
std::map<std::int64_t, ColumnItemChange> split_display_column(const Json& column, const std::string& source_text,
                                                              const std::string& translation) {
  // The item offsets are computed in the source text, so they describe the column only while it
  // still shows that same text.
  if (at(column, "display_text") != Json(source_text)) refuse_split("отображаемый текст графы изменился после анализа");
  const std::vector<MutableItem> items = locate_mutable_items(column, source_text);

  // The fixed fragments around and between the items, each matched literally.
  std::vector<std::string> fragments;
  // There is one fragment more than there are items: fragment i stands before item i, and fragment
  // i + 1 after it.
  fragments.push_back(source_text.substr(0, items.front().offset));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t end = items[i].offset + items[i].value.size();
    const std::size_t next = i + 1 < items.size() ? items[i + 1].offset : source_text.size();
    fragments.push_back(source_text.substr(end, next - end));
    // With nothing between two items, as in "БолтГайка", no literal marks where the first
    // translation ends and the second begins.
    if (i + 1 < items.size() && fragments.back().empty())
      refuse_split("соседние строковые элементы графы нельзя однозначно разделить");
  }
  // The anchors make the pattern cover the whole translation; unlike "$", "\z" does not tolerate a
  // trailing line break.
  std::string pattern = "\\A" + escaped(fragments[0]);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The first item takes what it can; a later one only a word, unless its source has blanks.
    const char* capture = i == 0 ? "(.+)" : text::has_white_space(items[i].value) ? "(.+?)" : "([^\\s]+)";
    pattern += capture + escaped(fragments[i + 1]);
  }
  pattern += "\\z";
  QRegularExpression regex = text::unicode_regex(pattern);
  // Added to the options already set rather than replacing them, so that an item's translation may
  // itself contain line breaks.
  regex.setPatternOptions(regex.patternOptions() | QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch match = regex.match(text::to_qstring(translation));
  if (!match.hasMatch()) refuse_split("перевод изменяет числовую, пунктуационную или компонентную структуру графы");

  std::map<std::int64_t, ColumnItemChange> changes;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Capture 0 is the whole match, so item i is in capture i + 1.
    const std::string target = text::from_qstring(match.captured(static_cast<int>(i + 1)));
    if (target != items[i].value) changes[items[i].index] = {items[i].value, target};
  }
  // Keeps an empty result unambiguous: it is returned only when the translation equals the source.
  if (changes.empty() && translation != source_text)
    refuse_split("перевод не удалось разложить по строковым элементам графы");
  return changes;
}

// Works where the note is exactly the marker followed by the format column's stored text. With
// "А3, А4" stored and the note "@100~)А3, А4", the translation "@100~)A3, A4" predicts "A3, A4".
std::optional<FormatStoragePrediction> predict_linked_format_storage(const Json& columns,
                                                                     const std::string& note_column,
                                                                     const std::string& source_text,
                                                                     const std::string& translation) {
  const std::string marker(analysis::SPECIFICATION_FORMAT_FOOTNOTE);
  if (note_column.substr(0, note_column.find(':')) != "note") return std::nullopt;
  // Carries the suffix over, so "note:2:1" pairs with "format:2:1" and plain "note" with "format".
  const std::string format_column = "format" + note_column.substr(4);
  if (!columns.is_object() || !at(columns, note_column.c_str()).is_object() ||
      !at(columns, format_column.c_str()).is_object())
    return std::nullopt;
  const Json& note = columns.at(note_column);
  const Json& format = columns.at(format_column);

  const Json& type_number = at(format, "column_type_number");
  const Json& block = at(format, "block_number");
  if (!type_number.is_number_integer() || type_number.get<std::int64_t>() < 1 || !block.is_number_integer() ||
      block.get<std::int64_t>() < 0)
    return std::nullopt;
  const std::int64_t n = type_number.get<std::int64_t>();
  const std::int64_t b = block.get<std::int64_t>();
  // Type 1 with block 0 has the bare name, and other pairs spell both numbers out: 2 and 1 give
  // "note:2:1". A column named "note:1:0" is therefore not taken as linked.
  const std::string expected_name = n == 1 && b == 0 ? "note" : "note:" + std::to_string(n) + ":" + std::to_string(b);
  if (note_column != expected_name || at(note, "column_type_number") != type_number ||
      at(note, "block_number") != block)
    return std::nullopt;

  const Json& stored = at(format, "stored_text");
  if (at(format, "display_text") != Json(marker) || !stored.is_string() ||
      text::trim(stored.get<std::string>()).empty())
    return std::nullopt;
  // The note must show and store the same source text, and that text must be the marker plus the
  // stored formats; any deviation means the pair is not linked.
  if (at(note, "display_text") != Json(source_text) || at(note, "stored_text") != Json(source_text) ||
      source_text != marker + stored.get<std::string>())
    return std::nullopt;

  // The link is established by now, so a bad translation raises instead of returning nothing. The
  // search from position 0 is a prefix test.
  if (translation.rfind(marker, 0) != 0 || text::trim(translation.substr(marker.size())).empty()) {
    throw corvane::RuntimeError("Перевод связанного примечания SPW должен сохранять сноску " + corvane::quoted(marker) +
                                " и непустой перечень форматов: " + corvane::quoted(translation) + ".");
  }
  return FormatStoragePrediction{format_column, translation.substr(marker.size())};
}

// Tries the recorded index first and falls back to a scan of the whole collection, so an object
// that has moved since the item was made can still be found.
ResolvedSpecificationObject resolve_specification_object(const Json& snapshot, const Json& item) {
  const Json& name = at(item, "snapshot_collection");
  // A named static lets both branches below yield a reference, so the collection is not copied.
  static const Json none;
  const Json& collection = name.is_string() ? at(snapshot, name.get<std::string>().c_str()) : none;
  if (!collection.is_array())
    throw corvane::RuntimeError("В текущей SPW отсутствует коллекция " + corvane::quoted(name) + ".");
  const Json& index = at(item, "snapshot_index");
  if (index.is_number_integer() && index.get<std::int64_t>() >= 0 &&
      static_cast<std::size_t>(index.get<std::int64_t>()) < collection.size()) {
    const auto at_index = static_cast<std::size_t>(index.get<std::int64_t>());
    // A match at the recorded index wins at once, even if another object matches too; this is what
    // tells identical rows apart.
    if (object_matches(collection.at(at_index), item)) return {at_index, collection.at(at_index)};
  }
  std::optional<std::size_t> found;
  bool ambiguous = false;
  for (std::size_t i = 0; i < collection.size(); ++i) {
    if (!object_matches(collection.at(i), item)) continue;
    // A second match makes the result ambiguous for good, and the scan then raises rather than
    // pick one.
    ambiguous = ambiguous || found.has_value();
    found = i;
  }
  if (!found || ambiguous)
    throw corvane::RuntimeError(
        "Не удалось однозначно сопоставить строку спецификации: " + text_of(at(item, "locator")) + ".");
  return {*found, collection.at(*found)};
}

ResolvedStampCell resolve_specification_stamp_cell(const Json& snapshot, const Json& item) {
  const Json& sheet = at(item, "sheet");
  const Json& cell_id = at(item, "cell_id");
  const Json& sheets = at(at(snapshot, "stamp"), "sheets");
  // The array test is needed because an object also has a size, and indexing it by position would
  // raise a library error.
  for (std::size_t s = 0; s < (sheets.is_array() ? sheets.size() : 0); ++s) {
    if (at(sheets.at(s), "sheet_number") != sheet) continue;
    const Json& cells = at(sheets.at(s), "cells");
    for (std::size_t c = 0; c < (cells.is_array() ? cells.size() : 0); ++c) {
      // A cell with the right id that is not marked available is passed over, and the search goes
      // on within the sheet.
      if (at(cells.at(c), "cell_id") == cell_id && at(cells.at(c), "available") == Json(true))
        return {s, c, cells.at(c)};
    }
    break;  // only the first sheet of that number counts
  }
  throw corvane::RuntimeError("В новой SPW не найдена графа штампа " + shown(cell_id) + " на листе " + shown(sheet) +
                              ".");
}

// Gathers links from the document, its rows and its structural objects into one flag, then leaves
// the verdict to the other overload. A missing collection adds no links.
void check_specification_independence(const Json& snapshot) {
  bool linked = transmits(at(snapshot, "document_attachments"));
  for (const char* collection : {"rows", "structural_objects"}) {
    const Json& objects = at(snapshot, collection);
    for (const auto& object : list_of(objects)) {
      if (at(object, "linked") == Json(true) || transmits(at(object, "attached_documents"))) linked = true;
    }
  }
  check_specification_independence(linked);
}

void check_specification_independence(bool linked) {
  if (linked) throw corvane::RuntimeError("Проверка новой SPW обнаружила оставшиеся связи с документами или моделью.");
}

std::string difference_message(const Json& expected, const Json& actual) {
  const auto found = first_difference(expected, actual, "$");
  // Reached, for example, when two objects differ only in the order of their members, which the
  // walk ignores.
  if (!found) return "различие не локализовано";
  return text::take_code_points(*found, DIFFERENCE_LIMIT);
}

}  // namespace translation
