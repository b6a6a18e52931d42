// Drawing text recreation: a plain text whose line count changes is rebuilt
// beside the old one, proved, and only then is the old one deleted.
#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/internal.hpp"

namespace gateway::display_cache {

namespace {

using ::com::Dispatch;
using ::com::Variant;

using corvane::RuntimeError;

// Replaces a plain text in a view by a new text object with a different number of lines.
// recreate_one picks the source, reads its alignment, has the copy made in the same view and asks
// for the deletion as its last step, so an earlier failure leaves the source standing. The copy
// follows records of the source's lines and items taken before the new object is added. A second
// copier keeps the line structure and swaps the texts of chosen items. Texts are built through
// API7, while alignment and deletion go through API5 by numeric reference.
bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v'; }

// The trailing whitespace of `item` beyond `line`, or nullopt when the item is not the line plus whitespace.
std::optional<std::string> trailing_suffix(const std::string& item, const std::string& line) {
  // An exact match gives an empty suffix, which counts as success and must stay distinct from
  // nullopt.
  if (item == line) return std::string();
  if (item.size() < line.size() || item.compare(0, line.size(), line) != 0) return std::nullopt;
  // The prefix is compared as bytes and just the remainder is decoded: for the line "AB", the item
  // "AB  " gives two spaces, while "ABC" gives nullopt because C is not blank.
  auto rest = to_code_points(std::string_view(item).substr(line.size()));
  for (char32_t c : rest) {
    if (!is_blank(c)) return std::nullopt;
  }
  return from_code_points(rest);
}

// What a rebuilt line needs from its source line: the line properties, the full state of its
// single item, and the whitespace that item holds after the visible text.
struct PlainSourceLine {
  MemberValues properties;
  Plain state;
  std::string suffix;
};

// Only reads, so a refusal here happens before the drawing is touched. The result has one record
// for each expected line, in the same order.
std::vector<PlainSourceLine> record_plain_source(const Dispatch& owner, const std::vector<std::string>& expected) {
  auto lines = _text_line_items(_cast(owner, "IText"));
  if (lines.size() != expected.size()) throw RuntimeError("Число строк исходного IText не совпало с expectedText.");
  std::vector<PlainSourceLine> recorded;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [line, items] = lines[i];
    // A line without items is refused too, since there would be no item state to serve as a model.
    if (items.size() != 1 || items[0].get("ItemType").to_i8() != 0)
      throw RuntimeError(
          "Изменение числа строк разрешено только для обычного текста с одним literal ITextItem в каждой исходной "
          "строке.");
    auto line_str = line.get("Str");
    std::string shown = line_str.is_nothing() ? "" : line_str.to_string();
    // The line's own Str must equal the expected text exactly; trailing whitespace is tolerated
    // only in the item's Str, which is checked separately below.
    if (shown != expected[i])
      throw RuntimeError("Видимая строка исходного IText не совпала с expectedText: ожидалось " +
                         corvane::quoted(expected[i]) + ", получено " + corvane::quoted(shown) + ".");
    auto state = _api7_text_item_state(items[0]);
    auto suffix = trailing_suffix(state["Str"].get<std::string>(), expected[i]);
    if (!suffix)
      throw RuntimeError("Literal-строка исходного IText не совпала с expectedText: ожидалось " +
                         corvane::quoted(expected[i]) + ", получено " +
                         corvane::quoted(state["Str"].get<std::string>()) + ".");
    recorded.push_back({read_members(line, copy_line_properties()), std::move(state), *suffix});
  }
  return recorded;
}

// The new object is cleared before use so that its lines come from the caller's own added_line
// calls. The caller passes the message, which tells the two copiers apart when Clear fails.
Dispatch added_text(const Dispatch& container, const char* clear_failure) {
  auto texts = object_of(container.get("DrawingTexts"));
  auto created = object_of(texts.call("Add"));
  if (!api7_ok(_cast(created, "IText").call("Clear"))) throw RuntimeError(clear_failure);
  return created;
}

Dispatch added_line(const Dispatch& text, const char* clear_failure) {
  auto line = _cast(object_of(_cast(text, "IText").call("Add")), "ITextLine");
  if (!api7_ok(line.call("Clear"))) throw RuntimeError(clear_failure);
  return line;
}

// Runs after the lines and items are written: the owner's properties are copied from the source,
// and the Update of the text object closes the build.
void finish_copy(const Dispatch& created, const Dispatch& owner, const char* update_failure) {
  auto source = _cast(owner, "IDrawingText");
  auto target = _cast(created, "IDrawingText");
  write_members(target, read_members(source, copy_owner_properties()));
  if (!api7_ok(target.call("Update"))) throw RuntimeError(update_failure);
}

// Breaks are normalized here because the callers compare the result with text whose breaks were
// normalized or joined the same way.
std::string text_str(const Dispatch& text) {
  auto value = _cast(text, "IText").get("Str");
  return normalized_breaks(value.is_nothing() ? "" : value.to_string());
}

// The text must match in any case; the reference merely settles ties. With two equal texts of
// references 10 and 20, object_ref 20 picks the second and object_ref 99 throws with a count of 2.
// A single equal text is taken even if its reference differs. Zero or a negative object_ref means
// no preference.
Dispatch single_recreation_target(const std::vector<Dispatch>& texts, const std::string& expected,
                                  std::int64_t object_ref, std::int64_t view_number) {
  std::vector<Dispatch> candidates;
  std::vector<Dispatch> preferred;
  for (const auto& text : texts) {
    if (text_str(text) != expected) continue;
    candidates.push_back(text);
    if (object_ref > 0 && _cast(text, "IDrawingText").get("Reference").to_i8() == object_ref) preferred.push_back(text);
  }
  if (preferred.size() == 1) return preferred[0];
  if (candidates.size() == 1) return candidates[0];
  throw RuntimeError("Не удалось однозначно найти обычный текст для изменения числа строк в виде № " +
                     std::to_string(view_number) + ": найдено " + std::to_string(candidates.size()) + ".");
}

// Looks the source up afresh in the view for each element, so texts created or deleted by earlier
// elements are taken into account.
void recreate_one(const Plain& element, const std::vector<std::pair<std::int64_t, Dispatch>>& views,
                  const Dispatch& doc2d) {
  const auto view_number = element_int(element, "viewNumber");
  const auto expected = normalized_breaks(element_text(element, "expectedText"));
  const auto new_text = normalized_breaks(element_text(element, "newText"));
  auto view = view_numbered(views, view_number);
  if (!view) throw RuntimeError("В CDW не найден вид № " + std::to_string(view_number) + ".");
  auto source =
      single_recreation_target(view_drawing_texts(*view), expected, element_int(element, "objectRef"), view_number);
  const auto source_ref = _cast(source, "IDrawingText").get("Reference").to_i8();
  // Read before the copy is made, so that a value outside 0 to 3 stops the work with nothing
  // added.
  const auto alignment = text_align(doc2d, source_ref);
  if (alignment < 0 || alignment > 3)
    throw RuntimeError("API5 вернул неизвестный тип привязки исходного текста: " + std::to_string(alignment) + ".");
  // The returned copy has already had its text and line count read back; what remains to be proved
  // here is the reference and the alignment.
  auto created = _copy_plain_text_with_lines_in_view(_cast(*view, "IDrawingContainer"), source, expected, new_text);
  const auto created_ref = _cast(created, "IDrawingText").get("Reference").to_i8();
  // The API5 calls below address the copy by this number, so a zero or negative one cannot be
  // used.
  if (created_ref <= 0) throw RuntimeError("API7 не вернул ссылку пересозданного текста.");
  if (text_align(doc2d, created_ref) != alignment) {
    auto moved = doc2d.call("ksSetTextAlign", {Variant::i4(static_cast<std::int32_t>(created_ref)),
                                               Variant::i4(static_cast<std::int32_t>(alignment))});
    if (!api5_ok(moved)) throw RuntimeError("API5 не перенёс привязку пересозданного текста.");
    // The alignment is read again because a successful reply alone is not taken as proof that it
    // was set.
    if (text_align(doc2d, created_ref) != alignment)
      throw RuntimeError("Проверка привязки пересозданного текста не прошла.");
  }
  // Must stay last: after this call the source can no longer serve as the fallback for a failed
  // copy.
  if (!api5_ok(doc2d.call("ksDeleteObj", {Variant::i4(static_cast<std::int32_t>(source_ref))})))
    throw RuntimeError("API5 не удалил исходный текст после проверки копии.");
}

}  // namespace

