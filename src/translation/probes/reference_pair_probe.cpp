// The reference pair probe: pair the source with its reference, write the
// differences into a hidden copy, prove the copy by reading it again, and
// publish it only then.
#include "translation/probes/reference_pair_probe.hpp"

#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/text.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/drawing/runner.hpp"
#include "translation/probes/internal.hpp"
#include "translation/verification/verification.hpp"

namespace translation::probes {

namespace {

namespace fs = std::filesystem;
using corvane::RuntimeError;

// The extension is compared with its dot and after case folding, so "plan.CDW" passes, while a
// name without an extension yields an empty string and fails.
bool has_cdw_suffix(const fs::path& path) {
  return corvane::text::fold_case(os::path_text(path.extension())) == ".cdw";
}

// Equality is decided on the keys from os::path_compare_key, not on the spelling of the two paths.
bool same_path(const fs::path& left, const fs::path& right) {
  return os::path_compare_key(left) == os::path_compare_key(right);
}

void require_drawing(const fs::path& path, const std::string& label) {
  // With an error code the query does not throw: a path whose status cannot be read counts as no
  // regular file and is reported as not found.
  std::error_code error;
  if (!fs::is_regular_file(path, error)) throw RuntimeError(label + " не найден: " + os::path_text(path));
  if (!has_cdw_suffix(path)) throw RuntimeError(label + " должен быть файлом CDW: " + os::path_text(path));
}

// The resolved forms of the three arguments. After checked_paths the probe works with these alone,
// so the checks, the writing and the report refer to the same files.
struct ProbePaths {
  fs::path source, expected, output;
};

// Step 1: every check that needs no KOMPAS.
ProbePaths checked_paths(const fs::path& source, const fs::path& expected, const fs::path& output) {
  // Resolving comes first because the comparisons below need both sides in the same form.
  ProbePaths paths{os::resolve_path(source), os::resolve_path(expected), os::resolve_path(output)};
  require_drawing(paths.source, "Исходник");
  require_drawing(paths.expected, "Эталон");
  if (!has_cdw_suffix(paths.output)) throw RuntimeError("Выходной файл должен иметь расширение CDW.");
  // The source and the reference exist by now, so the check below would refuse them too. Testing
  // here first gives the caller the precise reason.
  if (same_path(paths.output, paths.source) || same_path(paths.output, paths.expected))
    throw RuntimeError("Выходной файл должен отличаться от исходника и эталона.");
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link at the output path also counts as
  // existing and is refused.
  if (fs::exists(fs::symlink_status(paths.output, error)))
    throw RuntimeError("Выходной файл уже существует: " + os::path_text(paths.output));
  return paths;
}

// Steps 5 and 6 on the open copy: plan again against the reference, write, save.
void write_copy(gateway::KompasGateway& gateway, const WorkingCopy& copy, const fs::path& output,
                const Plain& expected_items, const ReferenceReplacementPlan& initial, ReferenceReplacementPlan& plan) {
  // From here on the document is open, and each way out of this function has to close it: the
  // catch block after a failure, the last line after a save.
  const std::string document_id = open_for_edit(gateway, copy.path(), "КОМПАС не открыл выходную копию для записи.");
  bool saved = false;
  try {
    // The items are read again from the open copy, labelled with the final output name and not
    // with the name of the hidden file.
    const Plain items =
        translation::_extract_open_document_items(gateway, document_id, os::path_text(output.filename()));
    // This plan, not the initial one, is what gets written. It goes back through the reference
    // parameter, because the caller needs its literal replacements for the display cache and its
    // counts for the report.
    plan =
        build_reference_replacement_plan(_require_complete_match(items, expected_items, "Копия перед записью").matches);
    // The totals over all three lists must agree: 2 stamp cells, 3 texts and 1 literal in the
    // source plan make 6, so a copy plan of 5 stops here, before anything is written.
    if (plan.replacement_count() != initial.replacement_count())
      throw RuntimeError("План копии отличается от проверенного плана исходника.");
    // An empty list makes no gateway call. Literal replacements are not sent here at all; the
    // display cache refresher applies them once the copy is closed.
    if (!plan.text_replacements.empty())
      gateway.call("apply_drawing_text_replacements", Plain{{"replacements", plan.text_replacements}});
    if (!plan.stamp_replacements.empty())
      gateway.call("apply_drawing_stamp_replacements", Plain{{"replacements", plan.stamp_replacements}});
    gateway.call("document_save", Plain{{"documentScope", "owned"}});
    saved = true;
  } catch (...) {
    // The document must not stay open after a failed write. The bare throw below then passes on
    // the error that started this, not one from closing.
    corvane::best_effort("translation.probes", "Закрытие копии пробы", "ошибка записи важнее ошибки закрытия",
                         [&] { gateway.call("document_close", close_arguments(document_id, true)); });
    throw;
  }
  // Reached only after a successful save, so the flag passed is false, against true on the failure
  // path. It stands outside the try block so that a failing close is reported and not followed by
  // a second close.
  gateway.call("document_close", close_arguments(document_id, !saved));
}

// Step 8: the reread copy must pair completely with the reference and read exactly like it.
corpus::ItemMatchResult verify_copy(const Plain& output_items, const Plain& expected_items) {
  // Throws on any unpaired item, so the loop below cannot miss an object that lacks a partner.
  corpus::ItemMatchResult result = _require_complete_match(output_items, expected_items, "Проверка результата");
  // Mismatches are collected first and thrown together, so one message shows every differing pair.
  Plain mismatches = Plain::array();
  for (const auto& match : result.matches) {
    // In these matches the "russian" side is the reread output and the "english" side the
    // reference. The texts are chosen by the same function as in planning, so both stages agree on
    // what counts as a difference.
    const auto [output, expected] = compared_texts(match.russian, match.english);
    if (output == expected) continue;
    // The report carries the raw texts, even where the comparison used the language texts of a
    // drawing text.
    mismatches.push_back(Plain{{"output_locator", member(match.russian, "locator")},
                               {"expected_locator", member(match.english, "locator")},
                               {"output", member(match.russian, "text")},
                               {"expected", member(match.english, "text")}});
  }
  if (!mismatches.empty())
    throw RuntimeError("Повторное открытие выявило несовпадения текста: " + verification::message_json(mismatches));
  return result;
}

// Fills everything except the three hashes, which the caller adds. The three flags keep their
// default of true, because the probe throws instead of returning a result when the refresh, the
// verification or the source hash check fails.
ReferenceProbeResult result_of(const ProbePaths& paths, const Plain& source_items, const Plain& expected_items,
                               const ReferenceReplacementPlan& plan, const corpus::ItemMatchResult& check) {
  ReferenceProbeResult result;
  result.source_path = os::path_text(paths.source);
  result.expected_path = os::path_text(paths.expected);
  result.output_path = os::path_text(paths.output);
  result.source_item_count = static_cast<std::int64_t>(source_items.size());
  result.expected_item_count = static_cast<std::int64_t>(expected_items.size());
  result.replacement_count = static_cast<std::int64_t>(plan.replacement_count());
  result.stamp_replacement_count = static_cast<std::int64_t>(plan.stamp_replacements.size());
  result.text_replacement_count = static_cast<std::int64_t>(plan.text_replacements.size());
  result.literal_replacement_count = static_cast<std::int64_t>(plan.literal_replacements.size());
  result.verification_match_count = static_cast<std::int64_t>(check.matches.size());
  // Counts pairs by method, starting from 0 for a method not seen yet. Three pairs with methods a,
  // b, a give a = 2 and b = 1, and the counts add up to verification_match_count.
  for (const auto& match : check.matches)
    result.verification_methods[match.method] = result.verification_methods.value(match.method, 0) + 1;
  result.verification_reference_delta = check.reference_delta;
  return result;
}

}  // namespace

// Plain is an ordered JSON type, so the keys come out in the order of these assignments.
Plain ReferenceProbeResult::to_json() const {
  Plain out = Plain::object();
  out["source_path"] = source_path;
  out["expected_path"] = expected_path;
  out["output_path"] = output_path;
  out["source_hash_before"] = source_hash_before;
  out["source_hash_after"] = source_hash_after;
  out["output_hash"] = output_hash;
  out["source_item_count"] = source_item_count;
  out["expected_item_count"] = expected_item_count;
  out["replacement_count"] = replacement_count;
  out["stamp_replacement_count"] = stamp_replacement_count;
  out["text_replacement_count"] = text_replacement_count;
  out["literal_replacement_count"] = literal_replacement_count;
  out["verification_match_count"] = verification_match_count;
  out["verification_methods"] = verification_methods;
  // A missing delta is written as null, so the key is present in each report.
  out["verification_reference_delta"] = verification_reference_delta ? Plain(*verification_reference_delta) : Plain();
  out["source_unchanged"] = source_unchanged;
  out["display_cache_refreshed"] = display_cache_refreshed;
  out["reopened_and_verified"] = reopened_and_verified;
  return out;
}

// The display cache is touched only when the returned function is called, so a caller can pass
// another refresher without involving the direct writer.
DisplayCacheRefresher default_display_cache_refresher() {
  return [](const fs::path& path, const Plain& literal_replacements) {
    gateway::display_cache::refresh_cdw_display_cache(path, literal_replacements);
  };
}

// Opens and closes the drawing within one call, so the source is closed again before the reference
// is opened.
Plain _extract_items(gateway::KompasGateway& gateway, const fs::path& path, const std::string& given_label) {
  const std::string label = given_label.empty() ? os::path_text(path.filename()) : given_label;
  const Plain opened =
      gateway.call("document_open", Plain{{"path", os::path_text(path)}, {"mode", "read"}, {"visible", false}});
  // The order of the tests matters: the id is fetched as a string only once it is known to be one,
  // since the JSON library throws on a wrong type.
  if (!opened.is_object() || !member(opened, "document_id").is_string() ||
      member(opened, "document_id").get<std::string>().empty())
    throw RuntimeError("КОМПАС не открыл " + label + " для чтения.");
  const std::string document_id = opened.at("document_id").get<std::string>();
  Plain items;
  try {
    items = translation::_extract_open_document_items(gateway, document_id, label);
  } catch (...) {
    corvane::best_effort("translation.probes", "Закрытие CDW пробы", "ошибка чтения важнее ошибки закрытия",
                         [&] { gateway.call("document_close", close_arguments(document_id, false)); });
    throw;
  }
  // Outside the try block, so an error from this close reaches the caller and does not lead to a
  // second attempt.
  gateway.call("document_close", close_arguments(document_id, false));
  return items;
}

// Guards all three pairings of the probe: source with reference, copy before writing, and reread
// copy with reference. The label tells in the message which one failed.
corpus::ItemMatchResult _require_complete_match(const Plain& source_items, const Plain& target_items,
                                                const std::string& label) {
  corpus::ItemMatchResult result = corpus::match_text_items(source_items, target_items);
  // Leftovers on either side are fatal. With 50 source items, 48 pairs and 3 extra target items
  // the message shows 48/50 and 3.
  if (!result.russian_unmatched.empty() || !result.english_unmatched.empty())
    throw RuntimeError(label + ": сопоставлены не все объекты (" + std::to_string(result.matches.size()) + "/" +
                       std::to_string(source_items.is_array() ? source_items.size() : 0) +
                       "; лишних в цели: " + std::to_string(result.english_unmatched.size()) + ").");
  return result;
}

ReferenceProbeResult run_reference_pair_probe(const fs::path& source, const fs::path& expected, const fs::path& output,
                                              const GatewayFactory& gateway_factory,
                                              const DisplayCacheRefresher& display_cache_refresher) {
  const ProbePaths paths = checked_paths(source, expected, output);
  // Taken before KOMPAS opens the source, so the later hash can reveal a change made by any step
  // in between.
  const std::string hash_before = corvane::file_sha256(paths.source);
  fs::create_directories(paths.output.parent_path());

  // Both gateway sessions use settings that point into this folder, so it has to live until the
  // second one has ended.
  ProbeTempFolder artifacts(REFERENCE_PROBE_TEMP_PREFIX);
  const gateway::SettingsMap settings = probe_settings(artifacts.path(), paths.output.parent_path());
  Plain source_items, expected_items;
  ReferenceReplacementPlan plan;
  // Declared outside the callback because the copy is made inside the first session but is still
  // needed for the refresh, the rereading and the publishing.
  std::optional<WorkingCopy> copy;
  with_probe_gateway(gateway_factory, settings, [&](gateway::KompasGateway& gateway) {
    source_items = _extract_items(gateway, paths.source);
    expected_items = _extract_items(gateway, paths.expected);
    // Planning on the untouched source comes before the copy is made, so a pair that cannot be
    // matched or translated is refused without creating one.
    const ReferenceReplacementPlan initial = build_reference_replacement_plan(
        _require_complete_match(source_items, expected_items, "Исходная пара").matches);
    copy.emplace(paths.source, paths.output);
    write_copy(gateway, *copy, paths.output, expected_items, initial, plan);
  });

  // Also without literal replacements: the refresher redraws and saves the copy.
  display_cache_refresher(copy->path(), plan.literal_replacements);

  corpus::ItemMatchResult check;
  // A second session reads the file from disk after the refresh, so the check covers what the
  // refresher saved as well as what write_copy wrote.
  with_probe_gateway(gateway_factory, settings, [&](gateway::KompasGateway& gateway) {
    check = verify_copy(_extract_items(gateway, copy->path(), os::path_text(paths.output.filename())), expected_items);
  });
  // Removed explicitly ahead of publishing, so an error raised here would still come before the
  // output appears.
  artifacts.remove();

  ReferenceProbeResult result = result_of(paths, source_items, expected_items, plan, check);
  result.source_hash_before = hash_before;
  result.source_hash_after = corvane::file_sha256(paths.source);
  // Must stay before publish(): a changed source then ends the probe without an output file.
  if (result.source_hash_after != hash_before) throw RuntimeError("Контрольная сумма исходного CDW изменилась.");
  copy->publish();
  // Hashed at the final path, so the reported value describes the published file.
  result.output_hash = corvane::file_sha256(paths.output);
  return result;
}

}  // namespace translation::probes
