// The native-copy route: user content, object id rebinding, the restoring
// writes and the restore loop.
#include "translation/specification/native_copy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_members.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/specification/internal.hpp"

namespace translation {

namespace {

using Json = SpecificationJson;
using specification_internal::text_of;

// Rebinding and restoration walk both lists in this order and pair objects only within the same
// list. user_specification_content names the two lists itself, so a further collection has to be
// added there as well.
constexpr const char* COLLECTIONS[] = {"rows", "structural_objects"};
constexpr const char* QUANTITY_COLUMN = "quantity";
constexpr int RECORD_VALUE_TYPE = 4;
// Each pass costs a write, a save, a close and a reopen. A copy that still differs after the
// second pass is returned with `stable` false instead of being written again.
constexpr int RESTORE_PASSES = 2;

// A member of a map by reference (a null for a missing one), so that lists read from it can be walked in place.
const Json& field(const Json& map, const char* key) { return corvane::member_or_null(map, key); }

// A value that is not an array, null included, reads as a list without items. The reference is to
// the argument itself or to the static empty array, so the argument must outlive the walk over the
// result.
const Json& list_or_empty(const Json& value) {
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}

// Only null and the empty string are blank: 0, false and a text of spaces count as content.
bool blank(const Json& value) { return value.is_null() || value == Json(""); }

bool is_record(const Json& column) { return field(column, "value_type") == Json(RECORD_VALUE_TYPE); }

// A column with something in it: a record's display text, else its value or an item's.
bool non_empty_column(const Json& column) {
  if (!column.is_object()) return !blank(column);
  if (is_record(column)) return !blank(field(column, "display_text"));
  // The column's own value may be blank while an item carries text, so the items are searched
  // before the column is called empty.
  if (!blank(field(column, "value"))) return true;
  const Json& items = list_or_empty(field(column, "items"));
  return std::any_of(items.begin(), items.end(), [](const Json& item) { return !blank(field(item, "value")); });
}

// Reduces a column to what is compared. A record keeps its display text alone, so a difference in
// its `value` or items is not a difference of content; members of other columns that are not
// copied here are ignored in the same way.
Json column_content(const Json& column) {
  if (is_record(column)) return Json{{"display_text", field(column, "display_text")}};
  Json items = Json::array();
  for (const auto& item : list_or_empty(field(column, "items"))) {
    items.push_back(Json{{"index", field(item, "index")},
                         {"value", field(item, "value")},
                         {"value_type", field(item, "value_type")},
                         {"visible", field(item, "visible")},
                         {"key", field(item, "key")}});
  }
  return Json{{"value", field(column, "value")}, {"items", std::move(items)}};
}

// The names of an object's non-empty columns, sorted, so that contents compare whatever the reading order.
std::vector<std::string> non_empty_columns(const Json& object) {
  std::vector<std::string> names;
  const Json columns = field(object, "columns");
  if (!columns.is_object()) return names;
  for (const auto& [name, column] : columns.items()) {
    if (non_empty_column(column)) names.push_back(name);
  }
  // plan_object searches this list with a binary search, which needs the sorted order.
  std::sort(names.begin(), names.end());
  return names;
}

// A quantity as a number: a number as it is, a text in decimal notation with a point or a comma.
std::optional<double> quantity_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string text = corvane::text::trim(value.get<std::string>());
  // "1,5" becomes "1.5". A text with both signs, such as "1,234.5", turns into "1.234.5", where
  // parsing stops at the second point and the end check below refuses it.
  std::replace(text.begin(), text.end(), ',', '.');
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be used up: "2 шт" stops at the space and gives nothing instead of 2.
  // from_chars also reads "inf" and "nan", which the finite check turns away.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(number))
    return std::nullopt;
  return number;
}

// 3.0 is given as the integer 3, while 2.5 stays a double. The limit also keeps the cast within
// the range of std::int64_t.
Json quantity_value(double number) {
  constexpr double limit = 9007199254740992.0;  // 2^53: every whole double below is exact as an integer
  if (std::floor(number) == number && std::fabs(number) < limit) return static_cast<std::int64_t>(number);
  return number;
}

// One row's content with its numeric quantity set apart, for the runs.
struct RowContent {
  Json content;                    // without a numeric "quantity" column
  Json key;                        // the content without any "quantity" column: what a run's rows share
  std::optional<double> quantity;  // the larger of the summary quantity and the numeric column value
};

// An absent value leaves `into` as it was and is not taken as zero, so "no quantity" stays
// distinct from a quantity of 0.
void take_larger(std::optional<double>& into, std::optional<double> value) {
  if (value && (!into || *value > *into)) into = value;
}

RowContent row_content(const Json& row) {
  RowContent out;
  out.content = user_object_content(row);
  take_larger(out.quantity, quantity_number(field(row, "summary_quantity")));
  // This is a reference into `out.content`, so erasing through it changes the content itself; that
  // has to happen before the key is copied from it.
  Json& columns = out.content["columns"];
  if (columns.contains(QUANTITY_COLUMN)) {
    // Read from the row itself, because the reduced content of a record column no longer has a
    // `value`.
    const auto number = quantity_number(field(field(field(row, "columns"), QUANTITY_COLUMN), "value"));
    take_larger(out.quantity, number);
    // A quantity that is no number stays in the content, where a changed text is still noticed.
    // The key leaves it out in either case, so rows that differ only in such a text still belong
    // to one run.
    if (number) columns.erase(QUANTITY_COLUMN);
  }
  out.key = out.content;
  out.key["columns"].erase(QUANTITY_COLUMN);
  return out;
}

Json rows_with_runs(const Json& rows, Json& distribution) {
  // `contents` and `draws` run in parallel: the same index means the same row in both.
  std::vector<RowContent> contents;
  std::vector<Json> draws;
  for (const auto& row : list_or_empty(rows)) {
    contents.push_back(row_content(row));
    draws.push_back(field(row, "draw"));
  }
  Json out = Json::array();
  for (std::size_t begin = 0; begin < contents.size();) {
    // A run grows while the next row's key equals that of its first row. Only neighbours join:
    // equal rows with a different one between them make two runs.
    std::size_t end = begin + 1;
    while (end < contents.size() && contents[end].key == contents[begin].key) ++end;
    std::optional<double> largest;
    Json group = Json::array();
    std::vector<Json> flags(draws.begin() + static_cast<std::ptrdiff_t>(begin),
                            draws.begin() + static_cast<std::ptrdiff_t>(end));
    // Sorting makes the group independent of which row of the run carries the flag: true, false
    // and false, true both become false, true. The number of drawn rows in the run still counts.
    std::sort(flags.begin(), flags.end());
    for (auto& flag : flags) group.push_back(std::move(flag));
    // Rows with quantities 2, none and 4 all show 4 afterwards. The maximum has to be known before
    // the first row is put out, hence the separate loop.
    for (std::size_t i = begin; i < end; ++i) take_larger(largest, contents[i].quantity);
    for (std::size_t i = begin; i < end; ++i) {
      // Only the content is moved out; the keys stay whole for the comparisons of the runs that
      // follow.
      Json content = std::move(contents[i].content);
      content["quantity"] = largest ? quantity_value(*largest) : Json();
      out.push_back(std::move(content));
    }
    distribution.push_back(std::move(group));
    begin = end;
  }
  return out;
}

[[noreturn]] void refuse_rebinding(const char* reason) {
  throw corvane::RuntimeError(std::string("Нельзя сопоставить object_id штатной копии: ") + reason);
}

// ---- restoring --------------------------------------------------------------

// The objects of one collection paired source to live, or nothing.
using Pairs = std::vector<std::pair<const Json*, const Json*>>;

// One empty or repeated id makes the whole list unusable for matching by id. An empty list gives
// an empty set, which is a valid answer and not a refusal.
std::optional<std::set<std::string>> unique_ids(const Json& objects) {
  std::set<std::string> ids;
  for (const auto& object : objects) {
    const std::string id = text_of(field(object, "object_id"));
    if (id.empty() || !ids.insert(id).second) return std::nullopt;
  }
  return ids;
}

// The pairs point into `source` and `live`, so both must outlive the result. A collection that is
// missing on either side is not an array and refuses the pairing.
std::optional<Pairs> pair_objects(const Json& source, const Json& live) {
  if (!source.is_array() || !live.is_array() || source.size() != live.size()) return std::nullopt;
  // Live ids must be unique even when the pairing goes by position, since the writes are addressed
  // by them.
  const auto live_ids = unique_ids(live);
  if (!live_ids) return std::nullopt;
  Pairs pairs;
  const auto source_ids = unique_ids(source);
  // With the same ids on both sides a changed order does no harm, as each object is found by its
  // id. Otherwise position decides: source a, b and live x, y give a with x and b with y. Source
  // ids that are empty or repeated also lead to pairing by position.
  if (source_ids && *source_ids == *live_ids) {
    for (const auto& object : source) {
      const auto found = std::find_if(live.begin(), live.end(), [&](const Json& other) {
        return field(other, "object_id") == field(object, "object_id");
      });
      pairs.emplace_back(&object, &*found);
    }
  } else {
    for (std::size_t i = 0; i < source.size(); ++i) pairs.emplace_back(&source.at(i), &live.at(i));
  }
  return pairs;
}

// The operations carry only columns and the draw flag, so a difference in one of these fields
// cannot be written back and stops the plan. A missing field equals a null one.
bool same_user_fields(const Json& source, const Json& live) {
  return std::all_of(USER_OBJECT_FIELDS.begin(), USER_OBJECT_FIELDS.end(), [&](std::string_view name) {
    const std::string key(name);
    return field(source, key.c_str()) == field(live, key.c_str());
  });
}

// The item's `value` is left out on purpose: it is the one part a restoration may change, while
// the rest shows that both items are the same item.
bool same_item_metadata(const Json& source, const Json& live) {
  for (const char* key : {"index", "value_type", "visible", "key"}) {
    if (field(source, key) != field(live, key)) return false;
  }
  return true;
}

// A canonical item index as the gateway addresses items, or nothing for one it cannot address.
std::optional<std::string> item_key(const Json& item) {
  // A missing index addresses item "0" and 3 gives "3"; -1, 1.5 or a text is refused.
  const Json index = field(item, "index");
  if (index.is_null()) return "0";
  if (!index.is_number_integer() || index.get<std::int64_t>() < 0) return std::nullopt;
  return std::to_string(index.get<std::int64_t>());
}

// The writes of one object: `changes` and `expected` columns, and whether it can be restored at all.
class ObjectRestoration {
 public:
  // True with nothing recorded means that the column already agrees; false makes the whole plan
  // fail. A column that the live object lacks arrives here as null and is refused, whereas one
  // that is present but blank can be filled.
  bool plan_column(const std::string& name, const Json& source, const Json& live) {
    if (!live.is_object() || !source.is_object()) return false;
    if (is_record(source) != is_record(live)) return false;
    const Json& source_items = list_or_empty(field(source, "items"));
    const Json& live_items = list_or_empty(field(live, "items"));
    // Items are compared by position, which is sound only once their count and metadata agree.
    if (source_items.size() != live_items.size()) return false;
    for (std::size_t i = 0; i < source_items.size(); ++i) {
      if (!same_item_metadata(source_items.at(i), live_items.at(i))) return false;
    }
    if (is_record(source)) return plan_record(name, source, live, live_items);
    if (source_items.empty()) {
      // A column without items is written as one plain value, not under "items".
      if (field(source, "value") != field(live, "value")) {
        changes_[name] = field(source, "value");
        expected_[name] = field(live, "value");
      }
      return true;
    }
    for (std::size_t i = 0; i < source_items.size(); ++i) {
      const Json want = field(source_items.at(i), "value");
      const Json have = field(live_items.at(i), "value");
      if (want == have) continue;
      const auto key = item_key(live_items.at(i));
      if (!key) return false;
      // The key is a text, so "items" becomes a JSON object such as {"1": want} and not an array.
      // The same path is filled in `expected_` with the value now in the copy.
      changes_[name]["items"][*key] = want;
      expected_[name]["items"][*key] = have;
    }
    return true;
  }

