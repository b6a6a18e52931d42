// Technical requirements of the direct COM writer: the rebuild of the whole
// requirement text from translated logical points, and the in-place patch of
// single literal items through API5.
#include <QString>
#include <cmath>
#include <map>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/internal.hpp"

namespace gateway::display_cache {

namespace {

using ::com::Dispatch;
using ::com::Variant;
using corvane::RuntimeError;

Variant i4(std::int64_t value) { return Variant::i4(static_cast<std::int32_t>(value)); }

// A Str that comes back as nothing reads as empty text, so callers compare strings without a
// separate null case.
std::string str_of(const Dispatch& object) {
  auto value = object.get("Str");
  return value.is_nothing() ? std::string() : value.to_string();
}

// Whitespace runs as one blank, outer whitespace dropped.
std::string collapsed(const std::string& text) { return QString::fromStdString(text).simplified().toStdString(); }

using Lines = std::vector<std::pair<Dispatch, std::vector<Dispatch>>>;

// One item of a type other than 0 keeps the line non-empty even if it shows no text. A line
// without items counts as empty once its own Str is empty.
bool is_empty_line(const Dispatch& line, const std::vector<Dispatch>& items) {
  if (!str_of(line).empty()) return false;
  for (const auto& item : items) {
    if (item.get("ItemType").to_i8() != 0 || !str_of(item).empty()) return false;
  }
  return true;
}

// A line without items reports false and is therefore treated as the continuation of the line
// before it.
bool first_new_line(const std::vector<Dispatch>& items) { return !items.empty() && items[0].get("NewLine").to_bool(); }

std::string quoted_list(const std::vector<std::string>& items) { return corvane::quoted(items); }

// ---- rebuild ----------------------------------------------------------------------------

void check_source_lines(const Plain& element, const Lines& lines, const std::vector<std::string>& expected) {
  // The map is optional: absent or null skips the whole check. Once given, it must hold exactly
  // one record per physical line.
  const auto records = element.value("sourceLines", Plain());
  if (records.is_null()) return;
  if (!records.is_array() || records.size() != lines.size())
    throw RuntimeError("Перестройка ТТ получила неполную карту физических строк.");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& record = records.at(i);
    if (!record.is_object()) throw RuntimeError("Карта физических строк ТТ имеет неверный формат.");
    // Record i must carry index i, so a reordered map is refused even where the texts happen to be
    // equal.
    if (element_int(record, "source_line_index", -1) != static_cast<std::int64_t>(i))
      throw RuntimeError("Карта физических строк ТТ нарушает порядок строк.");
    const std::string text =
        record.contains("text") && record.at("text").is_string() ? record.at("text").get<std::string>() : "";
    // A missing or non-string text counts as empty here and passes only against an empty expected
    // line.
    if (text != expected[i]) throw RuntimeError("Карта физических строк ТТ не совпала с текстом.");
    const auto new_line = record.find("new_line");
    const auto empty = record.find("structural_empty");
    const auto numbering = record.find("numbering");
    // The types are checked before the get calls below, so a malformed record ends in this message
    // and not in a JSON type error.
    if (new_line == record.end() || !new_line->is_boolean() || empty == record.end() || !empty->is_boolean() ||
        numbering == record.end() || !numbering->is_number_integer())
      throw RuntimeError("Карта физических строк ТТ содержит неполные признаки.");
    const auto& [line, items] = lines[i];
    // The live document is compared with the recorded paragraph start, numbering and emptiness.
    // This runs before the rebuild deletes its first line, so a mismatch leaves the requirement
    // untouched.
    if (first_new_line(items) != new_line->get<bool>() ||
        line.get("Numbering").to_i8() != numbering->get<std::int64_t>() ||
        is_empty_line(line, items) != empty->get<bool>())
      throw RuntimeError("Структура технических требований изменилась перед записью: физическая строка " +
                         std::to_string(i) + ".");
  }
}

// One line to be written. The properties come from its template line; the font stays unset only
// when no source line had a literal item with text.
struct TargetLine {
  std::string text;
  MemberValues properties;
  std::optional<Plain> font;
};

std::vector<TargetLine> target_lines(const Plain& element, const std::vector<std::string>& new_lines,
                                     const std::vector<MemberValues>& properties,
                                     const std::vector<std::vector<Plain>>& fonts,
                                     const std::optional<Plain>& default_font) {
  const auto mappings = element.value("lineMappings", Plain());
  if (!mappings.is_array() || mappings.size() != new_lines.size())
    throw RuntimeError("Перестройка ТТ не получила соответствие для каждой целевой строки.");
  std::vector<TargetLine> out;
  const auto source_count = static_cast<std::int64_t>(properties.size());
  for (std::size_t i = 0; i < new_lines.size(); ++i) {
    const auto& mapping = mappings.at(i);
    if (!mapping.is_object()) throw RuntimeError("Некорректное соответствие строк ТТ.");
    // The template supplies the line properties. Valid indexes end at the trimmed line count, so
    // surplus empty lines at the end of the document cannot serve as templates.
    const auto template_index = element_int(mapping, "templateIndex", -1);
    if (template_index < 0 || template_index >= source_count)
      throw RuntimeError("Соответствие ТТ ссылается за пределы исходных строк.");
    std::vector<std::int64_t> sources;
    const auto source_indexes = mapping.value("sourceLineIndexes", Plain());
    // Source lines matter only for the font. Without a list the template stands in: templateIndex
    // 2 with an empty sourceLineIndexes gives the sources {2}.
    if (source_indexes.is_array() && !source_indexes.empty()) {
      for (const auto& index : source_indexes) {
        if (!index.is_number_integer() || index.get<std::int64_t>() < 0 || index.get<std::int64_t>() >= source_count)
          throw RuntimeError("Соответствие ТТ содержит неверный диапазон строк.");
        sources.push_back(index.get<std::int64_t>());
      }
    } else {
      sources.push_back(template_index);
    }
    TargetLine target{new_lines[i], properties[static_cast<std::size_t>(template_index)], std::nullopt};
    // A continuation keeps the template's properties except Numbering, which becomes 0. If the
    // template has no Numbering entry, none is added.
    if (mapping.value("continuation", false)) {
      for (auto& [name, value] : target.properties) {
        if (name == "Numbering") value = Variant::i4(0);
      }
    }
    for (auto source : sources) {
      const auto& list = fonts[static_cast<std::size_t>(source)];
      if (!list.empty()) {
        target.font = list.front();
        break;
      }
    }
    // Targets whose sources hold no literal text take the first font found in the whole
    // requirement.
    if (!target.font) target.font = default_font;
    out.push_back(std::move(target));
  }
  return out;
}

// Appends the targets in order through Add, so the caller must have deleted the old lines first.
// For each line the order is properties, text, items, then properties again.
void write_target_lines(const Dispatch& text, const std::vector<TargetLine>& targets) {
  for (const auto& target : targets) {
    auto line = _cast(object_of(text.call("Add")), "ITextLine");
    write_members(line, target.properties);
    line.put("Str", Variant(_technical_demand_setter_text(target.text)));
    // The items are fetched only after Str is set, so that they belong to the new text.
    auto items = _collection_items(line, "TextItem");
    for (std::size_t k = 0; k < items.size(); ++k) {
      auto item = _cast(object_of(items[k]), "ITextItem");
      bool changed = false;
      // The first item has to start a new line. Otherwise verify_rebuild would join this line to
      // the previous paragraph and the paragraph lists would differ.
      if (k == 0 && !item.get("NewLine").to_bool()) {
        item.put("NewLine", Variant(true));
        changed = true;
      }
      // Only literal items, type 0, receive the font; items of other types keep what the text
      // assignment gave them.
      if (target.font && item.get("ItemType").to_i8() == 0) {
        write_font(item, *target.font);
        changed = true;
      }
      if (changed && !api7_ok(item.call("Update")))
        throw RuntimeError("ITextItem.Update() не сохранило структуру строки ТТ.");
    }
    // Written a second time as the last step, so the target's values stand whatever the text
    // assignment and the item updates did to the line.
    write_members(line, target.properties);
  }
}

// One target may come back as several physical lines, so these are first joined into paragraphs
// and then compared with the targets. Line properties and fonts are checked after that, physical
// line by physical line.
void verify_rebuild(const Dispatch& text, const std::vector<TargetLine>& targets, const std::string& new_text) {
  auto lines = _text_line_items(text);
  std::vector<std::string> paragraphs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto shown = str_of(lines[i].first);
    // The first line opens a paragraph whatever its NewLine says, which guarantees that
    // paragraphs.back() exists in the other branch.
    if (i == 0 || first_new_line(lines[i].second)) {
      paragraphs.push_back(shown);
    } else {
      auto& previous = paragraphs.back();
      // The joint gets exactly one blank: "abc " followed by " def" becomes "abc def".
      auto kept = QString::fromStdString(previous);
      while (!kept.isEmpty() && kept.back().isSpace()) kept.chop(1);
      auto next = QString::fromStdString(shown);
      while (!next.isEmpty() && next.front().isSpace()) next.remove(0, 1);
      previous = kept.toStdString() + " " + next.toStdString();
    }
  }
  std::vector<std::string> wanted;
  for (const auto& target : targets) wanted.push_back(collapsed(target.text));
  for (auto& paragraph : paragraphs) paragraph = collapsed(paragraph);
  // Paragraphs are compared with whitespace collapsed, in order and in number. The commands are
  // compared separately over the whole text, since collapsed paragraphs alone do not compare them
  // with new_text.
  if (paragraphs != wanted || kompas_text_commands(str_of(text)) != kompas_text_commands(new_text))
    throw RuntimeError("Readback не подтвердил перестроенные технические требования: ожидалось " + quoted_list(wanted) +
                       ", получено " + quoted_list(paragraphs) + ".");

