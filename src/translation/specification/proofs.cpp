// The specification writer's writes and its three proofs: the immediate
// readback, the manual table and stamp comparison, and the full re-read after
// save and reopen.
#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/specifications/manual_copy.hpp"
#include "corvane/services/specifications/text_layout.hpp"
#include "gateway/kompas_gateway.hpp"
#include "translation/specification/checks.hpp"
#include "translation/specification/internal.hpp"

namespace translation::specification_internal {

namespace {

namespace copy = corvane::services::specification_copy;

// A missing, non-string or empty kind all reach this as an empty string through text_of, and then
// count as an ordinary table row.
std::string kind_of(const Json& item) {
  const std::string kind = text_of(at(item, "kind"));
  return kind.empty() ? "specification_row" : kind;
}

// The readback member repeats the requested text; nothing is read here. The record is built right
// after the write call, and the caller hands the list out only once the later proofs have passed
// without throwing.
Json changed_object(const Json& item, const std::string& kind, const std::string& before, const std::string& after) {
  return Json{{"locator", text_of(at(item, "locator"))},
              {"kind", kind},
              {"before", before},
              {"after", after},
              {"readback", after}};
}

// The difference of two snapshots as their signatures compare them.
std::string snapshot_difference(const Json& expected, const Json& actual) {
  return difference_message(analysis::stable_specification_semantic_snapshot(expected),
                            analysis::stable_specification_semantic_snapshot(actual));
}

// Returns a reference into the snapshot, so assigning through it edits plan.expected in place. The
// non-const operator[] adds a null member where a name is absent instead of throwing, so the
// collection, index and column have to come from the plan made on this same snapshot.
Json& column_of(Json& snapshot, const std::string& collection, std::size_t index, const std::string& column) {
  return snapshot[collection][index]["columns"][column];
}

// Whether two table projections are equal once each row's columns are left out, compared in place:
// the rows in order, each row's other members in order, as the projections without them compare.
bool same_without_columns(const Json& a, const Json& b) {
  // table_content gives lists; anything else is compared whole.
  if (!a.is_array() || !b.is_array()) return a == b;
  // Lists of different length differ at once; the check also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Json& x = a[i];
    const Json& y = b[i];
    // A row that is not an object has no columns to leave out, so it is compared whole.
    if (!x.is_object() || !y.is_object()) {
      if (x != y) return false;
      continue;
    }
    // get_ref gives the underlying map without copying it, so large rows are walked where they
    // lie.
    const auto& xs = x.get_ref<const Json::object_t&>();
    const auto& ys = y.get_ref<const Json::object_t&>();
    auto p = xs.begin();
    auto q = ys.begin();
    // Two cursors step over "columns" independently and then compare pairwise. With {a:1,
    // columns:X, d:2} against {a:1, d:2}, both match on a, the left one skips columns, both match
    // on d, and both end: equal.
    for (;;) {
      while (p != xs.end() && p->first == "columns") ++p;
      while (q != ys.end() && q->first == "columns") ++q;
      // When one side ends first, the other still holds a member that has no partner, which makes
      // the rows unequal. Both ending together finishes this row only.
      if (p == xs.end() || q == ys.end()) {
        if (p != xs.end() || q != ys.end()) return false;
        break;
      }
      if (p->first != q->first || p->second != q->second) return false;
      ++p;
      ++q;
    }
  }
  return true;
}

}  // namespace

