// Capture of a manual specification snapshot.
#include <set>

#include "corvane/json_room.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/specifications/display.hpp"
#include "corvane/services/specifications/manual_copy.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/services/specifications/text_layout.hpp"
#include "corvane/text.hpp"

namespace corvane::services::specification_copy {

using ::com::Dispatch;
using ::com::Variant;
using specification_model::ColumnReads;
using specification_model::DisplayReads;
using specification_model::int_of;
using specification_model::json_safe;
using specification_model::MemberReads;
using specification_model::RowReads;
using specification_model::safe_int;
using specification_model::safe_str;
using specification_model::safe_value;

namespace {

// Reads a specification document through COM into one JSON snapshot and throws a manual_error when
// a check on the way fails. The capture lists the rows, builds a record for each base or comment
// row, then compares the cell texts with a second reading through API5, which also appends the
// stored text to the cells. Sections and stamps follow; the stamps supply the display context used
// to project names, and comment rows whose parent is not among the captured rows are tied to one
// last. Where an earlier inspection's readings are passed in, most helpers take values from them
// and go to the live object for what they lack. Nearly every object read passes through the
// conversion here, which turns a non-object value into an empty Dispatch for callers to test.
Dispatch object_of(const Variant& value) { return value.is_dispatch() ? value.as_dispatch() : Dispatch(); }

// Appends a member the record does not have yet: no search among its keys.
void add(Json& record, const char* key, Json value) {
  // The object type is a sequence of pairs, so insertion order is kept and a repeated name is not
  // rejected: adding one twice would leave two entries under the same key. The record must already
  // be a JSON object, because get_ref throws for any other type.
  record.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

// The members `names` (each named once) of `object`, read strictly.
template <std::size_t N>
Json properties(const Dispatch& object, const std::array<const char*, N>& names) {
  Json out = object_with_room(N);
  // object.get stands unguarded here: whatever it throws leaves this function, so the result holds
  // all N members or does not exist.
  for (const char* name : names) add(out, name, json_safe(object.get(name)));
  return out;
}

// A member's value as the inspection that came first read it, in place, else read here, strictly, into `read`.
const Variant& member(const Dispatch& object, const MemberReads* known, std::string_view name, Variant& read) {
  if (known) {
    // The returned reference points either into the inspection's readings or at the caller's
    // `read`. A caller that reuses one `read` for several members must finish with each value
    // before asking for the next, since the next live read overwrites it.
    if (const Variant* value = known->find(name)) return *value;
  }
  return read = object.get(name);
}

// The same, given as a value of its own.
Variant member(const Dispatch& object, const MemberReads* known, std::string_view name) {
  Variant read;
  // The return type is a value, so the result is copied before the local `read` goes out of scope;
  // returning the reference itself would leave it dangling.
  return member(object, known, name, read);
}

// A member's value as safe_int gives it, taken from the inspection's reading when it has it.
Json int_member(const Dispatch& object, const MemberReads* known, std::string_view name) {
  // Both paths give the same kind of result, an integer or null, so callers need not know whether
  // the value was kept or read live. A member absent from the readings is no error; it is read
  // from the object.
  if (known) {
    if (const Variant* value = known->find(name)) return int_of(*value);
  }
  return safe_int(object, name);
}

// One column's cell; with `known`, what the inspection read of it is not read again.
Json column_cell(const Dispatch& column, const ColumnReads* known) {
  const MemberReads* kept = known ? &known->column : nullptr;
  auto text = object_of(member(column, kept, "Text"));
  std::vector<Dispatch> members;
  if (known) {
    // The members are copied in the order of known->items, so one index serves both lists in the
    // loop below. Filtering or sorting either of them would pair an item with another item's
    // readings.
    members.reserve(known->items.size());
    for (const auto& item : known->items) members.push_back(item.object);
  } else {
    members = strict_sequence(column.get("ColumnItems"), "ColumnItems");
  }
  Json items = Json::array();
  items.get_ref<Json::array_t&>().reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& item = members[i];
    const MemberReads* kept_item = known ? &known->items[i] : nullptr;
    auto key = int_member(item, kept_item, "Key");
    Json record = object_with_room(4);
    // One scratch variable serves both Value and Visible: json_safe has converted the first before
    // the second read can overwrite it.
    Variant read;
    add(record, "value", json_safe(member(item, kept_item, "Value", read)));
    add(record, "value_type", int_member(item, kept_item, "ValueType"));
    add(record, "visible", json_safe(member(item, kept_item, "Visible", read)));
    // Only the key gets a default: a null key is recorded as 0, while a null value_type stays
    // null.
    add(record, "key", key.is_null() ? Json(0) : std::move(key));
    items.push_back(std::move(record));
  }
  // Room for the stored text and display resolution the capture adds later.
  Json cell = object_with_room(9);
  add(cell, "type", int_member(column, kept, "ColumnType"));
  add(cell, "type_number", int_member(column, kept, "ColumnTypeNumber"));
  add(cell, "block", int_member(column, kept, "BlockNumber"));
  Variant read;
  // A column without a Text object still gives a complete cell, with an empty display_text and a
  // null text_style. Style and CountUniteCells are read live even when `known` is given.
  add(cell, "display_text",
      text ? member(text, known ? &known->text : nullptr, "Str", read).to_string() : std::string());
  add(cell, "items", std::move(items));
  add(cell, "text_style", text ? safe_int(text, "Style") : Json());
  add(cell, "united_cells", safe_int(column, "CountUniteCells"));
  return cell;
}

Json columns(const Variant& collection, const std::string& what) {
  auto listed = strict_sequence(collection, what);
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(listed.size());
  // The null argument makes column_cell read everything live. Additional columns take this path
  // even for rows the inspection has already read.
  for (const auto& column : listed) out.push_back(column_cell(column, nullptr));
  return out;
}

// The cells of the columns the inspection listed and read.
Json known_columns(const RowReads& known) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(known.columns.size());
  // Each column's readings are passed by address and used only during the call, so nothing in the
  // resulting JSON points back into `known`.
  for (const auto& column : known.columns) out.push_back(column_cell(column.column.object, &column));
  return out;
}

// A row's id ties its comments to it and names it in every later check: one that cannot be read is a capture
// error, never an empty id that two rows could share.
std::string row_id(const Dispatch& object, const MemberReads* known = nullptr) {
  std::string id;
  try {
    // Three sources in order: the kept reading, the method, then the property of the same name. An
    // exception from any of them, or from the conversion to text, is rethrown as a row_id error.
    const Variant* kept = known ? known->find("UniqueNumber") : nullptr;
    const Variant value = kept                               ? *kept
                          : object.is_method("UniqueNumber") ? object.call("UniqueNumber")
                                                             : object.get("UniqueNumber");
    if (!value.is_nothing()) id = value.to_string();
  } catch (const std::exception& error) {
    throw manual_error("row_id", "Не удалось прочитать UniqueNumber строки SPW: " + std::string(error.what()));
  }
  // This check stands after the try block so that its error goes out as it is, without being
  // wrapped in the message for a failed read. It catches both a value of nothing and one that
  // converts to empty text.
  if (id.empty()) throw manual_error("row_id", "Строка SPW не дала UniqueNumber.");
  return id;
}

// Builds the record for a base row (kind 1) or a comment row (kind 2); the caller adds the parent
// members of a comment. The id is read first, so a row without one throws before its columns are
// read.
Json row_record(const Dispatch& object, int kind, const RowReads* known = nullptr) {
  const MemberReads* kept = known ? &known->row : nullptr;
  // Room for the members a comment row gets later (parent and block, native parent).
  Json row = object_with_room(10);
  add(row, "source_id", row_id(object, kept));
  add(row, "kind", kind);
  add(row, "section", int_member(object, kept, "Section"));
  Json properties = object_with_room(ROW_PROPERTIES.size());
  Variant read;
  for (const char* name : ROW_PROPERTIES) add(properties, name, json_safe(member(object, kept, name, read)));
  add(row, "properties", std::move(properties));
  // With `known`, the columns are the ones the inspection listed and are not enumerated again. The
  // additional columns are listed from the object in both cases.
  add(row, "columns", known ? known_columns(*known) : columns(object.get("Columns"), "Columns"));
  add(row, "additional_columns", columns(object.get("AdditionalColumns"), "AdditionalColumns"));
  add(row, "reference", int_member(object, kept, "Reference"));
  return row;
}

// Accepts a format cell that shows only the footnote mark while its real format stands in the note
// cell. For a stored format that normalizes to A4x3, the note with the same number and block must
// read as the mark directly followed by A4x3, both as displayed and as stored.
bool format_footnote_matches(const Json& row, const Json& cell, const std::string& stored,
                             const Dispatch& specification) {
  auto [type, number, block] = column_key(cell);
  if (type != FORMAT_COLUMN_TYPE || cell_display_text(cell) != FORMAT_FOOTNOTE) return false;
  std::string format = normalized_api_text(stored);
  // A blank stored format is refused: otherwise a note holding nothing but the mark would count as
  // confirmation.
  if (text::trim(format).empty()) return false;
  const Json* note = nullptr;
  for (const auto& other : row.at("columns")) {
    if (column_key(other) != std::make_tuple(std::int64_t{NOTE_COLUMN_TYPE}, number, block)) continue;
    // A second note column with the same number and block makes the pairing ambiguous, so the
    // difference stays unconfirmed rather than being settled by the first one found.
    if (note) return false;
    note = &other;
  }
  std::string expected = std::string(FORMAT_FOOTNOTE) + format;
  if (!note || normalized_api_text(cell_display_text(*note)) != expected) return false;
  // The note's stored text is asked for here because its cell may come later in the row, and
  // verify_api5 has then not yet given it a stored_text.
  auto note_stored = specification.call(
      "ksGetSpcObjectColumnText",
      {Variant::i4(row.at("reference").get<std::int32_t>()), Variant::i4(NOTE_COLUMN_TYPE),
       Variant::i4(static_cast<std::int32_t>(number)), Variant::i4(static_cast<std::int32_t>(block))});
  return !note_stored.is_nothing() && normalized_api_text(note_stored.to_string()) == expected;
}

// Accepts a display difference only when the cell's literal item text, once normalized, equals the
// stored text and the display differs from it by line breaks alone. Literals holding "@/" or line
// breaks of their own are refused. `stored` must arrive already normalized, as only the literal is
// normalized here.
bool literal_item_matches(const Json& cell, const std::string& display, const std::string& stored) {
  auto literal = literal_stored_item_text(cell);
  if (!literal || literal->find("@/") != std::string::npos || literal->find_first_of("\r\n") != std::string::npos)
    return false;
  auto normal = normalized_api_text(*literal);
  return stored == normal && display_only_line_breaks_match(display, normal);
}

// With `known`, a stored text or a confirmed row that the inspection's API5
// reading got with the very same call is taken from there.
void verify_api5(const Dispatch& kompas, Json& objects, const DisplayReads* known) {
  // The table is reached through the application's active document, not through a document passed
  // in, so the comparison means something only while the captured specification is the active one.
  // The member may be exposed as a method or as a property, hence the two ways of reading it.
  auto spc = object_of(kompas.is_method("SpcActiveDocument") ? kompas.call("SpcActiveDocument")
                                                             : kompas.get("SpcActiveDocument"));
  if (!spc) throw manual_error("api5_missing", "Независимое чтение таблицы через API5 недоступно.");
  auto specification = object_of(spc.call("GetSpecification"));
  for (std::size_t index = 0; index < objects.size(); ++index) {
    auto& row = objects[index];
    // A reference that is not an integer is sent as 0 and has to pass the same existence check as
    // the others.
    auto reference = Variant::i4(row["reference"].is_number_integer() ? row["reference"].get<std::int32_t>() : 0);
    if (!known || !known->api5_existing.contains(reference.as_i4())) {
      auto exists = spc.call("ksExistObj", {reference});
      if (exists.is_nothing() || exists.to_i8() == 0)
        throw manual_error("api5_object", "API5 не подтвердил объект " + std::to_string(index) + ".");
    }
    for (auto& cell : row["columns"]) {
      auto [type, number, block] = column_key(cell);
      // The four numbers form the key under which the inspection kept its API5 answers: reference,
      // column type, number and block, in that order. Another order would find the wrong text or
      // none.
      const std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> address{
          reference.as_i4(), static_cast<std::int32_t>(type), static_cast<std::int32_t>(number),
          static_cast<std::int32_t>(block)};
      // Without `known` the iterator is only a default-constructed placeholder that must not be
      // compared with end(), so the condition below tests `known` first.
      const auto answered = known ? known->api5_texts.find(address) : decltype(known->api5_texts)::const_iterator();
      std::string raw;
      if (known && answered != known->api5_texts.end()) {
        raw = answered->second;
      } else {
        auto stored = specification.call("ksGetSpcObjectColumnText",
                                         {reference, Variant::i4(std::get<1>(address)),
                                          Variant::i4(std::get<2>(address)), Variant::i4(std::get<3>(address))});
        // Only an answer of nothing is a failed read. An empty string is a valid stored text and
        // goes on to the comparison.
        if (stored.is_nothing())
          throw manual_error("api5_cell", "API5 не прочитал графу " + column_key_text(cell) + " строки " +
                                              std::to_string(index) + ".");
        raw = stored.to_string();
      }
      // A cell's record has no stored text before this one: appended, not looked for.
      add(cell, "stored_text", raw);
      // Both sides are compared in normalized form, while stored_text keeps the raw answer. Plain
      // equality is tested first, so the footnote check, which may make another API5 call, runs
      // only for cells that differ.
      std::string display = normalized_api_text(cell_display_text(cell));
      std::string normal = normalized_api_text(raw);
      if (display == normal || format_footnote_matches(row, cell, raw, specification) ||
          literal_item_matches(cell, display, normal))
        continue;
      // The literal is fetched again only for the message, which shows "None" when the items give
      // no literal text, to tell that apart from an empty one.
      auto literal = literal_stored_item_text(cell);
      throw manual_error(
          "api5_text", "API5/API7 расходятся; ColumnItem не подтвердил различие: Reference " + row["reference"].dump() +
                           ", строка " + std::to_string(index) + ", графа " + column_name(type) + ", тип " +
                           std::to_string(type) + ", номер " + std::to_string(number) + ", блок " +
                           std::to_string(block) + "; API5 stored=" + corvane::quoted(raw) +
                           ", API7 display=" + corvane::quoted(cell_display_text(cell)) +
                           ", literal ColumnItem=" + (literal ? corvane::quoted(*literal) : std::string("None")) + ".");
    }
  }
}

Json stamps(const Dispatch& document) {
  Json out = Json::array();
  for (const auto& sheet : strict_sequence(document.get("LayoutSheets"), "LayoutSheets")) {
    auto stamp = object_of(sheet.get("Stamp"));
    Json cells = Json::array();
    std::set<std::int64_t> seen;
    // Each id is the argument for the next call, starting from 0, and an answer of nothing or of 0
    // or less ends the walk. Answers 1, 2, 0 visit cells 1 and 2; answers 1, 2, 1 throw, because
    // following a repeated id could loop forever.
    for (std::int64_t id = 0;;) {
      auto next = stamp.call("GetNextColumnId", {Variant::i4(static_cast<std::int32_t>(id))});
      id = next.is_nothing() ? 0 : next.to_i8();
      if (id <= 0) break;
      if (!seen.insert(id).second) throw manual_error("stamp_cycle", "Повтор ID при перечислении граф штампа.");
      auto text = object_of(stamp.call("Text", {Variant::i4(static_cast<std::int32_t>(id))}));
      // A stamp column without a text object is left out of the cells altogether, so a reader has
      // to look cells up by id and not by position.
      if (!text) continue;
      cells.push_back(Json{{"id", id},
                           {"text", text.get("Str").to_string()},
                           {"style", safe_int(text, "Style")},
                           {"line_layout", specification_text::line_layout(text, specification_model::sequence)}});
    }
    // A sheet gets its entry even when no cell was found, which keeps the entries aligned with the
    // sheets; display_context relies on the first entry being the first sheet.
    out.push_back(Json{{"cells", std::move(cells)}});
  }
  return out;
}

// The display context from the first sheet's cells 1 and 2 as the stamps were
// just read, else read from the stamp; the inspection's in place when it stands, else `own`.
const specification_display::DisplayContext& display_context(const Dispatch& document, const Json& stamps,
                                                             const Dispatch& kompas, const DisplayReads* known,
                                                             specification_display::DisplayContext& own) {
  // These point into the stamp JSON and are used only within this call. The result refers either
  // to the inspection's context or to `own`, so both must outlive the caller's use of it.
  const Json* name = nullptr;
  const Json* marking = nullptr;
  if (!stamps.empty()) {
    for (const auto& cell : stamps.front().at("cells")) {
      if (cell.at("id") == Json(1)) name = &cell.at("text");
      if (cell.at("id") == Json(2)) marking = &cell.at("text");
    }
  }
  // Both texts are needed: if either cell is missing, the whole context is read from the document
  // rather than built from half of it. Empty text in an existing cell does not count as missing.
  if (!name || !marking)
    return own = specification_display::document_display_context(document, kompas, specification_model::sequence);
  // The same name and marking give the same context: the inspection's catalogue reading stands.
  if (known && known->context && known->context->name == name->get_ref<const std::string&>() &&
      known->context->marking == marking->get_ref<const std::string&>())
    return *known->context;
  return own = specification_display::display_context_of(name->get<std::string>(), marking->get<std::string>(), kompas);
}

// One base row alone, as table_content projects it.
Json one_row_content(const Json& row) {
  // The work is done on a copy, so the captured row keeps its parent_id. Without that member, and
  // with the row alone in its table, the projection can be compared between rows regardless of the
  // parent recorded for them.
  Json alone = row;
  alone.erase("parent_id");
  return table_content(Json{{"objects", Json::array({alone})}})[0];
}

// Reties comment rows whose native parent is not among the captured base rows to the base row just
// before them, provided its content equals the parent's. `comments` must hold an entry for each
// such row under its source_id, since at() throws otherwise.
void resolve_comment_parents(Json& objects, const std::map<std::string, Dispatch>& comments) {
  std::set<std::string> base_ids;
  for (const auto& row : objects) {
    if (row.at("kind") == 1) base_ids.insert(row.at("source_id").get<std::string>());
  }
  // Selects comment rows with a parent id that no captured base row carries. A comment with a null
  // parent is not selected and stays without one.
  auto outside = [&](const Json& row) {
    return row.at("kind") == 2 && row.contains("parent_id") && row.at("parent_id").is_string() &&
           !base_ids.count(row.at("parent_id").get<std::string>());
  };
  if (std::none_of(objects.begin(), objects.end(), outside)) return;
  std::map<std::string, std::string> tied;  // native parent id -> captured base row id
  // Holds the nearest base row above the current one. The pointer stays valid because the loop
  // adds members to rows but never adds or removes rows.
  const Json* previous = nullptr;
  for (auto& row : objects) {
    if (row["kind"] == 1) {
      previous = &row;
      continue;
    }
    if (!outside(row)) continue;
    std::string source = row["source_id"], native = row["parent_id"];
    // The parent is fetched again and its id compared with the one recorded during the listing, so
    // that a parent changed in between is reported instead of being matched by its new content.
    auto parent = object_of(safe_value(comments.at(source), "BaseObject"));
    if (!parent || row_id(parent) != native)
      throw manual_error("comment_parent", "Изменился родитель вспомогательной строки " + source + " во время чтения.");
    auto content = one_row_content(row_record(parent, 1));
    if (!previous || one_row_content(*previous) != content)
      throw manual_error("comment_parent", "Родитель вспомогательной строки " + source +
                                               " не совпадает с предшествующей базовой строкой.");
    // The preceding base row is itself counted, so 1 means its content is unique. With 2 or more,
    // equal content cannot tell which row is the parent, and the capture fails.
    std::size_t same = 0;
    for (const auto& other : objects) {
      if (other.at("kind") == 1 && one_row_content(other) == content) ++same;
    }
    std::string chosen = previous->at("source_id");
    // One native parent may stand for one base row only. If native 77 is first tied to row 12, a
    // later comment of 77 must resolve to 12 as well. That comment then carries 77 as
    // native_parent_id and 12 as parent_id.
    auto earlier = tied.find(native);
    if (same > 1 || (earlier != tied.end() && earlier->second != chosen))
      throw manual_error("comment_parent",
                         "Неоднозначный родитель вспомогательной строки " + source + ": " + native + ".");
    tied[native] = chosen;
    row["native_parent_id"] = native;
    row["parent_id"] = chosen;
  }
}

}  // namespace

