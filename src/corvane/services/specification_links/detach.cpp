// "detach_specification_links": every row that KOMPAS keeps linked to a model
// component replaced by an independent row that shows the same, the
// document's attachments and the source rows deleted, and a second
// inspection proving that no link is left and the rows kept order and content.
#include "corvane/errors.hpp"
#include "corvane/services/specification_links/internal.hpp"
#include "corvane/services/specifications/specifications.hpp"

namespace corvane::services {

using ::com::Dispatch;
using ::com::Variant;
using namespace specification_model;
using namespace specification_links;

namespace {

// The source rows of one description with their independent snapshots.
struct DescriptionWork {
  // Live handle whose BaseObjects are listed anew in each pass; the row handles of one pass are
  // not kept for the next.
  Dispatch description;
  // Handles taken before any row is added to this description, so deleting them later cannot hit
  // the replacements.
  std::vector<Dispatch> sources;
  // One entry per source, in listing order. After the sources are gone, position i here is the
  // sole link to new row i.
  Json snapshots = Json::array();
};

// A row counts as linked through its own linkState or through that of its baseObject, so a row
// whose own record looks independent can still be reported.
bool row_linked(const Json& row) {
  auto linked = [](const Json& record) {
    return record.is_object() && record.contains("linkState") && record.at("linkState").value("linked", false);
  };
  return linked(row) || linked(row.value("baseObject", Json()));
}

Json linked_rows(const Json& inspection) {
  Json out = Json::array();
  for (const auto& row : inspection.at("rows"))
    if (row_linked(row)) out.push_back(row);
  return out;
}

// A missing or null Draw counts as hidden: the comparison accepts nothing but a JSON true.
bool snapshot_draws(const Json& snapshot) { return snapshot.at("properties").value("Draw", Json()) == Json(true); }

// One pass over a fresh listing of the description's rows, paired in order
// with the snapshots (the count checked by pass a only).
template <class Step>
void each_row(const DescriptionWork& work, Step&& step) {
  auto rows = listing(work.description, "BaseObjects");
  // Stops at the shorter of the two lists, so a changed row count would go unnoticed here;
  // draw_passes compares the counts before its first pass. Each call lists the rows again, after
  // whatever the previous pass updated.
  for (std::size_t i = 0; i < rows.size() && i < work.snapshots.size(); ++i) step(rows[i], work.snapshots.at(i));
}

// Runs after the source rows are deleted and rewrites the survivors in four passes: hide all,
// restore the recorded visibility, confirm the visible ones, then write the values again. The
// order matters because the values go in last, on rows whose Draw is already settled.
void draw_passes(const DescriptionWork& work) {
  auto rows = listing(work.description, "BaseObjects");
  // With 3 sources and 3 added rows the description held 6; after the deletions 3 must remain to
  // match 3 snapshots. At 4 the pairing by position would give rows the wrong content, so the work
  // stops.
  if (rows.size() != work.snapshots.size())
    throw CorvaneError("specification_materialization_row_count_changed",
                       "После удаления связанных оригиналов изменилось число строк SPW.");
  each_row(work, [](const Dispatch& row, const Json&) {
    row.put("GroupObject", Variant(false));
    row.put("Draw", Variant(false));
    update_or_fail(row, "specification_materialization_draw_reset_failed",
                   "Не удалось сбросить видимость независимой строки SPW.");
  });
  // Both usage kinds are switched on before Draw is written, matching the independent snapshot,
  // which records kinds 0 and 1 as true.
  each_row(work, [](const Dispatch& row, const Json& snapshot) {
    set_spc_used(row, 0, true);
    set_spc_used(row, 1, true);
    row.put("Draw", Variant(snapshot_draws(snapshot)));
    update_or_fail(row, "specification_materialization_draw_restore_failed",
                   "Не удалось восстановить видимость независимой строки SPW.");
  });
  each_row(work, [](const Dispatch& row, const Json& snapshot) {
    if (!snapshot_draws(snapshot)) return;
    row.put("Draw", Variant(true));
    update_or_fail(row, "specification_materialization_draw_restore_failed",
                   "Не удалось восстановить видимость независимой строки SPW.");
  });
  // Column values were already written when the row was added; they are written again after the
  // Draw updates. The summary quantity comes after both column writes because it replaces the
  // first item of the quantity column that they have just filled.
  each_row(work, [](const Dispatch& row, const Json& snapshot) {
    row.put("GroupObject", Variant(false));
    write_materialized_columns(safe_value(row, "Columns"), snapshot.at("columns"));
    write_materialized_columns(safe_value(row, "AdditionalColumns"), snapshot.at("additionalColumns"));
    write_visible_materialized_summary_quantity(row, snapshot);
    update_or_fail(row, "specification_materialization_value_restore_failed",
                   "Не удалось закрепить значения независимой строки SPW.");
  });
  work.description.call("Update");
}

// Repeats the hide-then-show cycle after the descriptions have been updated. Hidden rows are
// touched by the first pass alone, so they end with Draw false, while visible ones go false, then
// true.
void final_draw_passes(const DescriptionWork& work) {
  auto visible = [](const Dispatch& row, bool draw, const char* message) {
    row.put("GroupObject", Variant(false));
    set_spc_used(row, 0, true);
    set_spc_used(row, 1, true);
    row.put("Draw", Variant(draw));
    update_or_fail(row, "specification_materialization_final_draw_failed", message);
  };
  each_row(work, [&](const Dispatch& row, const Json&) {
    visible(row, false, "Не удалось окончательно сбросить видимость ручной строки SPW.");
  });
  each_row(work, [&](const Dispatch& row, const Json& snapshot) {
    if (snapshot_draws(snapshot)) visible(row, true, "Не удалось окончательно закрепить видимость ручной строки SPW.");
  });
}

// Step 3 of the detach: new rows, attachments and sources deleted, the passes.
void materialize(const Dispatch& specification, std::vector<DescriptionWork>& works) {
  // Replacements for all descriptions are built before anything is deleted. A failure in this loop
  // therefore leaves the source rows and the document's attachments in place.
  for (auto& work : works) {
    work.sources = listing(work.description, "BaseObjects");
    // All snapshots of the description are read before the first row is added, so they describe
    // the sources without the new rows beside them. Linked and unlinked rows alike are replaced.
    for (const auto& source : work.sources) work.snapshots.push_back(independent_base_snapshot(source));
    for (const auto& snapshot : work.snapshots) add_materialized_base(work.description, snapshot);
  }
  // The links are cut after the snapshots are complete, since the snapshots read what the source
  // rows show while still attached.
  delete_attachments(specification.get("AttachedDocuments"));
  // Descriptions and their rows are deleted last to first. A Delete that returns exactly false
  // aborts the whole detach.
  for (auto work = works.rbegin(); work != works.rend(); ++work) {
    for (auto source = work->sources.rbegin(); source != work->sources.rend(); ++source) {
      if (gave_false(source->call("Delete")))
        throw CorvaneError("specification_source_row_delete_failed",
                           "Не удалось удалить исходную связанную строку SPW.");
    }
  }
  // Each stage finishes for all descriptions before the next begins: update, draw passes, update,
  // final draw passes.
  for (const auto& work : works) work.description.call("Update");
  for (const auto& work : works) draw_passes(work);
  for (const auto& work : works) work.description.call("Update");
  for (const auto& work : works) final_draw_passes(work);
}

// Passes when the document has no attachments and no row is linked. Attachments left on individual
// rows do not fail this check; detach_links_core counts them in its result.
void require_no_links(const Json& after) {
  auto linked = linked_rows(after);
  const auto& attachments = after.at("attachedDocuments");
  if (attachments.empty() && linked.empty()) return;
  // An empty object rather than null, because value() on a null JSON throws and the message below
  // reads fields of `first` even when attachments alone remain.
  Json first = linked.empty() ? Json::object() : linked[0];
  Json link_state;
  if (!linked.empty()) {
    const auto& own = first.value("linkState", Json());
    // Picks the state that made row_linked accept the row: its own if that is linked, otherwise
    // the base object's.
    link_state = own.is_object() && own.value("linked", false) ? own : first["baseObject"]["linkState"];
  }
  auto first_attachments = first.value("attachedDocuments", Json::array()).size();
  CorvaneError error(
      "specification_detach_readback_failed",
      "Повторное чтение обнаружило оставшиеся связи SPW: документ=" + std::to_string(attachments.size()) +
          ", строки=" + std::to_string(linked.size()) + ", первая=" + first.value("objectId", std::string()) +
          ", linkState=" + (link_state.is_null() ? std::string() : link_state.dump()) +
          ", attachments=" + std::to_string(first_attachments) + ".");
  error.add_diagnostic("documentAttachments", attachments);
  error.add_diagnostic("linkedRows", linked);
  throw error;
}

// Both inspections go through the same signature function, so the comparison is between like
// values. The diagnostics carry both sides and their Draw distributions.
void require_same_structure(const Json& before, const Json& after) {
  auto expected = independent_row_signatures(before.at("rows"));
  auto actual = independent_row_signatures(after.at("rows"));
  if (expected == actual) return;
  CorvaneError error("specification_materialization_structure_changed",
                     "Новые независимые строки не сохранили порядок или содержимое SPW. " +
                         first_structure_difference(Json{{"rows", expected}}, Json{{"rows", actual}}, "specification"));
  error.add_diagnostic("expectedRows", expected);
  error.add_diagnostic("actualRows", actual);
  error.add_diagnostic("expectedDrawDistribution", independent_draw_distribution(before.at("rows")));
  error.add_diagnostic("actualDrawDistribution", independent_draw_distribution(after.at("rows")));
  throw error;
}

}  // namespace

Json SpecificationService::detach_links(const std::string& document_id) {
  // The id is passed twice: document_id is for the frame's choice of document, while fields puts
  // it in the journal.
  FrameCall call{.kind = FrameKind::specification_link_detach,
                 .name = "detach_specification_links",
                 .scope = DocumentScope::owned,
                 .document_id = document_id,
                 .fields = Json{{"document_id", document_id}}};
  return run_frame(documents_, std::move(call),
                   [this](const Dispatch& document) { return detach_links_core(document); });
}

Json SpecificationService::detach_links_core(const Dispatch& document) {
  if (safe_int(document, "DocumentType") != Json(SPECIFICATION_DOCUMENT_TYPE))
    throw CorvaneError("wrong_document_type", "Разрыв связей поддерживается только для SPW.");
  // This inspection must precede materialize: it is the reference for require_same_structure and
  // for the linked rows reported in the result.
  Json before = inspect_core(document);
  auto specification = document.query("ISpecificationDocument");
  if (!specification) throw RuntimeError("QueryInterface(ISpecificationDocument) refused");
  // Counted now because materialize deletes these attachments.
  auto attachments_before = sequence(specification.get("AttachedDocuments")).size();
  std::vector<DescriptionWork> works;
  for (const auto& description : sequence(document.get("SpecificationDescriptions")))
    works.push_back(DescriptionWork{description, {}, Json::array()});
  try {
    materialize(specification, works);
  } catch (const CorvaneError&) {
    // Errors that already carry a specific code leave unchanged; other standard exceptions are
    // mapped below, under one operation text whichever step threw them.
    throw;
  } catch (const std::exception& failure) {
    throw CorvaneError::from_com("ISpecificationBaseObjects.Add", failure);
  }

  // Success is judged by reading the document again, not by the return values of the writes.
  Json after = inspect_core(document);
  require_no_links(after);
  require_same_structure(before, after);
  // Attachments still listed on rows are reported, not refused.
  std::size_t transient = 0;
  for (const auto& row : after["rows"]) transient += row.value("attachedDocuments", Json::array()).size();
  // Counts the rows inspected before the change, linked or not; it serves both row counts in the
  // result.
  std::size_t display_rows = before["rows"].size();
  // Here beforeLinked is true if either the document had attachments or a row was linked: 0
  // attachments and 1 linked row give true. Nothing in this function saves the document, hence
  // saved is false.
  return Json{{"detached", true},
              {"materialized", true},
              {"saved", false},
              {"deletedAttachments", attachments_before},
              {"detachedRows", display_rows},
              {"materializedRows", display_rows},
              {"beforeLinked", attachments_before > 0 || !linked_rows(before).empty()},
              {"afterIndependent", true},
              {"transientDisplayAttachments", transient}};
}

}  // namespace corvane::services