  // Numbering is left out of the comparison on both sides, so a line that differs from a target in
  // nothing else still matches it.
  auto without_numbering = [](MemberValues values) {
    std::erase_if(values, [](const auto& entry) { return entry.first == "Numbering"; });
    return values;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto found = without_numbering(read_members(lines[i].first, copy_line_properties()));
    bool matches = false;
    // Physical lines can outnumber the targets, so index i does not identify the target of line i.
    // Each line must therefore match some target, not the one at its own position.
    for (const auto& target : targets) matches = matches || without_numbering(target.properties) == found;
    if (!matches) throw RuntimeError("Readback не подтвердил параметры строки ТТ " + std::to_string(i) + ".");
  }

  std::vector<Plain> fonts;
  for (const auto& target : targets) {
    if (target.font) fonts.push_back(*target.font);
  }
  if (fonts.empty()) return;
  // The flag is declared outside the line loop, so it survives a line boundary: types 4 and 5 set
  // it, and only type 6 clears it. While it is set, two thirds of the expected Height is required.
  bool index = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const auto& item : lines[i].second) {
      const auto state = _api7_text_item_state(item);
      const auto type = state.at("ItemType").get<std::int64_t>();
      if (type == 4 || type == 5) index = true;
      if (type == 6) index = false;
      // This comes after the flag update, so an item of type 4, 5 or 6 with empty text still
      // switches the flag although its own font is not checked.
      if (type > 6 || state.at("Str").get<std::string>().empty()) continue;
      bool matches = false;
      for (const auto& font : fonts) matches = matches || _technical_font_matches(state.at("font"), font, index);
      if (!matches)
        throw RuntimeError("Readback не подтвердил оформление строки ТТ " + std::to_string(i) + ": текст " +
                           corvane::quoted(state.at("Str").get<std::string>()) + "; получено " +
                           corvane::quoted(state.at("font")) + "; допустимо " + corvane::quoted(Plain(fonts)) +
                           "; индекс=" + (index ? "True" : "False") + ".");
    }
  }
}