// Builds the new lines from the recorded ones by position. The source has to yield at least one
// record, because the last record also models the surplus lines.
Dispatch _copy_plain_text_with_lines_in_view(const Dispatch& container, const Dispatch& owner,
                                             const std::string& expected_text, const std::string& new_text) {
  const auto expected = split_lines(normalized_breaks(expected_text));
  const auto lines = split_lines(normalized_breaks(new_text));
  const auto source = record_plain_source(owner, expected);

  auto created = added_text(container, "IText.Clear() не подготовил новый текстовый объект.");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& model = source[std::min(i, source.size() - 1)];
    auto line = added_line(created, "ITextLine.Clear() не подготовил новую строку.");
    write_members(line, model.properties);
    auto item = _cast(object_of(line.call("Add")), "ITextItem");
    // A copy, since one model can serve several new lines and its own text must stay as recorded.
    Plain state = model.state;
    // The suffix goes on lines that have a successor: three new lines a, b, c become a plus
    // suffix, b plus suffix, and c alone, even if c's model had a suffix.
    state["Str"] = lines[i] + (i + 1 < lines.size() ? model.suffix : std::string());
    write_item_state(item, state, true);
    if (!api7_ok(item.call("Update"))) throw RuntimeError("ITextItem.Update() не создал строку нового текста.");
  }
  finish_copy(created, owner, "IDrawingText.Update() не создал новый текстовый объект.");

  const auto found = text_str(created);
  const auto count = _cast(created, "IText").get("Count").to_i8();
  const auto wanted = join_lines(lines);
  // Both the joined text and the line count must agree, so a text that reads the same but is
  // divided into another number of lines is rejected.
  if (found != wanted || count != static_cast<std::int64_t>(lines.size()))
    throw RuntimeError("Повторное чтение не подтвердило строки нового текстового объекта: ожидалось " +
                       corvane::quoted(wanted) + ", получено " + corvane::quoted(found) + "; строк ожидалось " +
                       std::to_string(lines.size()) + ", получено " + std::to_string(count) + ".");
  return created;
}

