// DrawingContentService: the batch of guarded text replacements on the owned
// drawing (view names, free texts, leader texts, texts under dimensions,
// table cells, the technical requirements).
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/request.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "corvane/services/drawing_content/drawing_content_writes.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "corvane/services/text_items/text_items.hpp"
#include "corvane/text.hpp"

namespace corvane::services {

using namespace drawing;
using Json = DrawingContentService::Json;

namespace drawing {

// Puts "; " between the parts only: {"a", "b"} gives "a; b", a single part comes back unchanged
// and an empty list gives an empty string.
std::string joined_failures(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

// Answers from the full payload the reader builds for the text, with the owner view passed in as
// context. A payload without the flag counts as having no hypertext.
bool contains_hypertext(const TextRecordReader& reader, const ::com::Dispatch& text,
                        const ::com::Dispatch& owner_view) {
  TextReadOptions options;
  options.owner_view = owner_view;
  auto record = reader.text_payload(text, options);
  return record.value("contains_hypertext", false) == true;
}

// Both sides of a readback comparison go through this key, so texts that differ only in line
// endings or in runs of white space compare equal. It serves comparison alone; the text that gets
// written is never normalised with it.
std::string technical_demand_readback_key(const std::string& text) {
  return corvane::text::collapse_white_space(corvane::text::unify_line_endings(text));
}

}  // namespace drawing

namespace {

constexpr std::size_t kMaxReplacements = 1000;

// The accepted values of "kind", also quoted in the refusal message. Each name is matched
// literally in validate_replacement and TargetResolver::resolve, so a new kind needs its branches
// there as well.
const std::vector<std::string>& replacement_kinds() {
  static const std::vector<std::string> kinds{"dimension_text", "drawing_text",     "leader_text",
                                              "table_cell",     "technical_demand", "view_name"};
  return kinds;
}

// Leader fields and the ILeader members that hold them.
const std::map<std::string, std::string>& leader_fields() {
  // The keys are what a request puts in "field", the values are the property names read from the
  // leader. validate_replacement checks against the keys, which is why resolve_leader_text can use
  // at() without a lookup failure.
  static const std::map<std::string, std::string> fields{{"text_after_shelf", "TextAfterShelf"},
                                                         {"text_on_branch", "TextOnBranch"},
                                                         {"text_on_shelf", "TextOnShelf"},
                                                         {"text_under_branch", "TextUnderBranch"},
                                                         {"text_under_shelf", "TextUnderShelf"}};
  return fields;
}

// A whole number; truth values and reals are none.
std::optional<std::int64_t> whole_number(const Json& value) {
  // Unsigned values go first because the JSON library reports them as integers too. One above the
  // signed maximum, such as 9223372036854775808, would turn negative in the conversion, so it
  // yields nothing instead.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// An absent key and a value of the wrong type both give an empty result, so a caller needs a
// single check to refuse either.
std::optional<std::int64_t> key_number(const Json& item, const char* key) {
  auto found = item.find(key);
  return found == item.end() ? std::nullopt : whole_number(*found);
}

// An absent or non-string value becomes an empty string, so the callers' lookups refuse it with
// their own message instead of a JSON type error escaping.
std::string text_key(const Json& item, const char* key) {
  auto found = item.find(key);
  return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The checks of one element, in the order the callers rely on; the copy
// holds the validated values.
Json validate_replacement(const Json& item, std::size_t index) {
  // The index counts from zero, so the third element is reported as "replacements[2]" and its view
  // number as "replacements[2].viewNumber".
  const std::string at = "replacements[" + std::to_string(index) + "]";
  const char* operation = "apply_drawing_text_replacements";
  // Throws on every call. The code below depends on that: it dereferences iterators and optionals
  // right after a refusal without checking them again.
  auto refuse = [&](const std::string& key, const std::string& message) {
    throw RequestError(operation, key.empty() ? at : at + "." + key, message);
  };
  if (!item.is_object()) refuse("", at + " должен быть объектом.");
  const auto& kinds = replacement_kinds();
  auto kind_value = item.find("kind");
  if (kind_value == item.end() || !kind_value->is_string() ||
      std::find(kinds.begin(), kinds.end(), kind_value->get<std::string>()) == kinds.end())
    refuse("kind", at + ".kind должен быть одним из " + corvane::quoted(kinds) + ".");
  const std::string kind = kind_value->get<std::string>();
  auto expected = item.find("expectedText");
  auto replacement = item.find("newText");
  // Blames newText only when expectedText is present and a string; with both missing, expectedText
  // is the one named.
  if (expected == item.end() || replacement == item.end() || !expected->is_string() || !replacement->is_string())
    refuse(expected != item.end() && expected->is_string() ? "newText" : "expectedText",
           at + " требует строки expectedText и newText.");
  const auto& expected_text = expected->get_ref<const std::string&>();
  const auto& new_text = replacement->get_ref<const std::string&>();
  // Measured with code_points, not with the string's size(), and a text of exactly the maximum
  // length passes. If both texts are too long, the error names expectedText.
  const bool expected_too_long = corvane::text::code_points(expected_text) > MAX_REPLACEMENT_TEXT_LENGTH;
  if (expected_too_long || corvane::text::code_points(new_text) > MAX_REPLACEMENT_TEXT_LENGTH)
    refuse(expected_too_long ? "expectedText" : "newText", at + " содержит слишком длинный текст.");
  // The comparison is exact, so a change of case or spacing alone is a valid replacement. An empty
  // newText is accepted too, provided expectedText is not empty.
  if (expected_text == new_text) refuse("newText", at + ".newText совпадает с expectedText.");
  // Starts from the whole element, so optional keys such as "field" reach the resolver. The
  // checked numbers then overwrite their originals as signed 64-bit values.
  Json out = item;
  out["kind"] = kind;
  // The technical requirements hang on the document, not on a view, so they need no view number.
  // For the other kinds 0 is a valid number and -1 is refused.
  if (kind != "technical_demand") {
    auto view_number = key_number(item, "viewNumber");
    if (!view_number || *view_number < 0) refuse("viewNumber", at + ".viewNumber должен быть целым >= 0.");
    out["viewNumber"] = *view_number;
  }
  // A view is already identified by its number and the technical requirements exist once, so only
  // the other four kinds name an object. Here zero is refused, unlike for viewNumber.
  if (kind != "view_name" && kind != "technical_demand") {
    auto object_ref = key_number(item, "objectRef");
    if (!object_ref || *object_ref <= 0) refuse("objectRef", at + ".objectRef должен быть целым > 0.");
    out["objectRef"] = *object_ref;
  }
  if (kind == "leader_text" && !leader_fields().count(text_key(item, "field")))
    refuse("field", at + ".field для leader_text недопустим.");
  if (kind == "dimension_text") {
    auto dimension_kind = text_key(item, "dimensionKind");
    // resolve_dimension_text looks up the same table and dereferences the result without an end
    // check; this test is what makes that lookup certain to succeed.
    bool known = std::any_of(DIMENSION_COLLECTIONS.begin(), DIMENSION_COLLECTIONS.end(),
                             [&](const DimensionKind& row) { return dimension_kind == row.kind; });
    if (!known) refuse("dimensionKind", at + ".dimensionKind недопустим.");
  }
  if (kind == "table_cell") {
    auto cell_id = key_number(item, "cellId");
    if (!cell_id || *cell_id < 1) refuse("cellId", at + ".cellId должен быть целым >= 1.");
    // CellById takes a 32-bit id: a larger one would address another cell.
    request_integer(operation, at + ".cellId", item.at("cellId"), IntegerWidth::bits32);
    // resolve_table_cell later narrows this value to 32 bits with a plain cast and relies on the
    // check above having run.
    out["cellId"] = *cell_id;
  }
  return out;
}

// One resolved replacement: where its text lives and how to write, undo,
// update and read it.
struct ReplacementTarget {
  std::string kind;
  std::string key;  // identity for duplicates
  // Leads the error and undo messages, for example "table_cell[1:42:7]" for view 1, table 42, cell
  // 7.
  std::string label;
  // The fields that address the target, echoed in its result record under snake_case names: the
  // request's viewNumber comes back as view_number.
  Json identity = Json::object();
  std::string expected;
  std::string new_text;
  ::com::Dispatch view;   // "view_name": the view itself
  ::com::Dispatch owner;  // whose Update commits the write
  // Empty for view_name only. get() and set() dereference it unchecked for every other kind, so
  // each of those must pass through TargetResolver::text_target.
  std::optional<text_items::LiteralItemRewrite> rewrite;
  // The text read just before the batch starts writing; undoing a view name puts this value back.
  std::string before;
  std::string after;

  bool is_view_name() const { return kind == "view_name"; }
  std::string get() const { return is_view_name() ? safe_str(view, "Name") : rewrite->get(); }
  // Changes the text but does not commit it: write_target must follow to call the owner's Update
  // and check the result.
  void set() {
    if (is_view_name())
      view.put("Name", ::com::Variant(new_text));
    else
      rewrite->apply(new_text);
  }
  bool confirmed(const std::string& actual) const {
    // Only the technical requirements get the tolerant comparison, so a readback with other line
    // breaks or spacing still confirms. Every other kind must read back exactly as newText.
    if (kind == "technical_demand")
      return technical_demand_readback_key(actual) == technical_demand_readback_key(new_text);
    return actual == new_text;
  }
};

// The one object of a collection whose Reference equals `reference`, each
// member cast to `interface_name` (kept as it is when it refuses).
::com::Dispatch find_reference(const ::com::Variant& collection, const std::string& accessor,
                               const std::string& interface_name, std::int64_t reference) {
  // Collects every match rather than stopping at the first, so that two objects with one Reference
  // are refused just like none at all, instead of one being picked silently.
  std::vector<::com::Dispatch> found;
  for (const auto& element : collection_items(collection, accessor)) {
    auto object = cast_or_keep(object_of(element), interface_name);
    // Compared as JSON values, so a member whose Reference does not read as a number simply fails
    // to match and is passed over.
    if (safe_int(object, "Reference") == Json(reference)) found.push_back(object);
  }
  if (found.size() != 1)
    throw CorvaneError("drawing_object_not_found",
                       "Объект Reference=" + std::to_string(reference) + " не найден однозначно.");
  return found.front();
}

// Turns validated elements into targets without writing anything. Elements must come from
// validate_replacement, because the required keys are read here with at() and get() and no checks
// of their own.
class TargetResolver {
 public:
  TargetResolver(const ::com::Dispatch& document, std::vector<::com::Dispatch> views, TextRecordReader reader)
      : document_(document), reader_(std::move(reader)) {
    // Two views with one number: the later one in the list wins.
    for (const auto& view : views) {
      // A view whose Number does not read as an integer is left out of the index, and so cannot be
      // addressed by a replacement.
      auto number = safe_int(view, "Number");
      if (number.is_number_integer()) views_[number.get<std::int64_t>()] = view;
    }
  }

  ReplacementTarget resolve(const Json& item) {
    ReplacementTarget target;
    target.kind = item.at("kind").get<std::string>();
    target.expected = item.at("expectedText").get<std::string>();
    target.new_text = item.at("newText").get<std::string>();
    target.identity["kind"] = target.kind;
    // Returns before viewNumber is read, since validation does not require that key for this kind.
    // view_name likewise returns below before objectRef is read.
    if (target.kind == "technical_demand") {
      resolve_technical_demand(target);
      return target;
    }
    const auto view_number = item.at("viewNumber").get<std::int64_t>();
    auto view = views_.find(view_number);
    if (view == views_.end())
      throw CorvaneError("drawing_view_not_found", "Вид с номером " + std::to_string(view_number) + " не найден.");
    target.identity["view_number"] = view_number;
    const std::string v = std::to_string(view_number);
    if (target.kind == "view_name") {
      target.key = "view_name|" + v;
      target.label = "view_name[" + v + "]";
      target.view = view->second;
      // The view is both the holder of the text and the object to update, so write_target and
      // undo_targets can treat it like any other owner. No rewrite is prepared.
      target.owner = view->second;
      return target;
    }
    const auto reference = item.at("objectRef").get<std::int64_t>();
    target.identity["object_ref"] = reference;
    const std::string r = std::to_string(reference);
    // Validation leaves exactly one of these four branches to match. A kind without a branch would
    // come back with no key and no rewrite, and get() would then dereference an empty optional.
    if (target.kind == "drawing_text") resolve_drawing_text(target, view->second, reference, v, r);
    if (target.kind == "leader_text") resolve_leader_text(target, view->second, reference, item, v, r);
    if (target.kind == "dimension_text") resolve_dimension_text(target, view->second, reference, item, v, r);
    if (target.kind == "table_cell") resolve_table_cell(target, view->second, reference, item, v, r);
    return target;
  }

 private:
  // The text as IText, refused when it holds hypertext, and its prepared rewrite.
  void text_target(ReplacementTarget& target, const ::com::Dispatch& raw_text, const ::com::Dispatch& owner_view,
                   const std::string& hypertext_message) {
    auto text = cast_api7(raw_text, "IText");
    // Checked before the rewrite is prepared, so a text with hypertext stops the batch while
    // nothing has been written yet.
    if (contains_hypertext(reader_, text, owner_view))
      throw CorvaneError("hypertext_replacement_forbidden", hypertext_message);
    // The label is handed over here, so every resolve method has to set it before calling
    // text_target.
    target.rewrite = text_items::prepare_literal_item_rewrite(text, target.expected, target.label);
  }

  void resolve_technical_demand(ReplacementTarget& target) {
    // A constant key, as the document has one such object: two technical_demand elements in a
    // batch are therefore duplicates.
    target.key = "technical_demand";
    target.label = "technical_demand";
    auto drawing = cast_api7(document_, "IDrawingDocument");
    target.owner = object_of(drawing.get("TechnicalDemand"));
    if (!target.owner) throw RuntimeError("IDrawingDocument.TechnicalDemand returned null");
    text_target(target, object_of(target.owner.get("Text")), ::com::Dispatch(),
                "technical_demand содержит гипертекст.");
  }

  void resolve_drawing_text(ReplacementTarget& target, const ::com::Dispatch& view, std::int64_t reference,
                            const std::string& v, const std::string& r) {
    target.key = "drawing_text|" + v + "|" + r;
    target.label = "drawing_text[" + v + ":" + r + "]";
    auto container = cast_api7(view, "IDrawingContainer");
    // The drawing text is its own owner: the object found here supplies the text and also receives
    // the Update call.
    target.owner = find_reference(container.get("DrawingTexts"), "DrawingText", "IDrawingText", reference);
    text_target(target, target.owner, view, "drawing_text Reference=" + r + " содержит гипертекст.");
  }

  void resolve_leader_text(ReplacementTarget& target, const ::com::Dispatch& view, std::int64_t reference,
                           const Json& item, const std::string& v, const std::string& r) {
    const auto field = item.at("field").get<std::string>();
    target.identity["field"] = field;
    // The field is part of the key, so text_on_shelf and text_under_shelf of one leader can be
    // replaced in the same batch, while the same field twice is a duplicate.
    target.key = "leader_text|" + v + "|" + r + "|" + field;
    target.label = "leader_text[" + v + ":" + r + ":" + field + "]";
    auto container = cast_api7(view, "ISymbols2DContainer");
    target.owner = find_reference(container.get("Leaders"), "Leader", "IBaseLeader", reference);
    // A position, brand or mark leader refuses ILeader: the frame reports the COM failure.
    auto leader = cast_api7(target.owner, "ILeader");
    text_target(target, object_of(leader.get(leader_fields().at(field))), view, target.label + " содержит гипертекст.");
  }

  void resolve_dimension_text(ReplacementTarget& target, const ::com::Dispatch& view, std::int64_t reference,
                              const Json& item, const std::string& v, const std::string& r) {
    // validate_replacement does not look at "field" for dimensions, so it is checked here: absent
    // or "TextUnder" passes, anything else is refused. Either way the result reports "text_under".
    auto field = item.find("field");
    if (field != item.end() && !(field->is_string() && field->get<std::string>() == "TextUnder"))
      throw ArgumentError("Адресуемые поля размера записываются через типизированный DrawingTextService.");
    const auto dimension_kind = item.at("dimensionKind").get<std::string>();
    target.identity["field"] = "text_under";
    target.identity["dimension_kind"] = dimension_kind;
    // The kind is not part of the key: one dimension named under two kinds is one field.
    target.key = "dimension_text|" + v + "|" + r + "|text_under";
    target.label = "dimension_text[" + v + ":" + r + ":text_under]";
    const auto& row = *std::find_if(DIMENSION_COLLECTIONS.begin(), DIMENSION_COLLECTIONS.end(),
                                    [&](const DimensionKind& k) { return dimension_kind == k.kind; });
    auto container = cast_api7(view, "ISymbols2DContainer");
    // The table row decides which collection is searched and which interface its members are cast
    // to, so a reference named under the wrong kind is normally reported as not found.
    target.owner = find_reference(container.get(row.collection), row.accessor, row.interface_name, reference);
    auto dimension_text = cast_api7(target.owner, "IDimensionText");
    text_target(target, object_of(dimension_text.get("TextUnder")), view, target.label + " содержит гипертекст.");
  }

  void resolve_table_cell(ReplacementTarget& target, const ::com::Dispatch& view, std::int64_t reference,
                          const Json& item, const std::string& v, const std::string& r) {
    const auto cell_id = item.at("cellId").get<std::int64_t>();
    target.identity["cell_id"] = cell_id;
    const std::string c = std::to_string(cell_id);
    target.key = "table_cell|" + v + "|" + r + "|" + c;
    target.label = "table_cell[" + v + ":" + r + ":" + c + "]";
    auto container = cast_api7(view, "ISymbols2DContainer");
    target.owner = find_reference(container.get("DrawingTables"), "DrawingTable", "IDrawingTable", reference);
    auto table = cast_api7(target.owner, "ITable");
    // The cell is reached through ITable, but the owner stays the table object, so Update is
    // called on the table and not on the cell.
    auto cell = object_of(table.call("CellById", {::com::Variant::i4(static_cast<std::int32_t>(cell_id))}));
    if (!cell) throw CorvaneError("drawing_table_cell_not_found", "Ячейка CellID=" + c + " не найдена.");
    text_target(target, object_of(cell.get("Text")), view, target.label + " содержит гипертекст.");
  }

  ::com::Dispatch document_;
  TextRecordReader reader_;
  std::map<std::int64_t, ::com::Dispatch> views_;
};

// Undoes the applied targets in reverse order; the undo failures, each led by its label.
std::vector<std::string> undo_targets(std::vector<ReplacementTarget>& targets,
                                      const std::vector<std::size_t>& applied) {
  // Failures are gathered and not thrown, so one target that cannot be undone does not keep the
  // earlier ones from being restored. A target can add two entries, one for the text and one for
  // Update.
  std::vector<std::string> failures;
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    auto& target = targets[*it];
    try {
      if (target.is_view_name()) {
        target.view.put("Name", ::com::Variant(target.before));
        // A view name has no prepared rewrite to restore it, so the old name is put back by hand
        // and read again to confirm it.
        if (safe_str(target.view, "Name") != target.before)
          failures.push_back(target.label + ": readback отката IView.Name не совпал");
      } else {
        target.rewrite->rollback();
      }
    } catch (...) {
      failures.push_back(target.label + ": " + describe_failure(std::current_exception()));
    }
    // The owner's Update commits the undo: an explicit false means it did not take.
    try {
      // Called even when restoring the text has just failed, in its own try block, so neither step
      // can skip the other.
      if (explicit_false(target.owner.call("Update"))) failures.push_back(target.label + ": Update() вернул FALSE.");
    } catch (...) {
      failures.push_back(target.label + ": " + describe_failure(std::current_exception()));
    }
  }
  return failures;
}

// Runs after set(). Update comes first so that the format check and the readback look at the text
// as it stands after the commit. Any throw here makes the caller undo this target too.
void write_target(ReplacementTarget& target) {
  if (explicit_false(target.owner.call("Update")))
    throw CorvaneError("drawing_replacement_update_failed", target.label + ": Update() вернул FALSE.");
  if (target.rewrite) target.rewrite->verify_format();
  // Stored before the comparison, so the error can quote the actual text and a success can report
  // it.
  target.after = target.get();
  if (!target.confirmed(target.after))
    throw CorvaneError("drawing_replacement_readback_failed",
                       target.label + ": readback не подтвердил newText; expected=" + corvane::quoted(target.new_text) +
                           "; actual=" + corvane::quoted(target.after) + ".");
}

}  // namespace

// The whole batch is validated before run_frame is called, so one malformed element refuses the
// request before any drawing work starts. A list of exactly 1000 elements is still accepted.
Json DrawingContentService::apply_text_replacements(const Json& replacements) {
  const char* operation = "apply_drawing_text_replacements";
  if (!replacements.is_array() || replacements.empty())
    throw RequestError(operation, "replacements", "replacements должен быть непустым списком.");
  if (replacements.size() > kMaxReplacements)
    throw RequestError(operation, "replacements",
                       "replacements не должен содержать более " + std::to_string(kMaxReplacements) + " элементов.");
  Json checked = Json::array();
  for (std::size_t i = 0; i < replacements.size(); ++i) checked.push_back(validate_replacement(replacements.at(i), i));
  FrameCall call{.kind = FrameKind::guarded_write,
                 .name = "apply_drawing_text_replacements",
                 .fields = Json{{"replacement_count", checked.size()}}};
  // The validated array is captured by value, so the callback works on its own copy and not on
  // this function's local.
  return run_frame(documents_, std::move(call), [this, checked](const ::com::Dispatch& document) {
    return apply_text_replacements_core(document, checked);
  });
}

// Works in passes over the full list: resolve, reject duplicates, compare the current texts, then
// write. Failures in the first three passes need no undo, because set() is first called in the
// last one.
Json DrawingContentService::apply_text_replacements_core(const ::com::Dispatch& document, const Json& replacements) {
  TargetResolver resolver(document, drawing_views(document, false), text_reader());
  std::vector<ReplacementTarget> targets;
  for (const auto& item : replacements) targets.push_back(resolver.resolve(item));
  // All preconditions are compared before any write, so two edits of one field would both pass
  // against the same original text and the second would overwrite the first.
  std::set<std::string> keys;
  for (const auto& target : targets) {
    if (!keys.insert(target.key).second)
      throw CorvaneError("duplicate_drawing_replacement",
                         "Одно и то же текстовое поле указано в replacements несколько раз.");
  }
  for (auto& target : targets) {
    target.before = target.get();
    // Exact for every kind, the technical requirements included; the tolerant comparison applies
    // only to the readback after a write.
    if (target.before != target.expected)
      throw CorvaneError("drawing_replacement_precondition_failed",
                         target.label + ": фактический текст не равен expectedText.");
  }

  // Has to be read before the first set(), since the writes may alter the flag; the result reports
  // it beside the value read afterwards.
  Json changed_before = safe_bool(document, "Changed");
  std::vector<std::size_t> applied;
  try {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // A failed set has restored its own items: only a completed set needs an undo.
      targets[i].set();
      // Recorded before write_target so that a failed Update or readback undoes this target as
      // well. If target 1 of 0, 1, 2 fails there, applied holds 0 and 1; 1 is undone, then 0, and
      // 2 was never touched.
      applied.push_back(i);
      write_target(targets[i]);
    }
  } catch (...) {
    // Kept so that its description can be combined with the undo failures. When the undo reports
    // none, the bare throw passes on the original error with its type intact.
    auto failure = std::current_exception();
    auto failures = undo_targets(targets, applied);
    if (failures.empty()) throw;
    throw CorvaneError("drawing_replacements_rollback_failed",
                       "Ошибка пакета: " + describe_failure(failure) + "; ошибки отката: " + joined_failures(failures));
  }

  // Reached only when every target was confirmed. The records keep the order of the request, each
  // with the identity fields of its target.
  Json written = Json::array();
  for (const auto& target : targets) {
    Json record = target.identity;
    record["before"] = target.before;
    record["after"] = target.after;
    record["updated"] = true;
    written.push_back(std::move(record));
  }
  // Nine is the number of keys assigned below; keep the two in step when adding one.
  Json out = object_with_room(9);
  out["document"] = ContentReader::document_payload(document);
  out["document_scope"] = "owned";
  out["replacement_count"] = targets.size();
  out["replacements"] = std::move(written);
  out["changed_before"] = changed_before;
  out["changed_after"] = safe_bool(document, "Changed");
  // This method never saves the document, so the new texts remain unsaved changes in the open
  // drawing.
  out["saved"] = false;
  out["mutation_performed"] = true;
  out["whole_string_setters_used"] = false;
  return out;
}

}  // namespace corvane::services