// ---- in-place patch -------------------------------------------------------------------------

void patch_lines(const Dispatch& doc2d, const Dispatch& api5, std::int64_t reference,
                 const std::map<std::int64_t, std::vector<Plain>>& by_line, std::size_t line_count) {
  for (std::size_t i = 0; i < line_count; ++i) {
    auto line = object_of(api5.call("GetParamStruct", {i4(29)}));
    const auto selector = static_cast<std::int64_t>(1000 + i);
    if (!line || !api5_ok(doc2d.call("ksGetObjParam", {i4(reference), Variant(line), i4(selector)})))
      throw RuntimeError("API5 не прочитал строку " + std::to_string(i) + " технических требований.");
    auto patches = by_line.find(static_cast<std::int64_t>(i));
    // Unpatched lines are read but never written back. A failed read still stops the run, so every
    // line the plan counted has to exist.
    if (patches == by_line.end()) continue;
    _patch_api5_line(api5, line, patches->second);
    if (!api5_ok(doc2d.call("ksSetObjParam", {i4(reference), Variant(line), i4(selector)})))
      throw RuntimeError("API5 не записал строку " + std::to_string(i) + " технических требований.");
  }
}

}  // namespace

// Tolerant about whitespace but not about commands. Line breaks are whitespace too when collapsed,
// so "a  b" and "a b" agree, and so do texts whose breaks sit in different places.
bool _technical_demand_source_matches(const std::string& expected, const std::string& actual) {
  return collapsed(normalized_breaks(expected)) == collapsed(normalized_breaks(actual)) &&
         kompas_text_commands(expected) == kompas_text_commands(actual);
}

