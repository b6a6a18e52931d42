// DrawingContentService: the single free-text write through the literal
// text-item rewrite, and the fragment text write through API5 line records.
#include <optional>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "corvane/services/drawing_content/drawing_content_writes.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "corvane/services/text_items/text_items.hpp"
#include "corvane/text.hpp"

namespace corvane::services {

using namespace drawing;
using Json = DrawingContentService::Json;

namespace {

// The arguments after checking, in plain types. The cores build it again by position from their
// own parameters, so the field order must stay view, reference, old text, new text.
struct SingleTextArguments {
  std::int64_t view_number = 0;
  std::int64_t text_ref = 0;
  std::string expected;
  std::string new_text;
};

// No conversion is tried: a number given as a string yields nullopt, and the caller turns that
// into its own message about the range it wants.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;  // truth values, reals and unsigned values past 63 bits are none
}

// The caller-side checks shared by both writes; `one_by_one` measures the two
// texts separately, as replace_text reports them.
SingleTextArguments check_single_text(const Json& view_number, const Json& text_ref, const Json& expected_text,
                                      const Json& new_text, bool one_by_one) {
  auto view = whole_number(view_number);
  // View number 0 passes, while reference 0 is refused below. The null test comes first because
  // the value is dereferenced right after it.
  if (!view || *view < 0) throw ArgumentError("viewNumber должен быть неотрицательным целым.");
  auto reference = whole_number(text_ref);
  if (!reference || *reference <= 0) throw ArgumentError("textRef должен быть положительным целым.");
  // Both types are tested before get<std::string>() is called below, so a wrong type ends in an
  // argument error and not in a JSON exception.
  if (!expected_text.is_string() || !new_text.is_string())
    throw ArgumentError("expectedText и newText должны быть строками.");
  SingleTextArguments out{*view, *reference, expected_text.get<std::string>(), new_text.get<std::string>()};
  // Lengths are counted in code points, not bytes: a Cyrillic letter takes two bytes in UTF-8 but
  // counts as one here.
  auto expected_length = corvane::text::code_points(out.expected);
  auto new_length = corvane::text::code_points(out.new_text);
  if (one_by_one) {
    if (expected_length > MAX_REPLACEMENT_TEXT_LENGTH) throw ArgumentError("expectedText слишком длинный.");
    if (new_length > MAX_REPLACEMENT_TEXT_LENGTH) throw ArgumentError("newText слишком длинный.");
  } else if (std::max(expected_length, new_length) > MAX_REPLACEMENT_TEXT_LENGTH) {
    throw ArgumentError("Текст замены слишком длинный.");
  }
  // Equal texts are refused here, before a document is touched. Otherwise a write that changes
  // nothing would be reported as a mutation.
  if (out.expected == out.new_text) throw ArgumentError("newText совпадает с expectedText.");
  return out;
}

// Handles for one and the same text. The view is needed for its name and the hypertext check,
// drawing_text carries Update(), and text is its IText side, where the wording is read and
// rewritten.
struct FoundText {
  ::com::Dispatch view;
  ::com::Dispatch drawing_text;
  ::com::Dispatch text;
};

// Steps shared by both writes: the one view, the one text, no hypertext, the expected wording.
FoundText find_single_text(DrawingContentService& service, const ::com::Dispatch& document,
                           const SingleTextArguments& args) {
  FoundText found;
  // Matches are counted and the loop does not stop at the first one, so two views with the same
  // number give views == 2 and are refused as ambiguous. found.view is used only after the count
  // has proved to be 1.
  int views = 0;
  for (const auto& view : service.drawing_views(document, true)) {
    if (safe_int(view, "Number") == Json(args.view_number)) {
      found.view = view;
      ++views;
    }
  }
  const std::string v = std::to_string(args.view_number);
  const std::string r = std::to_string(args.text_ref);
  if (views != 1) throw CorvaneError("drawing_view_not_found", "Вид с номером " + v + " не найден однозначно.");
  int texts = 0;
  auto container = cast_api7(found.view, "IDrawingContainer");
  for (const auto& element : collection_items(container.get("DrawingTexts"), "DrawingText")) {
    auto object = cast_or_keep(object_of(element), "IDrawingText");
    // Both sides are compared as Json, so a reading that is not a number simply does not match. As
    // with the views, the scan runs to the end to detect a second text with the same Reference.
    if (safe_int(object, "Reference") == Json(args.text_ref)) {
      found.drawing_text = object;
      ++texts;
    }
  }
  if (texts != 1)
    throw CorvaneError("drawing_text_not_found", "Текст Reference=" + r + " в виде " + v + " не найден однозначно.");
  found.text = cast_api7(found.drawing_text, "IText");
  // Hypertext is refused before the wording is compared, so such a text gives this error even when
  // expectedText is right.
  if (contains_hypertext(service.text_reader(), found.text, found.view))
    throw CorvaneError("hypertext_replacement_forbidden", "Замена служебного или связанного гипертекста запрещена.");
  // The caller's expectedText guards against a change made since the caller last read the drawing.
  // The comparison is exact, including line breaks and spaces, and nothing has been written yet at
  // this point.
  if (safe_str(found.text, "Str") != args.expected)
    throw CorvaneError("drawing_text_changed", "Текст уже отличается от expectedText; замена отменена.");
  return found;
}

// Builds the answer after a confirmed write. changed_before is passed in because it has to be read
// ahead of the write, whereas the Changed flag for changed_after is read here, when the write is
// done.
Json single_result(const ::com::Dispatch& document, const FoundText& found, const SingleTextArguments& args,
                   const std::string& before, const std::string& after, const Json& changed_before,
                   const char* strategy) {
  Json out = object_with_room(13);
  out["document"] = ContentReader::document_payload(document);
  out["document_scope"] = "owned";
  out["view_number"] = args.view_number;
  out["view_name"] = safe_str(found.view, "Name");
  out["text_ref"] = args.text_ref;
  out["before"] = before;
  out["after"] = after;
  out["changed_before"] = changed_before;
  out["changed_after"] = safe_bool(document, "Changed");
  out["updated"] = true;
  out["saved"] = false;
  out["mutation_performed"] = true;
  out["write_strategy"] = strategy;
  return out;
}

// Splits at each LF, so n breaks give n + 1 lines: "a\n\nb" gives "a", "" and "b". An empty text
// gives one empty line, and a trailing LF gives an empty last line. Joining the lines with LF
// restores the input, which is how read_back builds its text.
std::vector<std::string> split_lf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// ---- API5 line records of a fragment text ------------------------------------

struct Api5Item {
  ::com::Dispatch record;  // structure 31
  // The text as it was when the item was read. A later put into the record does not change this
  // copy.
  std::string s;
  // Kept as Json so that a type that was not read as a number can still be compared with 0 without
  // an exception.
  Json type;
};

// Access to one text through API5. It keeps handles and the reference but caches no content: each
// read asks the document or the given array again. The methods are const because the object stays
// the same, although write_line and set_align change the document.
class Api5Text {
 public:
  Api5Text(::com::Dispatch kompas, ::com::Dispatch document, std::int64_t reference)
      : kompas_(std::move(kompas)), document_(std::move(document)), reference_(reference) {}