// Lists a collection by the first way that works: an array as it stands, the enumerator, then
// Count with Item. An absent collection or an empty object is an empty list, whereas one that
// cannot be enumerated throws, so a failed read is not mistaken for no members.
std::vector<Dispatch> strict_sequence(const Variant& collection, const std::string& what) {
  if (collection.is_nothing() || (collection.is_dispatch() && !collection.as_dispatch())) return {};
  if (collection.is_array()) return specification_model::sequence(collection);
  auto object = collection.as_dispatch();
  auto refused = [&] { return manual_error("collection", "Коллекцию " + what + " не удалось перечислить."); };
  try {
    auto members = object.call("_NewEnum");
    // An enumerator answer that is not an array is not an error either; control falls through to
    // counted access, as it does after an exception.
    if (members.is_array()) return specification_model::sequence(members);
  } catch (const std::exception&) {
    // not iterable: counted access below
  }
  std::int64_t count = 0;
  try {
    // A negative count is treated as 0, which gives an empty list without calling Item.
    count = std::max<std::int64_t>(0, object.get("Count").to_i8());
  } catch (const std::exception&) {
    throw refused();
  }
  // Indexing from 0 is tried first, then from 1: with a count of 3, Item is called for 0, 1, 2,
  // and if one of those throws, for 1, 2, 3. The list is created inside the loop so that members
  // gathered before a failure are not repeated in the second try.
  for (int base : {0, 1}) {
    try {
      std::vector<Dispatch> found;
      for (std::int64_t i = 0; i < count; ++i) {
        auto member = object.call("Item", {Variant::i4(static_cast<std::int32_t>(i + base))});
        // Answers that are not objects are passed over, so the list can be shorter than the count.
        if (member.is_dispatch() && member.as_dispatch()) found.push_back(member.as_dispatch());
      }
      return found;
    } catch (const std::exception&) {
      // this base does not work: the next one
    }
  }
  throw refused();
}