// Removes empty lines from the end only, and never below expected_count. With 3 expected, 5 lines
// whose last two are empty become 3; if the fourth has text, 4 remain and the caller's count check
// fails. Only the list shrinks, the document's lines stay.
Lines _trim_excess_trailing_empty_text_lines(Lines lines, std::size_t expected_count) {
  while (lines.size() > expected_count && is_empty_line(lines.back().first, lines.back().second)) lines.pop_back();
  return lines;
}

// Doubles each ampersand for the Str setter: "A&B" is written as "A&&B". The readback is compared
// with the undoubled text, so this form must be used for writing only.
std::string _technical_demand_setter_text(const std::string& value) {
  std::string out;
  for (char c : value) out += c == '&' ? std::string("&&") : std::string(1, c);
  return out;
}

// Each key of the expected font must be present in the actual one; extra actual keys are ignored.
// Three numeric keys tolerate a difference of 1e-6, the others must be equal.
bool _technical_font_matches(const Plain& actual, const Plain& expected, bool deviation) {
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    const auto& key = it.key();
    if (!actual.contains(key)) return false;
    if (key == "Height" || key == "TextLineStep" || key == "WidthFactor") {
      double target = it->get<double>();
      // An expected Height of 5.0 becomes about 3.333 here; TextLineStep and WidthFactor are not
      // scaled.
      if (key == "Height" && deviation) target = target * 2.0 / 3.0;
      if (!actual.at(key).is_number() || std::fabs(actual.at(key).get<double>() - target) > 1e-6) return false;
    } else if (actual.at(key) != *it) {
      return false;
    }
  }
  return true;
}

// Groups the patches by line and keeps their given order within a line. A plan without patches is
// an error, so each list handed on has at least one entry.
std::map<std::int64_t, std::vector<Plain>> _patches_by_line(const Plain& element) {
  std::map<std::int64_t, std::vector<Plain>> out;
  const auto patches = element.value("patches", Plain::array());
  for (const auto& patch : patches) {
    if (!patch.is_object()) throw RuntimeError("Структурный typed-патч имеет неверный формат.");
    out[element_int(patch, "lineIndex")].push_back(patch);
  }
  if (out.empty()) throw RuntimeError("Структурный typed-план не содержит патчей.");
  return out;
}

// A change passes through three stores: the text into the item, the item into the array, the array
// into the line. The caller must still write the line to the document with ksSetObjParam.
void _patch_api5_line(const Dispatch& api5, const Dispatch& line, const std::vector<Plain>& patches) {
  auto items = object_of(line.call("GetTextItemArr"));
  // A missing array counts as zero items, so any patch fails the range check before the array is
  // used.
  const auto count = items ? items.call("ksGetArrayCount").to_i8() : 0;
  for (const auto& patch : patches) {
    const auto index = element_int(patch, "itemIndex", -1);
    if (index < 0 || index >= count) throw RuntimeError("Патч ITextItem вышел за границы строки API5.");
    auto item = object_of(api5.call("GetParamStruct", {i4(31)}));
    if (!item || !api5_ok(items.call("ksGetArrayItem", {i4(index), Variant(item)})))
      throw RuntimeError("API5 не прочитал изменяемый ITextItem.");
    auto text = item.get("s");
    // Both type and text must be what the plan saw. The item is read again for each patch, so a
    // second patch of the same item has to expect the text left by the first.
    if (item.get("type").to_i8() != element_int(patch, "expectedItemType") ||
        (text.is_nothing() ? std::string() : text.to_string()) != element_text(patch, "expectedText"))
      throw RuntimeError("Структура ITextItem API5 не совпала с typed-планом.");
    item.put("s", Variant(element_text(patch, "newText")));
    if (!api5_ok(items.call("ksSetArrayItem", {i4(index), Variant(item)})))
      throw RuntimeError("API5 не сохранил изменяемый ITextItem в массиве.");
  }
  if (!api7_ok(line.call("SetTextItemArr", {Variant(items)})))
    throw RuntimeError("API5 не сохранил массив ITextItem в строке.");
}