  ::com::Dispatch structure(int kind) const { return object_of(kompas_.call("GetParamStruct", {kind})); }
  ::com::Variant ref() const { return ::com::Variant::i4(static_cast<std::int32_t>(reference_)); }

  // The line array of freshly read text parameters; nullopt when the read fails.
  std::optional<::com::Dispatch> line_array() const {
    // The parameter structure is initialized and filled anew on each call. After a write, the
    // array returned here therefore shows what the document holds, not what was put into an
    // earlier array.
    auto parameters = structure(28);
    parameters.call("Init");
    if (!truthy(document_.call("ksGetObjParam", {ref(), ::com::Variant(parameters), ::com::Variant::i4(-1)})))
      return std::nullopt;
    return object_of(parameters.call("GetTextLineArr"));
  }
  // A null array counts as 0, so loops over it do not run. In replace_fragment_text_core a count
  // of 0 can never match, since split_lf gives at least one line.
  static std::int64_t count(const ::com::Dispatch& array) {
    return array ? variant_value(array.call("ksGetArrayCount")).to_i8() : 0;
  }
  // Line i of an array into a new structure 29; nullopt when the read fails.
  std::optional<::com::Dispatch> line(const ::com::Dispatch& array, std::int64_t index) const {
    // Each call creates its own structure. write_fragment_line depends on this when it reads the
    // same line twice, once as a backup and once to be changed.
    auto record = structure(29);
    if (!truthy(array.call("ksGetArrayItem",
                           {::com::Variant::i4(static_cast<std::int32_t>(index)), ::com::Variant(record)})))
      return std::nullopt;
    return record;
  }
  // The item array of a line and its items.
  std::pair<::com::Dispatch, std::vector<Api5Item>> items(const ::com::Dispatch& line) const {
    auto array = object_of(line.call("GetTextItemArr"));
    std::vector<Api5Item> out;
    for (std::int64_t j = 0; j < count(array); ++j) {
      Api5Item item{structure(31), "", nullptr};
      // A failed item throws, unlike a failed line, which yields nullopt. Skipping the item would
      // leave a shorter text and shift the positions used to write items back.
      if (!truthy(array.call("ksGetArrayItem",
                             {::com::Variant::i4(static_cast<std::int32_t>(j)), ::com::Variant(item.record)})))
        throw CorvaneError("fragment_text_api5_item_read_failed", "API5 не прочитал компонент строки FRW.");
      item.s = safe_str(item.record, "s");
      item.type = safe_int(item.record, "type");
      out.push_back(std::move(item));
    }
    // The array is returned along with the items because a changed record has to be stored in it
    // and the array then handed back to the line.
    return {array, std::move(out)};
  }
  static std::string value(const std::vector<Api5Item>& items) {
    std::string out;
    for (const auto& item : items) out += item.s;
    return out;
  }
  // Failure is returned and not thrown: the write path turns it into an error that starts the
  // undo, while the undo itself only notes it and goes on.
  bool write_line(const ::com::Dispatch& line, std::int64_t index) const {
    return truthy(document_.call("ksSetObjParam",
                                 {ref(), ::com::Variant(line), ::com::Variant::i4(static_cast<std::int32_t>(index))}));
  }
  Json align() const { return plain_value(document_.call("ksGetTextAlign", {ref()})); }
  // get<std::int32_t>() throws when the stored alignment is not a number. Both callers make this
  // call inside a try block.
  bool set_align(const Json& value) const {
    return truthy(document_.call("ksSetTextAlign", {ref(), ::com::Variant::i4(value.get<std::int32_t>())}));
  }
  // The whole text as API5 reads it now, lines joined with LF; `failure` names the code's messages.
  std::string read_back(const char* text_failure, const char* line_failure) const {
    // Starts from a fresh line_array(), because the array used for writing already holds the new
    // text whether or not the document accepted it.
    auto array = line_array();
    if (!array) throw CorvaneError("fragment_text_api5_readback_failed", text_failure);
    std::string out;
    for (std::int64_t i = 0; i < count(*array); ++i) {
      auto record = line(*array, i);
      if (!record) throw CorvaneError("fragment_text_api5_readback_failed", line_failure);
      // The LF goes before each line but the first, so two lines "A" and "B" give "A\nB" with no
      // break at the end.
      out += (i ? "\n" : "") + value(items(*record).second);
    }
    return out;
  }