  // The operation, or nothing when the object keeps its values.
  std::optional<Json> operation(const std::string& object_id, const Json& draw, const Json& live_draw) const {
    Json changes = Json::object();
    Json expected = Json::object();
    // Both maps are filled together with the same keys, so testing one is enough.
    if (!changes_.empty()) {
      changes["columns"] = changes_;
      expected["columns"] = expected_;
    }
    // A null `draw` is how the caller says that the flag is not to be touched.
    if (draw.is_boolean() && draw != live_draw) {
      changes["draw"] = draw;
      expected["draw"] = live_draw;
    }
    if (changes.empty()) return std::nullopt;
    return Json{{"objectId", object_id}, {"changes", std::move(changes)}, {"expectedState", std::move(expected)}};
  }

 private:
  // A record's text is written through its one item.
  bool plan_record(const std::string& name, const Json& source, const Json& live, const Json& live_items) {
    // Records are compared by display text, so an item value that differs under an equal text
    // causes no write.
    if (field(source, "display_text") == field(live, "display_text")) return true;
    // With no item, or with several, nothing tells where the whole text should go.
    if (live_items.size() != 1) return false;
    const auto key = item_key(live_items.at(0));
    if (!key) return false;
    changes_[name]["items"][*key] = field(source, "display_text");
    // The expected state describes the addressed item, so it is the item's value and not the
    // display text.
    expected_[name]["items"][*key] = field(live_items.at(0), "value");
    return true;
  }