// Everything that can be checked or copied from the old lines is handled before the first Delete:
// texts, structure, properties, fonts and mappings. Keep that order, because the deleted lines are
// the only source of the properties and fonts.
void _apply_technical_demand_rebuild(const Dispatch& document, const Plain& element) {
  auto demand = _cast(object_of(_cast(document, "IDrawingDocument").get("TechnicalDemand")), "ITechnicalDemand");
  auto text = _cast(object_of(demand.get("Text")), "IText");
  const auto expected_text = element_text(element, "expectedText");
  const auto new_text = normalized_breaks(element_text(element, "newText"));
  const auto current = str_of(text);
  if (!_technical_demand_source_matches(expected_text, current))
    throw RuntimeError("Технические требования изменились перед перестройкой: ожидалось " +
                       corvane::quoted(expected_text) + ", получено " + corvane::quoted(current) + ".");
  const auto expected = split_lines(normalized_breaks(expected_text));
  const auto new_lines = split_lines(new_text);
  // Surplus empty lines at the end are tolerated; any other difference in the number of lines is
  // refused below.
  auto lines = _trim_excess_trailing_empty_text_lines(_text_line_items(text), expected.size());
  if (lines.size() != expected.size())
    throw RuntimeError("Число физических строк технических требований не совпало с expectedText: " +
                       std::to_string(lines.size()) + " != " + std::to_string(expected.size()) + ".");
  check_source_lines(element, lines, expected);

  std::vector<MemberValues> properties;
  std::vector<std::vector<Plain>> fonts;
  std::optional<Plain> default_font;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [line, items] = lines[i];
    // The whole-text comparison treats breaks as blanks, so "a b" / "c" equals "a" / "b c" there.
    // Comparing line by line catches such a shift, which would attach properties and fonts to the
    // wrong text.
    if (!_technical_demand_source_matches(expected[i], str_of(line)))
      throw RuntimeError("Строка технических требований не совпала с expectedText: ожидалось " +
                         corvane::quoted(expected[i]) + ", получено " + corvane::quoted(str_of(line)) + ".");
    properties.push_back(read_members(line, copy_line_properties()));
    // An entry is added even for a line without literal text, so that fonts and properties share
    // the same index.
    fonts.emplace_back();
    for (const auto& item : items) {
      if (item.get("ItemType").to_i8() != 0 || str_of(item).empty()) continue;
      fonts.back().push_back(_api7_text_item_state(item)["font"]);
      if (!default_font) default_font = fonts.back().back();
    }
  }
  const auto targets = target_lines(element, new_lines, properties, fonts, default_font);

  // Read again in full, because the trimmed list lacks the surplus empty lines and those must be
  // deleted too.
  auto all_lines = _text_line_items(text);
  // Deleting from the end keeps the positions of the lines still to be deleted unchanged.
  for (auto it = all_lines.rbegin(); it != all_lines.rend(); ++it) {
    if (!api7_ok(it->first.call("Delete"))) throw RuntimeError("ITextLine.Delete() не удалило исходную строку ТТ.");
  }
  write_target_lines(text, targets);
  demand.call("Update");
  // Text is fetched anew after Update, and this comparison decides whether the rebuild succeeded.
  verify_rebuild(_cast(object_of(demand.get("Text")), "IText"), targets, new_text);
}