 private:
  ::com::Dispatch kompas_;
  ::com::Dispatch document_;
  std::int64_t reference_;
};

// Rewrites the one visible literal item of line `index` and writes the line;
// the backup is recorded before the document write.
void write_fragment_line(const Api5Text& api5, const ::com::Dispatch& lines, std::int64_t index,
                         const std::string& expected_line, const std::string& new_line,
                         std::vector<std::pair<std::int64_t, ::com::Dispatch>>& backups) {
  // The backup is read before the entry in `lines` is replaced further down; read later, it would
  // already carry the new text.
  auto backup = api5.line(lines, index);
  if (!backup) throw CorvaneError("fragment_text_api5_line_read_failed", "API5 не прочитал резервную строку FRW.");
  auto working = api5.line(lines, index);
  if (!working) throw CorvaneError("fragment_text_api5_line_read_failed", "API5 не прочитал строку FRW.");
  auto [array, items] = api5.items(*working);
  // find_single_text compared the whole text through IText; this compares the single line as API5
  // sees it, before its record is changed.
  if (Api5Text::value(items) != expected_line)
    throw CorvaneError("drawing_text_changed", "Строка FRW уже отличается от expectedText.");
  // Positions of the items that have text. Empty items are passed over and stay as they are: with
  // "", "abc", "" the list is {1} and item 1 receives the new line.
  std::vector<std::size_t> visible;
  for (std::size_t j = 0; j < items.size(); ++j) {
    if (!items[j].s.empty()) visible.push_back(j);
  }
  // The size is tested first, so front() is not called on an empty list. A blank line has no
  // visible item and is refused, so a text that contains one cannot be rewritten this way.
  if (visible.size() != 1 || items[visible.front()].type != Json(0))
    throw CorvaneError("complex_fragment_text_unsupported", "Строка FRW не является одним literal-компонентом.");
  auto& literal = items[visible.front()];
  // The change travels upward one level at a time: record into item array, item array into line,
  // line into line array, and last the line into the document. Leaving out a level would pass on
  // the old content.
  literal.record.put("s", ::com::Variant(new_line));
  if (!truthy(array.call("ksSetArrayItem", {::com::Variant::i4(static_cast<std::int32_t>(visible.front())),
                                            ::com::Variant(literal.record)})))
    throw CorvaneError("fragment_text_api5_item_write_failed", "API5 не сохранил literal-компонент строки FRW.");
  if (explicit_false(working->call("SetTextItemArr", {::com::Variant(array)})))
    throw CorvaneError("fragment_text_api5_line_write_failed", "API5 не сохранил массив компонентов строки FRW.");
  if (!truthy(lines.call("ksSetArrayItem",
                         {::com::Variant::i4(static_cast<std::int32_t>(index)), ::com::Variant(*working)})))
    throw CorvaneError("fragment_text_api5_line_write_failed", "API5 не обновил строку в массиве текста FRW.");
  // Recorded first: a line whose document write failed may still have changed.
  backups.emplace_back(index, *backup);
  if (!api5.write_line(*working, index))
    throw CorvaneError("fragment_text_api5_line_write_failed",
                       "API5 не записал строку " + std::to_string(index) + " текста FRW.");
}

// Writes the backups back in reverse order, restores the alignment and reads
// the text back; the undo failures.
std::vector<std::string> undo_fragment_lines(const Api5Text& api5,
                                             const std::vector<std::pair<std::int64_t, ::com::Dispatch>>& backups,
                                             const Json& alignment, const std::string& expected) {
  std::vector<std::string> failures;
  // Each line is tried in its own try block, so one that cannot be restored does not keep the
  // remaining ones from being restored.
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    try {
      if (!api5.write_line(it->second, it->first)) failures.push_back("ksSetObjParam вернул FALSE");
    } catch (...) {
      failures.push_back(describe_failure(std::current_exception()));
    }
  }
  try {
    // The alignment is set only when it differs from the one read before the write, and after the
    // lines, because writing them may have moved it.
    if (api5.align() != alignment && !api5.set_align(alignment)) failures.push_back("ksSetTextAlign вернул FALSE");
  } catch (...) {
    failures.push_back(describe_failure(std::current_exception()));
  }
  // The undo counts only when the lines read back as the expected text.
  try {
    if (api5.read_back("API5 не перечитал текст FRW после отката.", "API5 не перечитал строку FRW после отката.") !=
        expected)
      failures.push_back("readback отката API5 не совпал с expectedText");
  } catch (...) {
    failures.push_back(describe_failure(std::current_exception()));
  }
  return failures;
}

}  // namespace