Json ManualSpecificationCopy::capture(const Dispatch& document, const DisplayReads* known) {
  if (safe_int(document, "DocumentType") != Json(specification_model::SPECIFICATION_DOCUMENT_TYPE))
    throw manual_error("document_type", "Ожидается спецификация SPW.");
  // The inspection's listings stand for this capture's own only when they were complete.
  const DisplayReads* rows = known && known->complete ? known : nullptr;
  std::vector<Dispatch> descriptions;
  if (rows) {
    descriptions.push_back(rows->description);
  } else {
    descriptions = strict_sequence(document.get("SpecificationDescriptions"), "SpecificationDescriptions");
  }
  // None and several are both refused: the snapshot has room for one layout, style and set of
  // rows.
  if (descriptions.size() != 1) throw manual_error("descriptions", "Перенос требует одного описания спецификации.");
  const auto& description = descriptions.front();
  std::vector<Dispatch> listed;
  // `listed` follows the order of the inspection's rows, because the loop below uses one index for
  // both.
  if (rows) {
    listed.reserve(rows->rows.size());
    for (const auto& row : rows->rows) listed.push_back(row.row.object);
  } else {
    listed = strict_sequence(description.get("Objects"), "Objects");
  }
  Json objects = Json::array();
  objects.get_ref<Json::array_t&>().reserve(listed.size());
  std::map<std::string, Dispatch> comments;
  for (std::size_t index = 0; index < listed.size(); ++index) {
    // A row whose reading met a failure is read here again, as a whole.
    const RowReads* kept = rows && rows->rows[index].complete ? &rows->rows[index] : nullptr;
    const Dispatch& object = listed[index];
    auto type = int_member(object, kept ? &kept->row : nullptr, "ObjectType");
    // Rows of other types are dropped here, so an index in an API5 error message counts the
    // captured rows, not the listed ones.
    if (type != Json(1) && type != Json(2)) continue;
    Json row = row_record(object, type.get<int>(), kept);
    if (type == Json(2)) {
      auto comment = object.query("ISpecificationCommentObject");
      if (!comment) throw manual_error("comment_parent", "Строка не даёт ISpecificationCommentObject.");
      auto parent = object_of(comment.get("BaseObject"));
      // A missing parent is recorded as null, but a parent whose id cannot be read stops the
      // capture through row_id.
      row["parent_id"] = parent ? Json(row_id(parent)) : Json();
      row["comment_block"] = safe_int(comment, "BlockNumber");
      // The comment object is kept because resolve_comment_parents has to ask it for its parent
      // again. The id is taken from the record before the row is moved into the array.
      comments[row["source_id"].get<std::string>()] = comment;
    }
    objects.push_back(std::move(row));
  }
  // This gets `known` and not `rows`: API5 answers already obtained are reused even when the
  // inspection's row listing was incomplete. It runs before the names are projected, so the
  // comparison uses the display texts as they were read.
  verify_api5(service.session().kompas(), objects, known);

  auto tuning = object_of(description.get("SpecificationTuning"));
  Json sections = Json::array();
  for (const auto& section : strict_sequence(tuning.get("Sections"), "Sections")) {
    Json subsections = Json::array();
    for (const auto& sub : strict_sequence(section.get("Subsections"), "Subsections"))
      subsections.push_back(Json{{"number", safe_int(sub, "Number")}, {"name", safe_str(sub, "Name")}});
    sections.push_back(Json{{"number", safe_int(section, "Number")},
                            {"properties", properties(section, SECTION_PROPERTIES)},
                            {"subsections", std::move(subsections)}});
  }
  // Room for the nine members below and the stamp_update_results a populate adds: a record that grows copies its rows.
  Json snapshot = object_with_room(10);
  snapshot["version"] = 1;
  snapshot["layout_name"] = safe_str(description, "LayoutName");
  snapshot["style_id"] = safe_int(description, "StyleID");
  snapshot["performance_count"] = safe_int(description, "PerformanceCount");
  snapshot["tuning"] = properties(tuning, TUNING_PROPERTIES);
  snapshot["sections"] = std::move(sections);
  snapshot["objects"] = nullptr;  // filled below, in its place
  snapshot["stamp"] = stamps(document);
  // Declared here because the context returned below may refer to it and must last through the
  // projection. The stamps have to be in the snapshot first, as the context is looked up in their
  // cells.
  specification_display::DisplayContext own_context;
  const auto& context = display_context(document, snapshot["stamp"], service.session().kompas(), known, own_context);
  specification_display::project_manual_names(objects, context);
  resolve_comment_parents(objects, comments);
  // The assignment fills the member reserved above, which keeps its place before the stamp. The
  // rows are moved only now because the two steps before still change them.
  snapshot["objects"] = std::move(objects);
  // This is a plain constant because verify_api5 throws on the first unconfirmed row or cell, so
  // control gets here only after all of them passed.
  snapshot["api5_verified"] = true;
  return snapshot;
}

}  // namespace corvane::services::specification_copy

