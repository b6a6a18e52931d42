#pragma once

// The plan-write-verify sequence of one drawing's working copy on the
// simulator, as the drawing translation writes it: the complete registry scan
// before writing, the live items planned by the dictionary and nested plans,
// filtered, narrowed against the typed snapshot, written by the typed plan and
// the stamp write through the gateway, then by the direct writer after the
// close, and proved by the complete scan after writing and the comparison.
// Linked view captions and the layout style are left out: the tests' drawings
// have none to write.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "analysis/text_rules/translation_items.hpp"
#include "corvane/scope_exit.hpp"
#include "corvane/swallow.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/drawing/runner.hpp"
#include "translation/drawing_plan/dictionary_plan.hpp"
#include "translation/drawing_plan/plan_filters.hpp"
#include "translation/drawing_plan/technical_demand.hpp"
#include "translation/drawing_plan/typed_requests.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/verification/verification.hpp"

namespace test_helpers {

namespace write_pass {

using Plain = nlohmann::ordered_json;
namespace plan = translation::drawing_plan;
namespace verification = translation::verification;

// What the write pass planned and how it wrote it.
struct WritePass {
  plan::Tb2DictionaryPlan plan;  // after the typed build's skips
  plan::TypedTextRequestBuild build;
  Plain table_cell_replacements = Plain::array();  // with their table geometry
  bool gateway_writes = false;                     // typed or stamp writes were made and saved
  bool direct_writes = false;                      // the direct writer ran
};

// The whole sequence: both snapshots, the pass and the comparison's result.
struct PlanWriteVerify {
  Plain before, after;
  WritePass pass;
  Plain verification;
};

inline const Plain& member(const Plain& map, const char* key) {
  static const Plain none;
  if (!map.is_object()) return none;
  const auto it = map.find(key);
  return it == map.end() ? none : *it;
}

inline Plain list_or_empty(const Plain& value) { return value.is_array() ? value : Plain::array(); }

// The live items of the document open under `document_id`, stamp cells 2, 3
// and 5 merged in, technical-requirement lines folded.
inline Plain live_items(gateway::KompasGateway& gateway, const std::string& document_id) {
  const Plain extraction = gateway.call("kompas_extract_text_items", Plain{{"document_id", document_id}});
  if (!member(extraction, "items").is_array()) throw std::runtime_error("no live items");
  const Plain stamp = gateway.call("inspect_drawing_stamp", Plain{{"documentScope", "owned"}, {"cellIds", {2, 3, 5}}});
  const Plain merged = analysis::merge_explicit_drawing_stamp_cells(extraction, document_id, stamp);
  if (!list_or_empty(member(merged, "errors")).empty())
    throw std::runtime_error("live extraction errors: " + merged["errors"].dump());
  return analysis::translation_items_for_payload(merged["items"]);
}

// The translation items of the closed working copy at `working`, read once
// before any write sequence, as the analysis report holds them.
inline Plain analysis_items(gateway::KompasGateway& gateway, const std::filesystem::path& working) {
  const Plain opened =
      gateway.call("document_open", Plain{{"path", os::path_text(working)}, {"mode", "edit"}, {"visible", false}});
  const std::string document_id = member(opened, "document_id").get<std::string>();
  corvane::ScopeExit close([&] {
    corvane::best_effort("tests.write_pass", "Закрытие рабочей копии", "ошибка чтения важнее", [&] {
      gateway.call(
          "document_close",
          Plain{{"document_id", document_id}, {"save", false}, {"discard_changes", true}, {"keepConnected", true}});
    });
  });
  return live_items(gateway, document_id);
}

// The write sequence on the closed working copy at `working`, given its
// before snapshot and its analysis items. The analysis items are mapped onto
// the live items as the drawing translation maps them, so a live read that
// lost an item stops the sequence instead of leaving the item unwritten and
// unreported. Every write goes through the gateway (open for editing, saved,
// closed with changes discarded on every path) or the direct writer after the
// close; a failure anywhere passes on.
// `phase`, when given, is told "writes" after the typed build, before the
// first write, and "direct" before the direct writer.
inline WritePass write_working_copy(gateway::KompasGateway& gateway, const std::filesystem::path& working,
                                    const std::filesystem::path& dictionary_path, const Plain& before,
                                    const Plain& analysed, const std::function<void(const char*)>& phase = {}) {
  const translation::Dictionary dictionary = translation::registry::_dictionary(dictionary_path);
  const auto terms = plan::_technical_sentence_boundaries(dictionary_path);
  const plan::Tb2DictionaryPlan nested = plan::build_tb2_nested_dictionary_plan(before["registry"], dictionary);

  WritePass pass;
  const Plain opened =
      gateway.call("document_open", Plain{{"path", os::path_text(working)}, {"mode", "edit"}, {"visible", false}});
  const std::string document_id = member(opened, "document_id").get<std::string>();
  const Plain close_arguments{
      {"document_id", document_id}, {"save", false}, {"discard_changes", true}, {"keepConnected", true}};
  // A close that failed is tried once more, so that the copy does not stay open in KOMPAS.
  const auto close_twice = [&] {
    try {
      gateway.call("document_close", close_arguments);
    } catch (...) {
      corvane::best_effort("tests.write_pass", "Повторное закрытие рабочей копии", "первая ошибка важнее",
                           [&] { gateway.call("document_close", close_arguments); });
      throw;
    }
  };
  corvane::ScopeExit close(
      [&] { corvane::best_effort("tests.write_pass", "Закрытие рабочей копии", "ошибка записи важнее", close_twice); });

  const Plain items = translation::rebase_analysis_items_to_live_copy(analysed, live_items(gateway, document_id));
  plan::Tb2DictionaryPlan primary = plan::build_tb2_dictionary_plan(items, dictionary, terms.abbreviations,
                                                                    terms.acronyms, terms.rejected_acronyms, false);
  primary = plan::_filter_mixed_format_drawing_texts(primary, items);
  pass.plan = plan::_filter_command_table_cells(plan::_merge_dictionary_plans(primary, nested), items);

  const Plain typed = gateway.call(
      "inspect_drawing_text_objects",
      Plain{{"documentScope", "owned"},
            {"categories", {"drawing_text", "dimensions", "leaders", "tables", "technical_demand", "stamp"}},
            {"maxObjects", 5000}});
  Plain replacements = pass.plan.replacements.text_replacements;
  for (const auto& stamp : plan::_typed_stamp_replacements(pass.plan.replacements.stamp_replacements))
    replacements.push_back(stamp);
  pass.build = plan::build_typed_text_requests(replacements, list_or_empty(member(typed, "objects")));
  pass.plan = plan::_drop_skipped_typed_replacements(pass.plan, pass.build.skipped);
  if (!pass.build.deferred_linked_replacements.empty())
    throw std::logic_error("the write pass of the tests writes no linked captions");
  if (phase) phase("writes");

  if (!pass.build.requests.empty()) {
    const Plain planned = gateway.call("plan_drawing_text_replacements", Plain{{"replacements", pass.build.requests}});
    const Plain& plan_id = member(planned, "plan_id");
    if (!plan_id.is_string() || plan_id.get<std::string>().rfind("dtp_", 0) != 0)
      throw std::runtime_error("КОМПАС не вернул идентификатор typed-плана текста.");
    gateway.call("apply_drawing_text_replacement_plan", Plain{{"planId", plan_id}});
  }
  if (!pass.plan.replacements.stamp_replacements.empty())
    gateway.call("apply_drawing_stamp_replacements",
                 Plain{{"replacements", pass.plan.replacements.stamp_replacements}});
  if (pass.plan.replacements.replacement_count() != 0) {
    gateway.call("document_save", Plain{{"documentScope", "owned"}});
    pass.gateway_writes = true;
  }
  close.dismiss();
  close_twice();

  Plain table_cells = Plain::array();
  for (const auto& replacement : pass.plan.replacements.text_replacements)
    if (replacement["kind"] == "table_cell" || replacement["kind"] == "table_cell_nested")
      table_cells.push_back(replacement);
  pass.table_cell_replacements = plan::_address_table_replacements(table_cells, before["registry"]);
  if (!pass.table_cell_replacements.empty() || !pass.build.deferred_literal_replacements.empty() ||
      !pass.build.deferred_recreations.empty() || !pass.build.deferred_structural_patches.empty()) {
    if (phase) phase("direct");
    gateway::display_cache::refresh_cdw_display_cache(working, pass.build.deferred_literal_replacements,
                                                      pass.table_cell_replacements, pass.build.deferred_recreations,
                                                      pass.build.deferred_structural_patches);
    pass.direct_writes = true;
  }
  return pass;
}

// The complete scan before writing, the analysis items, the write pass, the
// complete scan after it and the comparison; any failure passes on.
inline PlanWriteVerify plan_write_verify(gateway::KompasGateway& gateway, const std::filesystem::path& working,
                                         const std::filesystem::path& dictionary_path) {
  PlanWriteVerify run;
  run.before = verification::_scan_complete_report(working, dictionary_path, &gateway, verification::PHASE_BEFORE);
  const Plain analysed = analysis_items(gateway, working);
  run.pass = write_working_copy(gateway, working, dictionary_path, run.before, analysed);
  run.after = verification::_scan_complete_report(working, dictionary_path, &gateway, verification::PHASE_AFTER);
  run.verification = verification::_verify_reports(run.before, run.after, run.pass.plan.replacements);
  return run;
}

}  // namespace write_pass

}  // namespace test_helpers