  Json changes_ = Json::object();
  Json expected_ = Json::object();
};

// Adds the operation that restores one paired object (none when it kept its values); false when the pair cannot be
// restored safely.
bool plan_object(const Json& source, const Json& live, bool draw_flags, std::vector<Json>& operations) {
  if (!source.is_object() || !live.is_object() || !same_user_fields(source, live)) return false;
  const auto source_columns = non_empty_columns(source);
  // Text in a live column that is empty in the source refuses the object: the loop below visits
  // only the source's non-empty columns and would never clear it.
  for (const auto& name : non_empty_columns(live)) {
    if (!std::binary_search(source_columns.begin(), source_columns.end(), name)) return false;
  }
  ObjectRestoration restoration;
  const Json live_columns = field(live, "columns");
  for (const auto& name : source_columns) {
    if (!restoration.plan_column(name, field(source, "columns").at(name), field(live_columns, name.c_str())))
      return false;
  }
  // The flag is planned only for objects of type 1 and only on request; otherwise a null is
  // passed, which operation() skips.
  const bool draw = draw_flags && field(live, "object_type") == Json(1);
  // The id comes from the live object, because the copy is the document being written.
  if (auto operation = restoration.operation(text_of(field(live, "object_id")), draw ? field(source, "draw") : Json(),
                                             field(live, "draw")))
    operations.push_back(std::move(*operation));
  return true;
}

// ---- the loop ---------------------------------------------------------------

constexpr const char* LOGGER = "translation";

// The close itself never saves, so changes that must last need a document_save before it.
void close_document(gateway::KompasGateway& gateway, const std::string& document_id, bool discard_changes) {
  gateway.call("document_close", Json{{"document_id", document_id},
                                      {"save", false},
                                      {"discard_changes", discard_changes},
                                      {"keepConnected", true}});
}

// The results of both checks are ignored, so a failed check can stop the caller only by throwing.
void check_links(gateway::KompasGateway& gateway, const Json& live) {
  check_specification_independence(live);
  specification_internal::check_direct_links(gateway);
}

}  // namespace

