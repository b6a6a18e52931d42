// The three-point probe: the plan of three fixed points, the write into a
// hidden copy and its complete verification before it is published.
#include "translation/probes/point_probe.hpp"

#include <system_error>

#include "analysis/text_rules/text_rules.hpp"
#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/probes/internal.hpp"
#include "translation/registry/dictionary_reader.hpp"

namespace translation::probes {

namespace {

namespace fs = std::filesystem;
namespace text = corvane::text;
using corvane::RuntimeError;
using verification::Tb2PointPlan;

bool ends_with(const std::string& value, const std::string& ending) {
  return value.size() >= ending.size() && value.compare(value.size() - ending.size(), ending.size(), ending) == 0;
}

// The one candidate of a probe point; RuntimeError unless exactly one.
const Plain& single(const std::vector<const Plain*>& candidates, const std::string& label) {
  // None and several are refused alike: a write to the first of several matches could hit the
  // wrong object. The count goes into the message to tell the two cases apart.
  if (candidates.size() != 1)
    throw RuntimeError("Пробный " + label + " должен находиться однозначно; найдено " +
                       std::to_string(candidates.size()) + ".");
  return *candidates.front();
}

// The refusal is the beginning of the message and the locator is appended to it. Callers can read
// the captured groups at once, because a match without a hit never leaves this function.
QRegularExpressionMatch locator_match(std::string_view pattern, const Plain& item, const std::string& refusal) {
  const std::string locator = text_of(member(item, "locator"));
  auto match = text::unicode_regex(pattern).match(text::to_qstring(locator));
  if (!match.hasMatch()) throw RuntimeError(refusal + locator);
  return match;
}

// Keys are compared exactly, with line breaks and blanks. The result points into the dictionary,
// which must outlive it, and is null when the source is missing.
const std::string* target_of(const Dictionary& dictionary, std::string_view source) {
  for (const auto& [key, target] : dictionary)
    if (key == source) return &target;
  return nullptr;
}

bool has_line_break(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

struct ProbePaths {
  fs::path source, output;
};

// Returns the resolved paths, and the probe works with these from here on instead of the arguments
// it was given.
ProbePaths checked_paths(const fs::path& source, const fs::path& output) {
  ProbePaths paths{os::resolve_path(source), os::resolve_path(output)};
  auto is_cdw = [](const fs::path& path) { return text::fold_case(os::path_text(path.extension())) == ".cdw"; };
  std::error_code error;
  // With the error code passed in, a path that cannot be examined counts as no regular file and
  // ends in this refusal rather than in a filesystem exception.
  if (!fs::is_regular_file(paths.source, error) || !is_cdw(paths.source))
    throw RuntimeError("Требуется существующий исходный CDW: " + os::path_text(paths.source));
  // The paths are compared by their keys and not as written, so that another spelling of the
  // source is not accepted as a separate output.
  if (!is_cdw(paths.output) || os::path_compare_key(paths.output) == os::path_compare_key(paths.source))
    throw RuntimeError("Выход должен быть отдельным файлом CDW.");
  // The link itself is examined, not its target, so a dangling link at the output also counts as
  // existing. This only fails early; publishing refuses again if a file has appeared by then.
  if (fs::exists(fs::symlink_status(paths.output, error)))
    throw RuntimeError("Выходной файл уже существует: " + os::path_text(paths.output));
  return paths;
}

// Step 5: the three writes on the open copy; the plan once saved.
Tb2PointPlan write_copy(gateway::KompasGateway& gateway, const WorkingCopy& copy, const Dictionary& dictionary) {
  const std::string document_id = open_for_edit(gateway, copy.path(), "КОМПАС не открыл пробную копию для записи.");
  bool saved = false;
  Tb2PointPlan plan;
  try {
    // The plan is made from the objects of the open copy, not from the scan of the source, so its
    // addresses belong to the document that is about to be written.
    const Plain extraction = gateway.call("kompas_extract_text_items", Plain{{"document_id", document_id}});
    if (!extraction.is_object() || !member(extraction, "items").is_array())
      throw RuntimeError("КОМПАС не вернул live-объекты пробной копии.");
    plan = build_tb2_point_plan(extraction.at("items"), dictionary);
    // Checked before the first write, so a plan of the wrong size changes nothing in the copy.
    if (plan.replacement_count() != 3) throw RuntimeError("Пробный план должен содержать ровно три замены.");
    // Texts and stamp cells go through separate calls, and the save follows both. If the second
    // call fails, the first one's changes exist only in the open document and are discarded below.
    gateway.call("apply_drawing_text_replacements", Plain{{"replacements", plan.text_replacements}});
    gateway.call("apply_drawing_stamp_replacements", Plain{{"replacements", plan.stamp_replacements}});
    gateway.call("document_save", Plain{{"documentScope", "owned"}});
    saved = true;
  } catch (...) {
    // The document is closed without keeping its changes, and a failure to close is not allowed to
    // replace the write error, which is rethrown.
    corvane::best_effort("translation.probes", "Закрытие пробной копии", "ошибка записи важнее ошибки закрытия",
                         [&] { gateway.call("document_close", close_arguments(document_id, true)); });
    throw;
  }
  // Reached only after the save, so nothing is discarded. This close stands outside the try block:
  // if it fails, the error ends the probe before anything is published.
  gateway.call("document_close", close_arguments(document_id, !saved));
  return plan;
}

}  // namespace

Plain Tb2PointProbeResult::to_json() const {
  Plain out = Plain::object();
  out["source_path"] = source_path;
  out["output_path"] = output_path;
  out["source_hash_before"] = source_hash_before;
  out["source_hash_after"] = source_hash_after;
  out["output_hash"] = output_hash;
  out["replacement_count"] = replacement_count;
  out["changed_objects"] = changed_objects;
  // This flag and the next one keep their default of true, because the probe throws instead of
  // returning a result when the source hash has changed or the legend entry is not confirmed.
  out["source_unchanged"] = source_unchanged;
  out["dictionary_line_break_entry_verified"] = dictionary_line_break_entry_verified;
  out["all_text_readback_verified"] = all_text_readback_verified;
  out["formatting_verified"] = formatting_verified;
  out["table_grid_verified"] = table_grid_verified;
  out["stamp_verified"] = stamp_verified;
  out["reopened_and_verified"] = reopened_and_verified;
  return out;
}

bool _line_break_entry_verified(const Dictionary& dictionary) {
  const std::string two_line(PROBE_LEGEND_SOURCE);
  std::vector<std::string> sources;
  for (const auto& entry : dictionary) sources.push_back(entry.first);
  if (!matches_dictionary_source(two_line, sources)) return false;
  const std::string* target = target_of(dictionary, two_line);
  std::string one_line = two_line;
  // The legend constant holds exactly one line break, so the search always finds it: "контроль\nне
  // проводится" becomes "контроль не проводится".
  one_line.replace(one_line.find('\n'), 1, " ");
  const std::string* one_line_target = target_of(dictionary, one_line);
  // Both spellings need an entry of their own with the same target, and that target must be one
  // line. A dictionary with only one of them fails.
  return target && one_line_target && *target == *one_line_target && !has_line_break(*target);
}

// One pass collects the candidates for all three points, and each point must then have exactly
// one. Nothing is translated until all three are found, so a missing stamp cell stops the plan
// just as a missing text does.
Tb2PointPlan build_tb2_point_plan(const Plain& items, const Dictionary& dictionary) {
  std::vector<const Plain*> free_texts, table_cells, stamp_cells;
  // The slash and the colon are part of the ending, so cell 29 is not confused with cell 129:
  // "/cell:129" does not end with "/cell:29".
  const std::string cell_ending = "/cell:" + std::to_string(PROBE_TABLE_CELL_ID);
  const std::string stamp_ending = "/stamp:" + std::to_string(PROBE_STAMP_CELL_ID);
  for (const auto& item : items) {
    // A missing field reads as empty text, so an incomplete item simply matches no point instead
    // of raising an error.
    const std::string kind = text_of(member(item, "kind"));
    const std::string raw = text_of(member(item, "text"));
    const std::string locator = text_of(member(item, "locator"));
    // The free text has no fixed number and is recognised by its raw text alone, trailing blank
    // included; the two cells must also have the right locator ending.
    if (kind == "drawing_text" && raw == PROBE_DRAWING_TEXT) free_texts.push_back(&item);
    if (kind == "table_cell" && raw == PROBE_TABLE_TEXT && ends_with(locator, cell_ending))
      table_cells.push_back(&item);
    if ((kind == "stamp" || kind == "stamp_cell") && raw == PROBE_STAMP_TEXT && ends_with(locator, stamp_ending))
      stamp_cells.push_back(&item);
  }
  const Plain& free_text = single(free_texts, "обычный текст");
  const Plain& table_cell = single(table_cells, "ячейка таблицы");
  const Plain& stamp_cell = single(stamp_cells, "ячейка штампа");

  Tb2PointPlan plan;
  const auto text_match =
      locator_match(verification::DRAWING_TEXT_LOCATOR, free_text, "Некорректный locator обычного текста: ");
  // The free text is translated and expected by its language text, although it was found by its
  // raw text. For the two cells below, the raw text serves both purposes.
  const std::string text_source = analysis::language_text_for_item(free_text);
  const std::string text_target = verification::_strict_translation(text_source, dictionary);
  plan.text_replacements.push_back(Plain{{"kind", "drawing_text"},
                                         {"viewNumber", text_match.captured(1).toLongLong()},
                                         {"objectRef", text_match.captured(2).toLongLong()},
                                         {"expectedText", text_source},
                                         {"newText", text_target}});

  const auto cell_match = locator_match(verification::TABLE_CELL_LOCATOR, table_cell, "Некорректный locator таблицы: ");
  const std::string cell_source = text_of(table_cell.at("text"));
  const std::string cell_target = verification::_strict_translation(cell_source, dictionary);
  // Goes into the same list as the free text, since one gateway call writes both. The locator's
  // third group is the cell, which a free text does not have.
  plan.text_replacements.push_back(Plain{{"kind", "table_cell"},
                                         {"viewNumber", cell_match.captured(1).toLongLong()},
                                         {"objectRef", cell_match.captured(2).toLongLong()},
                                         {"cellId", cell_match.captured(3).toLongLong()},
                                         {"expectedText", cell_source},
                                         {"newText", cell_target}});

  const auto stamp_match = locator_match(verification::STAMP_LOCATOR, stamp_cell, "Некорректный locator штампа: ");
  const std::string stamp_source = text_of(stamp_cell.at("text"));
  const std::string stamp_target = verification::_strict_translation(stamp_source, dictionary);
  const std::int64_t sheet = stamp_match.captured(1).toLongLong();
  const std::int64_t cell = stamp_match.captured(2).toLongLong();
  // The stamp is addressed by an index from 0, so sheet 1 of the locator becomes sheetIndex 0. It
  // has a list of its own because a separate call writes it.
  plan.stamp_replacements.push_back(
      Plain{{"sheetIndex", sheet - 1}, {"cellId", cell}, {"expectedText", stamp_source}, {"newText", stamp_target}});

  // The expected changes tell the verification what may differ between the two scans. They follow
  // the order text, table, stamp, and the stamp keeps its sheet number as the locator gives it.
  plan.expected_changes.push_back(
      Plain{{"probe_type", "drawing_text"}, {"source", text_source}, {"target", text_target}});
  plan.expected_changes.push_back(Plain{{"probe_type", "table_cell"},
                                        {"cell_id", cell_match.captured(3).toLongLong()},
                                        {"source", cell_source},
                                        {"target", cell_target}});
  plan.expected_changes.push_back(Plain{{"probe_type", "stamp_cell"},
                                        {"sheet", sheet},
                                        {"cell_id", cell},
                                        {"source", stamp_source},
                                        {"target", stamp_target}});
  return plan;
}

// The source is only read; all writing goes to the copy. Every step up to the publish can throw,
// and the output appears only after the copy has been scanned and compared and the source hashed
// again.
Tb2PointProbeResult run_tb2_point_probe(const fs::path& source, const fs::path& output, const fs::path& dictionary_path,
                                        const GatewayFactory& gateway_factory) {
  const ProbePaths paths = checked_paths(source, output);
  const fs::path dictionary_file = os::resolve_path(dictionary_path);
  const Dictionary dictionary = registry::_dictionary(dictionary_file);
  if (!_line_break_entry_verified(dictionary))
    throw RuntimeError("Многострочная запись условных обозначений не подтверждена.");

  // Taken before the first scan, so the later comparison also covers whatever the scans do to the
  // source.
  const std::string hash_before = corvane::file_sha256(paths.source);
  const Plain before =
      verification::_scan_complete_report(paths.source, dictionary_file, nullptr, verification::PHASE_BEFORE);
  if (member(before, "source_unchanged") != true) throw RuntimeError("Read-only снимок изменил исходный CDW.");

  // The folder must exist before the copy is made, as the working file lies beside the output.
  fs::create_directories(paths.output.parent_path());
  // From here on, leaving by an exception deletes the copy through its destructor, so the steps
  // below need no cleanup of their own.
  WorkingCopy copy(paths.source, paths.output);
  std::optional<Tb2PointPlan> plan;
  {
    // The inner block ends the life of the artifacts folder before verification starts. The
    // gateway is closed within it too, so the next scan reads the saved file and not a document
    // still open for editing.
    ProbeTempFolder artifacts(POINT_PROBE_TEMP_PREFIX);
    with_probe_gateway(gateway_factory, probe_settings(artifacts.path(), paths.output.parent_path()),
                       [&](gateway::KompasGateway& gateway) { plan = write_copy(gateway, copy, dictionary); });
  }
  if (!plan) throw RuntimeError("Пробная копия не была сохранена.");

  // Scans the saved copy from disk with the same dictionary as the first scan, so the two reports
  // can be compared.
  const Plain after =
      verification::_scan_complete_report(copy.path(), dictionary_file, nullptr, verification::PHASE_AFTER);
  // The after-scan must have left the copy as it was written, or the proof is of another file.
  if (member(after, "source_unchanged") != true) throw RuntimeError("Read-only снимок изменил оформленную копию CDW.");
  // Compared against the plan that was really written, built inside the open copy.
  const Plain verified = verification::_verify_reports(before, after, *plan);

  Tb2PointProbeResult result;
  result.source_path = os::path_text(paths.source);
  result.output_path = os::path_text(paths.output);
  result.source_hash_before = hash_before;
  result.source_hash_after = corvane::file_sha256(paths.source);
  // Checked before the publish: if the source has changed, the copy is deleted and no output
  // appears.
  if (result.source_hash_after != hash_before) throw RuntimeError("Контрольная сумма исходного ТБ2 изменилась.");
  result.replacement_count = static_cast<std::int64_t>(plan->replacement_count());
  result.changed_objects = plan->expected_changes;
  // A flag missing from the report compares unequal to true and is recorded as false, never as a
  // pass.
  result.all_text_readback_verified = member(verified, "all_text_readback_verified") == true;
  result.formatting_verified = member(verified, "formatting_verified") == true;
  result.table_grid_verified = member(verified, "table_grid_verified") == true;
  result.stamp_verified = member(verified, "stamp_verified") == true;
  copy.publish();
  // The hash is taken at the final path after the rename, so it describes the published file.
  result.output_hash = corvane::file_sha256(paths.output);
  return result;
}

}  // namespace translation::probes