// Changes literal items without recreating lines. API7 supplies the current text and the
// reference, API5 does the writing between open and close, and API7 reads the result back.
void _apply_technical_demand_api5_patch(const Dispatch& document, const Plain& element, const Dispatch& doc2d,
                                        const Dispatch& api5) {
  auto demand = _cast(object_of(_cast(document, "IDrawingDocument").get("TechnicalDemand")), "ITechnicalDemand");
  auto text = _cast(object_of(demand.get("Text")), "IText");
  const auto expected = normalized_breaks(element_text(element, "expectedText"));
  const auto new_text = normalized_breaks(element_text(element, "newText"));
  // Stricter than the rebuild: apart from the normalized breaks, the text must be identical,
  // blanks included.
  if (normalized_breaks(str_of(text)) != expected)
    throw RuntimeError("Технические требования изменились перед записью API5.");
  const auto line_count = split_lines(expected).size();
  // Patches address existing lines by index and cannot add or remove any.
  if (split_lines(new_text).size() != line_count)
    throw RuntimeError("API5-патч технических требований требует одинакового числа строк.");
  const auto reference = demand.get("Reference").to_i8();
  if (reference <= 0) throw RuntimeError("API7 не вернул Reference технических требований.");

  auto parameters = object_of(api5.call("GetParamStruct", {i4(78)}));
  if (!parameters) throw RuntimeError("API5 не прочитал параметры технических требований.");
  parameters.call("Init");
  if (!api5_ok(doc2d.call("ksGetObjParam", {i4(reference), Variant(parameters), i4(-1)})))
    throw RuntimeError("API5 не прочитал параметры технических требований.");
  // The group and the style come from the parameters just read, so that read must come before the
  // open.
  if (!api5_ok(doc2d.call("ksOpenTechnicalDemand", {parameters.call("GetPGab"), parameters.get("style")})))
    throw RuntimeError("API5 не открыл технические требования на редактирование.");
  try {
    // The plan is parsed inside the try block, so even a malformed patch leads to the close below.
    const auto by_line = _patches_by_line(element);
    for (const auto& [index, patches] : by_line) {
      // patch_lines looks up only the indexes from 0 to line_count - 1 and would pass over any
      // other index silently. All indexes are checked before the first line is written.
      if (index < 0 || index >= static_cast<std::int64_t>(line_count))
        throw RuntimeError("Typed-патч указывает за пределы технических требований.");
    }
    patch_lines(doc2d, api5, reference, by_line, line_count);
  } catch (...) {
    // The requirement is closed again whatever happened; the first failure is the one reported.
    try {
      doc2d.call("ksCloseTechnicalDemand");
    } catch (const std::exception&) {
      // Already failing: the close's own failure would hide the cause.
    }
    throw;
  }
  // Here, unlike on the failure path, a failed close is an error of its own. The readback follows
  // the close.
  if (!api5_ok(doc2d.call("ksCloseTechnicalDemand"))) throw RuntimeError("API5 не закрыл технические требования.");
  const auto found = normalized_breaks(str_of(_cast(object_of(demand.get("Text")), "IText")));
  if (found != new_text)
    throw RuntimeError("Readback API7 не подтвердил технические требования: ожидалось " + corvane::quoted(new_text) +
                       ", получено " + corvane::quoted(found) + ".");
}

// Applies the elements in order and returns their number; null, a non-array or an empty array
// gives 0 without asking for the active document. The first failure throws, so later elements are
// not attempted.
std::size_t _apply_structured_text_patches(const Dispatch& document, const Plain& patches, const Dispatch& api5) {
  if (!patches.is_array() || patches.empty()) return 0;
  auto doc2d = active_document_2d(api5);
  for (const auto& element : patches) {
    const auto kind_value = element.value("kind", Plain());
    // A missing or non-string kind becomes empty text and ends in the unknown-kind error.
    const auto kind = kind_value.is_string() ? kind_value.get<std::string>() : std::string();
    if (kind == "technical_demand") {
      _apply_technical_demand_api5_patch(document, element, doc2d, api5);
    } else if (kind == "technical_demand_rebuild") {
      _apply_technical_demand_rebuild(document, element);
    } else {
      throw RuntimeError("Неизвестный API5 structural patch: " + corvane::quoted(kind) + ".");
    }
  }
  return patches.size();
}

}  // namespace gateway::display_cache