Json user_object_content(const Json& object) {
  // Every listed field gets a key, with null for a missing one, so absent and null fields compare
  // as equal.
  Json out = Json::object();
  for (const auto name : USER_OBJECT_FIELDS) {
    const std::string key(name);
    out[key] = field(object, key.c_str());
  }
  Json columns = Json::object();
  const Json read = field(object, "columns");
  for (const auto& name : non_empty_columns(object)) columns[name] = column_content(read.at(name));
  out["columns"] = std::move(columns);
  return out;
}

Json user_specification_content(const Json& snapshot) {
  Json distribution = Json::array();
  Json out = Json::object();
  // This call also fills `distribution`, so it has to come before that list is moved into the
  // output.
  out["rows"] = rows_with_runs(field(snapshot, "rows"), distribution);
  Json structural = Json::array();
  // Structural objects are not grouped into runs; their quantity stays an ordinary column.
  for (const auto& object : list_or_empty(field(snapshot, "structural_objects")))
    structural.push_back(user_object_content(object));
  out["structural_objects"] = std::move(structural);
  out["row_draw_distribution"] = std::move(distribution);
  return out;
}

Json native_copy_content(const Json& snapshot) {
  const Json stable = analysis::stable_specification_semantic_snapshot(snapshot);
  Json out = Json::object();
  for (const char* key : {"description_index", "layout_name", "style_id", "sections"}) out[key] = field(stable, key);
  // The user content is taken from the snapshot as read, while the fields around it come from its
  // stable form.
  Json content = user_specification_content(snapshot);
  for (auto& [key, value] : content.items()) out[key] = std::move(value);
  out["stamp"] = field(stable, "stamp");
  return out;
}