namespace corvane::services {

// Runs the capture in a frame of its own without earlier readings, so everything is read live.
SpecificationService::Json SpecificationService::capture_manual_copy() {
  FrameCall call{.kind = FrameKind::specification_capture, .name = "capture_manual_specification"};
  return run_frame(documents_, std::move(call), [this](const ::com::Dispatch& document) {
    return specification_copy::ManualSpecificationCopy(*this).capture(document);
  });
}

SpecificationService::Json SpecificationService::inspect_and_capture() {
  FrameCall call{.kind = FrameKind::specification_inspection,
                 .name = "inspect_and_capture_specification",
                 .scope = DocumentScope::owned};
  return run_frame(documents_, std::move(call), [this](const ::com::Dispatch& document) {
    // Nothing is written between the two: what the inspection read of the rows is the capture's reading too.
    specification_model::DisplayReads reads;
    // The inspection must come first, as it fills `reads` for the capture. Both use the same
    // document within one frame, and `reads` lives until both are done, which the capture needs
    // because it holds pointers into it while it runs.
    Json inspection = inspect_core(document, &reads);
    Json manual = specification_copy::ManualSpecificationCopy(*this).capture(document, &reads);
    Json out = object_with_room(2);
    out["inspection"] = std::move(inspection);
    out["manualSpecification"] = std::move(manual);
    return out;
  });
}

}  // namespace corvane::services