// Arguments are checked ahead of run_frame, so bad input fails without a document being involved.
// The flag true selects separate length messages for the two texts.
Json DrawingContentService::replace_text(const Json& view_number, const Json& text_ref, const Json& expected_text,
                                         const Json& new_text) {
  auto args = check_single_text(view_number, text_ref, expected_text, new_text, true);
  FrameCall call{.kind = FrameKind::guarded_write,
                 .name = "replace_drawing_text",
                 .fields = Json{{"view_number", args.view_number}, {"text_ref", args.text_ref}}};
  return run_frame(documents_, std::move(call), [this, args](const ::com::Dispatch& document) {
    return replace_text_core(document, args.view_number, args.text_ref, args.expected, args.new_text);
  });
}

// Does the lookup, rewrite, commit, check and undo on a given document. It does not repeat the
// checks of check_single_text, so a direct caller must pass values that already meet them.
Json DrawingContentService::replace_text_core(const ::com::Dispatch& document, std::int64_t view_number,
                                              std::int64_t text_ref, const std::string& expected_text,
                                              const std::string& new_text) {
  SingleTextArguments args{view_number, text_ref, expected_text, new_text};
  auto found = find_single_text(*this, document, args);
  // Read before the rewrite, since the rewrite itself may set the flag.
  Json changed_before = safe_bool(document, "Changed");
  auto rewrite = text_items::prepare_literal_item_rewrite(
      found.text, expected_text, "drawing_text[" + std::to_string(view_number) + ":" + std::to_string(text_ref) + "]");
  rewrite.apply(new_text);
  std::string after;
  try {
    // The wording is read again only after Update(), so the comparison covers the committed text.
    // Each failure from here on, a throw from verify_format() included, leads into the undo below.
    if (explicit_false(found.drawing_text.call("Update")))
      throw CorvaneError("drawing_text_update_failed", "IDrawingText.Update() вернул FALSE.");
    after = safe_str(found.text, "Str");
    if (after != new_text)
      throw CorvaneError("drawing_text_verification_failed", "Повторное чтение не подтвердило newText.");
    rewrite.verify_format();
  } catch (...) {
    // Kept for the combined message, because the handlers inside the undo deal with exceptions of
    // their own.
    auto failure = std::current_exception();
    std::vector<std::string> undo;
    try {
      rewrite.rollback();
    } catch (...) {
      undo.push_back(describe_failure(std::current_exception()));
    }
    // The owner's Update commits the undo, also after a failed rollback.
    try {
      if (explicit_false(found.drawing_text.call("Update"))) undo.push_back("IDrawingText.Update() вернул FALSE.");
    } catch (...) {
      undo.push_back(describe_failure(std::current_exception()));
    }
    // The inner handlers have ended, so this rethrows the original failure with its own error
    // code. A different code is raised only when the undo failed too.
    if (undo.empty()) throw;
    throw CorvaneError("drawing_text_rollback_failed", "Ошибка замены: " + describe_failure(failure) +
                                                           "; откат тоже не удался: " + joined_failures(undo));
  }
  Json out =
      single_result(document, found, args, expected_text, after, changed_before, "typed ITextItem literal rewrite");
  out["whole_string_setters_used"] = false;
  return out;
}