Json rebind_object_ids(const Json& source, const Json& live) {
  Json out = source;
  for (const char* collection : COLLECTIONS) {
    const Json& from = list_or_empty(field(live, collection));
    // A collection missing on both sides counts as two empty lists and is left as it is.
    const Json& into = list_or_empty(field(source, collection));
    if (from.size() != into.size()) refuse_rebinding("изменилось число объектов.");
    for (std::size_t i = 0; i < into.size(); ++i) {
      if (!into.at(i).is_object() || !from.at(i).is_object()) refuse_rebinding("некорректный объект.");
      // Place alone decides here: the source's own id is neither read nor compared.
      const std::string id = text_of(field(from.at(i), "object_id"));
      if (id.empty()) refuse_rebinding("пустой идентификатор.");
      out[collection][i]["object_id"] = id;
    }
  }
  return out;
}

std::optional<Json> plan_value_restoration(const Json& source, const Json& live, bool draw_flags) {
  std::vector<Json> operations;
  for (const char* collection : COLLECTIONS) {
    const auto pairs = pair_objects(field(source, collection), field(live, collection));
    if (!pairs) return std::nullopt;
    for (const auto& [from, into] : *pairs) {
      // One object that cannot be restored voids the plan, including the operations already
      // gathered, so a batch is never sent for part of the copy.
      if (!plan_object(*from, *into, draw_flags, operations)) return std::nullopt;
    }
  }
  // One object listed in both collections is written once: the gateway refuses a repeated id.
  std::set<std::string> ids;
  for (const auto& operation : operations) {
    if (!ids.insert(operation.at("objectId").get<std::string>()).second) return std::nullopt;
  }
  Json out = Json::array();
  for (auto& operation : operations) out.push_back(std::move(operation));
  return out;
}

bool restore_rewritten_values(gateway::KompasGateway& gateway, const std::string& document_id, const Json& source,
                              const Json& live, bool draw_flags) {
  const auto operations = plan_value_restoration(source, live, draw_flags);
  // False covers both a refused pairing and an empty plan; the restore loop treats the two alike.
  if (!operations || operations->empty()) return false;
  gateway.call("update_specification_objects", Json{{"documentId", document_id}, {"operations", *operations}});
  return true;
}

NativeCopyRestoration restore_native_copy(gateway::KompasGateway& gateway, const std::filesystem::path& working_path,
                                          const std::string& document_id, const Json& source, const Json& live) {
  const Json expected = native_copy_content(source);
  NativeCopyRestoration out;
  out.document_id = document_id;
  out.live = live;
  // Names the document to close on failure. It is empty between the close and the reopen, so a
  // failure there does not close the same document a second time.
  std::optional<std::string> held = document_id;
  try {
    // A copy that already agrees is still checked for links before it is called stable; it then
    // returns with zero passes and the document left open.
    if (native_copy_content(live) == expected) {
      check_links(gateway, live);
      out.stable = true;
      return out;
    }
    for (int pass = 1; pass <= RESTORE_PASSES; ++pass) {
      // Draw flags are tried only when the values alone give nothing to write. So the first pass
      // may write values and the second one flags.
      if (!restore_rewritten_values(gateway, *held, source, out.live, false) &&
          !restore_rewritten_values(gateway, *held, source, out.live, true))
        return out;
      // Saving has to come first, as the close below is asked not to save.
      gateway.call("document_save", Json{{"documentScope", "owned"}});
      close_document(gateway, *held, false);
      held.reset();
      const Json opened = gateway.call(
          "document_open", Json{{"path", os::path_text(working_path)}, {"mode", "write"}, {"visible", false}});
      const std::string reopened = text_of(field(opened, "document_id"));
      if (reopened.empty())
        specification_internal::fail("Повторное открытие восстановленной SPW не вернуло document_id.");
      // From here on a failure closes the reopened document and not the old id.
      held = reopened;
      out.document_id = reopened;
      out.passes = pass;
      // The proof rests on what the reopened file holds, not on the state before the save.
      out.live = specification_internal::inspect_snapshot(gateway);
      check_links(gateway, out.live);
      if (native_copy_content(out.live) == expected) {
        out.stable = true;
        return out;
      }
    }
    return out;
  } catch (...) {
    // The close goes through best_effort so that the exception passed on below is that of the
    // failed step.
    if (held) {
      corvane::best_effort(LOGGER, "Закрытие штатной копии SPW без сохранения", "исход восстановления важнее",
                           [&] { close_document(gateway, *held, true); });
    }
    throw;
  }
}

}  // namespace translation