// Sends the plan in three groups: each object in its own call, then the manual columns in one
// batch, then the stamp cells in one batch. Records are appended after the call they belong to, so
// the returned list keeps that order, and its size becomes the replacement count. Nothing is
// verified here; a throwing call leaves the document partly written for the caller's clean-up to
// discard.
std::vector<Json> write_translation(gateway::KompasGateway& gateway, const std::string& document_id,
                                    const TranslationPlan& plan) {
  std::vector<Json> changed;
  for (const auto& replacement : plan.objects) {
    // The plan's expected columns travel with the changes, as expectedText does in the two batches
    // below.
    gateway.call("update_specification_object",
                 Json{{"documentId", document_id},
                      {"objectId", replacement.object_id},
                      {"changes", Json{{"columns", replacement.changes}}},
                      {"expectedState", Json{{"columns", replacement.expected_columns}}}});
    // One object can carry several planned items, so the list may grow by more than one record per
    // call.
    for (const auto& planned : replacement.items)
      changed.push_back(changed_object(planned.item, kind_of(planned.item), planned.source, planned.target));
  }
  // With no manual columns the batch call is skipped altogether rather than sent with an empty
  // list.
  if (!plan.columns.empty()) {
    Json replacements = Json::array();
    for (const auto& column : plan.columns) {
      replacements.push_back(Json{{"objectId", column.object_id},
                                  {"column", column.column},
                                  {"expectedText", column.expected_text},
                                  {"newText", column.new_text}});
    }
    gateway.call("apply_manual_specification_column_replacements", Json{{"replacements", std::move(replacements)}});
    for (const auto& column : plan.columns)
      changed.push_back(changed_object(column.item, kind_of(column.item), column.expected_text, column.new_text));
  }
  // Sheet numbers are sent as the plan holds them, counted from 1; verify_manual_table subtracts 1
  // when it uses them as indexes.
  if (!plan.stamps.empty()) {
    Json replacements = Json::array();
    for (const auto& stamp : plan.stamps) {
      replacements.push_back(Json{{"sheetNumber", stamp.sheet_number},
                                  {"cellId", stamp.cell_id},
                                  {"expectedText", stamp.expected_text},
                                  {"newText", stamp.new_text}});
    }
    gateway.call("apply_manual_specification_stamp_replacements", Json{{"replacements", std::move(replacements)}});
    for (const auto& stamp : plan.stamps)
      changed.push_back(changed_object(stamp.item, "specification_stamp", stamp.expected_text, stamp.new_text));
  }
  return changed;
}

// Patches plan.expected with exactly the addressed changes and then compares signatures over the
// whole reading. A column the plan did not address keeps its old expected value, so an accidental
// change that the signature covers shows up as a mismatch. It must run before verify_reopened,
// which relies on the patched snapshot and signature.
void verify_immediate_readback(ProvedReading& mutated, TranslationPlan& plan) {
  const auto& semantic = mutated.semantic;
  for (const auto& column : plan.columns) {
    // Not const, because the value is moved into the expected snapshot once it is proved.
    Json read = semantic.column(column.collection, column.index, column.column);
    Json& expected = column_of(plan.expected, column.collection, column.index, column.column);
    // The address is compared while expected still holds the values from before the write; after
    // the assignment below the comparison would be of a value with itself. An address member
    // absent on both sides counts as equal, since both read as null.
    const bool same_address = read.is_object() && at(read, "column_number") == at(expected, "column_number") &&
                              at(read, "column_type_number") == at(expected, "column_type_number") &&
                              at(read, "block_number") == at(expected, "block_number");
    if (at(read, "display_text") != Json(column.new_text) || !same_address)
      fail("Не подтверждено цельное значение или адрес ручной графы SPW.");
    // The whole column as read replaces the expected one, so its other members, which the plan
    // does not predict, cannot cause a signature mismatch.
    expected = std::move(read);
  }
  for (const auto& replacement : plan.objects) {
    // Only the column names matter here: the change value was already sent, and the text to prove
    // comes from display_targets.
    for (const auto& [name, change] : replacement.changes.items()) {
      (void)change;
      const Json read = semantic.column(replacement.collection, replacement.index, name);
      Json& expected = column_of(plan.expected, replacement.collection, replacement.index, name);
      const auto target = replacement.display_targets.find(name);
      if (target == replacement.display_targets.end()) {
        // Without a display target there is no text to demand, so the displayed text is adopted as
        // read.
        expected["display_text"] = at(read, "display_text");
      } else {
        if (at(read, "display_text") != Json(target->second)) {
          fail("Немедленное чтение SPW не подтвердило цельный перевод графы " + corvane::quoted(name) + ": ожидалось " +
               corvane::quoted(target->second) + ", прочитано " + corvane::quoted(at(read, "display_text")) + ".");
        }
        expected["display_text"] = target->second;
      }
      // The stored form is adopted as read in both cases; the check above is made on the displayed
      // text alone.
      expected["stored_text"] = at(read, "stored_text");
    }
  }
  // Computed once all patches are in, and kept in the plan so that verify_reopened can use it
  // without hashing the snapshot again.
  plan.expected_signature = analysis::specification_semantic_signature(plan.expected);
  // The semantic reading is given up only on this failing path, to build the message. On success
  // it stays intact, and mutated.manual, which the caller uses next, is untouched either way.
  if (semantic.signature() != plan.expected_signature)
    fail("Немедленное чтение SPW не подтвердило адресованные изменения: " +
         snapshot_difference(plan.expected, std::move(mutated.semantic).snapshot()));
}