// Passes false to the argument check, so a text that is too long gives one message for both. The
// document type can be tested only inside the frame, where the document is at hand.
Json DrawingContentService::replace_fragment_text(const Json& view_number, const Json& text_ref,
                                                  const Json& expected_text, const Json& new_text) {
  auto args = check_single_text(view_number, text_ref, expected_text, new_text, false);
  FrameCall call{.kind = FrameKind::guarded_write,
                 .name = "replace_fragment_text",
                 .fields = Json{{"view_number", args.view_number}, {"text_ref", args.text_ref}}};
  return run_frame(documents_, std::move(call), [this, args](const ::com::Dispatch& document) {
    if (safe_int(document, "DocumentType") != Json(FRAGMENT_DOCUMENT_TYPE))
      throw CorvaneError("fragment_document_required", "replace_fragment_text требует owned-фрагмент .frw.");
    return replace_fragment_text_core(document, args.view_number, args.text_ref, args.expected, args.new_text);
  });
}

// Rewrites the text line by line through API5, keeping a backup of each line so that a failure
// halfway can be undone. Like the other core, it expects arguments that have been checked.
Json DrawingContentService::replace_fragment_text_core(const ::com::Dispatch& document, std::int64_t view_number,
                                                       std::int64_t text_ref, const std::string& expected_text,
                                                       const std::string& new_text) {
  SingleTextArguments args{view_number, text_ref, expected_text, new_text};
  auto found = find_single_text(*this, document, args);
  auto expected_lines = split_lf(expected_text);
  auto new_lines = split_lf(new_text);
  // Old and new lines are paired by position: "A\nB" may become "A\nC" but not "A". Each pair is
  // written, also one whose text stays the same.
  if (expected_lines.size() != new_lines.size())
    throw CorvaneError("fragment_text_line_count_change_unsupported",
                       "Безопасная замена FRW требует одинакового числа строк.");
  auto kompas = session_.kompas();
  // API5 is reached through the application's active 2D document and not through `document`, so
  // the caller must have made that document the active one.
  auto api5_document = object_of(read_dual(kompas, "ActiveDocument2D"));
  if (!api5_document)
    throw CorvaneError("api5_document_unavailable", "API5 не вернул активный фрагмент для записи текста.");
  Api5Text api5(kompas, api5_document, text_ref);
  auto lines = api5.line_array();
  if (!lines) throw CorvaneError("fragment_text_api5_read_failed", "API5 не прочитал полные параметры текста FRW.");
  // Confirms that the line indexes of the API5 array and of expected_lines run over the same range
  // before the first write.
  if (Api5Text::count(*lines) != static_cast<std::int64_t>(expected_lines.size()))
    throw CorvaneError("fragment_text_line_count_changed", "Число строк FRW отличается от expectedText.");
  // Alignment and Changed flag are read before the first write; the alignment is also what the
  // undo restores.
  Json alignment = api5.align();
  Json changed_before = safe_bool(document, "Changed");

  std::vector<std::pair<std::int64_t, ::com::Dispatch>> backups;
  std::string after;
  try {
    for (std::size_t i = 0; i < expected_lines.size(); ++i)
      write_fragment_line(api5, *lines, static_cast<std::int64_t>(i), expected_lines[i], new_lines[i], backups);
    if (api5.align() != alignment && !api5.set_align(alignment))
      throw CorvaneError("fragment_text_alignment_restore_failed", "API5 не восстановил привязку текста FRW.");
    // The last proof is the whole text read anew, since a TRUE from each line write does not show
    // that the lines together form newText.
    after = api5.read_back("API5 не перечитал текст FRW после записи.", "API5 не перечитал строку FRW после записи.");
    if (after != new_text)
      throw CorvaneError("drawing_text_verification_failed", "Повторное чтение API5 не подтвердило newText.");
  } catch (...) {
    auto failure = std::current_exception();
    // No backup means that no document write was attempted, so there is nothing to undo and the
    // failure goes on unchanged.
    if (backups.empty()) throw;
    auto failures = undo_fragment_lines(api5, backups, alignment, expected_text);
    // The undo succeeded and its readback matched, so the caller gets the original error and its
    // code.
    if (failures.empty()) throw;
    throw CorvaneError("fragment_text_rollback_failed",
                       "Ошибка замены: " + describe_failure(failure) + "; ошибки отката: " + joined_failures(failures));
  }
  return single_result(document, found, args, expected_text, after, changed_before, "API5 line records");
}

}  // namespace corvane::services