// Each change pairs a component index with its expected and new text. The source is recorded
// completely, the changes are applied to the records, and only then is the copy created, so a
// mismatch throws before anything is added.
Dispatch _copy_structured_text_in_view(
    const Dispatch& container, const Dispatch& owner,
    const std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>>& changes) {
  struct RecordedLine {
    MemberValues properties;
    std::vector<Plain> states;
  };
  std::vector<RecordedLine> recorded;
  for (const auto& [line, items] : _text_line_items(_cast(owner, "IText"))) {
    RecordedLine entry{read_members(line, copy_line_properties()), {}};
    for (const auto& item : items) entry.states.push_back(_api7_text_item_state(item));
    recorded.push_back(std::move(entry));
  }
  std::size_t index = 0;
  for (auto& line : recorded) {
    for (auto& state : line.states) {
      // Empty items are copied but take no index. With the items "A" and "" on one line and "B" on
      // the next, A is component 0 and B is component 1.
      if (state["Str"].get<std::string>().empty()) continue;
      for (const auto& [at, change] : changes) {
        if (at != index) continue;
        // Two changes with the same index apply in turn, so the second is checked against the text
        // the first one wrote.
        if (state["ItemType"] != 0 || state["Str"] != change.first)
          throw RuntimeError("Literal-компонент исходного текста изменился.");
        state["Str"] = change.second;
      }
      ++index;
    }
  }
  auto created = added_text(container, "IText.Clear() не подготовил копию текста.");
  for (const auto& line_record : recorded) {
    auto line = added_line(created, "ITextLine.Clear() не подготовил строку текста.");
    write_members(line, line_record.properties);
    for (const auto& state : line_record.states) {
      auto item = _cast(object_of(line.call("Add")), "ITextItem");
      write_item_state(item, state);
      if (!api7_ok(item.call("Update"))) throw RuntimeError("ITextItem.Update() не создал компонент копии.");
    }
  }
  finish_copy(created, owner, "IDrawingText.Update() не создал копию текста.");
  return created;
}

// Handles the elements in order and lets the first failure escape, which leaves later elements
// untried and earlier ones done. The API5 active document has to be the same drawing as document,
// because references read from one are used in the other.
std::size_t _apply_drawing_text_recreations(const Dispatch& document, const Plain& recreations, const Dispatch& api5) {
  if (!recreations.is_array() || recreations.empty()) return 0;
  auto doc2d = active_document_2d(api5);
  const auto views = views_last_wins(document);
  for (const auto& element : recreations) recreate_one(element, views, doc2d);
  return recreations.size();
}

}  // namespace gateway::display_cache