// Applies the planned stamp changes to the projections taken before the writes and demands that
// the result equals those of expected_manual, the capture made after them. Table columns are left
// out of the comparison, since translated texts differ there and verify_immediate_readback covers
// them. The returned projections include the columns as now read, so verify_reopened can compare
// the table whole.
ManualProjections verify_manual_table(const Json& expected_manual, const ManualProjections& copied_table,
                                      const TranslationPlan& plan) {
  Json content = copied_table.stamp;
  Json layout = copied_table.layout;
  for (const auto& stamp : plan.stamps) {
    // Sheet 1 is index 0. Sheet 0 would wrap to a huge index, which the size check below refuses.
    const auto sheet = static_cast<std::size_t>(stamp.sheet_number - 1);
    // Stamp cells are keyed by their number as text, so cell 2 is found under "2".
    const std::string cell = std::to_string(stamp.cell_id);
    if (sheet >= content.size() || sheet >= layout.size())
      fail("Перевод изменил дополнительные графы или неадресованные ячейки штампа SPW.");
    // The new layout is derived from the old one and the new text. A cell without a layout entry
    // gets none here.
    if (layout[sheet].contains(cell))
      layout[sheet][cell] =
          corvane::services::specification_text::translated_layout(layout[sheet][cell], stamp.new_text);
    if (!stamp.new_text.empty()) {
      content[sheet][cell] = stamp.new_text;
    } else {
      // An emptied cell is expected to vanish from both projections, not to remain with an empty
      // text. Erasing a key that is not there does nothing.
      content[sheet].erase(cell);
      layout[sheet].erase(cell);
    }
  }
  // Each projection is compared before the next one is taken, so a mismatch ends the work early.
  ManualProjections expected;
  expected.table = copy::table_content(expected_manual);
  if (!same_without_columns(copied_table.table, expected.table))
    fail("Перевод изменил дополнительные графы или неадресованные ячейки штампа SPW.");
  expected.stamp = copy::stamp_content(expected_manual);
  if (content != expected.stamp) fail("Перевод изменил дополнительные графы или неадресованные ячейки штампа SPW.");
  expected.layout = copy::stamp_layout(expected_manual);
  if (layout != expected.layout) fail("Перевод изменил дополнительные графы или неадресованные ячейки штампа SPW.");
  return expected;
}

// Proves what is on disk rather than what the open document shows: saves, closes, opens the same
// path again for reading, and repeats the comparisons on a fresh capture. It expects the working
// copy to be open for writing on entry and leaves no document open.
void verify_reopened(CallState& call, const ManualProjections& expected_manual, const TranslationPlan& plan) {
  // The save has to come first, because close passes save as false and would not write the changes
  // itself.
  call.gateway.call("document_save", Json{{"documentScope", "owned"}});
  call.close(false);
  call.open(call.paths.working, "read", "Повторное открытие SPW не вернуло document_id.");
  ProvedReading reread = read_proved_with_capture(call.gateway);
  const Json& after_manual = reread.manual;
  // Ties each label to the expected value and to the function that derives the same view from the
  // new capture; the references need expected_manual to outlive the array.
  struct Projection {
    const char* label;
    const Json& want;
    Json (*project)(const Json&);
  };
  const Projection projections[] = {{"таблица", expected_manual.table, copy::table_content},
                                    {"полный штамп", expected_manual.stamp, copy::stamp_content},
                                    {"оформление штампа", expected_manual.layout, copy::stamp_layout}};
  // Runs in array order and stops at the first difference, so the message names one part even if
  // several changed.
  for (const auto& [label, want, project] : projections) {
    const Json got = project(after_manual);
    if (want != got) fail(std::string("После сохранения изменился ") + label + ": " + difference_message(want, got));
  }
  check_specification_independence(reread.semantic.linked());
  // Asks the gateway about the open document, so it has to come before the final close.
  check_direct_links(call.gateway);
  // An empty signature means none was stored in the plan; it is then computed from the expected
  // snapshot.
  const std::string expected_signature = plan.expected_signature.empty()
                                             ? analysis::specification_semantic_signature(plan.expected)
                                             : plan.expected_signature;
  if (reread.semantic.signature() != expected_signature)
    fail("Повторное чтение SPW не подтвердило структуру и переведённые значения: " +
         snapshot_difference(plan.expected, std::move(reread.semantic).snapshot()));
  // Releases the file before publish hashes and renames it, and leaves clean_up no document to
  // close.
  call.close(false);
}

}  // namespace translation::specification_internal
