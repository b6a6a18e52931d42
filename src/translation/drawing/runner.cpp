// The run of one drawing translation: the order of the passes over the
// working copy, the checks between them, the callback, the rename, the result.
#include "translation/drawing/runner.hpp"

#include "analysis/drawing_pipeline/drawing_pipeline.hpp"
#include "corvane/cost_phase.hpp"
#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/drawing/internal.hpp"
#include "translation/drawing_plan/plan_filters.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/verification/verification.hpp"

namespace translation {
namespace {

namespace fs = std::filesystem;
namespace dp = drawing_plan;
using drawing_detail::RunContext;

// Carries one drawing from a prepared working copy to a committed output, and gives up the copy if
// a step throws. The copy is styled if asked, scanned, planned, written through the gateway and
// then directly, scanned again and compared with the first scan. Hashes tie these steps together:
// each scan must leave the copy unchanged, and the final hash must be the one the second scan saw.
// Proof collects the results for the callback, which runs before the commit, and is then moved
// into the public result. The JSON flags read here count as true only when present and boolean
// true.
bool flag(const Plain& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_boolean() && it->get<bool>();
}

// The snapshot's stamp inspection where it stands; absent (null) when it has no raw inspections.
const Plain& snapshot_stamp(const Plain& snapshot) {
  // Static so that a null can be returned by reference. A stamp that is found stays inside the
  // snapshot, which must outlive the reference.
  static const Plain none;
  const auto raw = snapshot.find("raw_inspections");
  if (raw == snapshot.end() || !raw->is_object()) return none;
  const auto stamp = raw->find("stamp");
  return stamp == raw->end() ? none : *stamp;
}

// The SHA-256 of the copy as the snapshot's last read of it found it.
std::string snapshot_hash(const Plain& snapshot) {
  // The hash taken after the direct read is the later one, so it is tried first; the other serves
  // when that key is missing or not a string.
  for (const char* key : {"source_hash_after_direct_com", "source_hash_after"}) {
    const auto it = snapshot.find(key);
    if (it != snapshot.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// A snapshot that changed the copy it read is no proof of it.
void require_unchanged_by_snapshot(const Plain& snapshot) {
  // A snapshot without the flag is refused just like one that reports a change.
  if (!flag(snapshot, "source_unchanged")) throw corvane::RuntimeError(std::string(SNAPSHOT_CHANGED_COPY_MESSAGE));
}

Plain scan_snapshot(const RunContext& context, std::string_view phase) {
  // Any phase other than PHASE_BEFORE is booked under the second registry's cost.
  const corvane::cost_phase::Scope cost(phase == verification::PHASE_BEFORE ? corvane::cost_phase::BEFORE_REGISTRY
                                                                            : corvane::cost_phase::AFTER_REGISTRY);
  // A proof snapshot: nothing of the run reads the registry report's counts, language fields or raw inspections.
  return verification::_scan_complete_report(context.copy.working, context.snapshot, context.shared_gateway, phase, 3,
                                             ::com::default_runtime(), registry::ScanKeeps::proof);
}

// Flattens the audits into one row per conversion. An audit of view 4 with two conversions gives
// two rows, both with view 4 and each with its own conversion's fields; audits without conversions
// add nothing.
Plain link_recoveries_of(const Plain& audits) {
  Plain recoveries = Plain::array();
  for (const auto& audit : audits) {
    if (!audit.is_object()) continue;
    const Plain conversions = audit.value("conversions", Plain::array());
    for (const auto& conversion : conversions.is_array() ? conversions : Plain::array()) {
      Plain recovery{{"view", audit.value("viewNumber", Plain())}};
      // The fields are copied after the view, so a conversion with its own view key replaces the
      // audit's number. A conversion that is not an object leaves a row with the view alone.
      if (conversion.is_object())
        for (auto it = conversion.begin(); it != conversion.end(); ++it) recovery[it.key()] = it.value();
      recoveries.push_back(std::move(recovery));
    }
  }
  return recoveries;
}

// Built for the callback while the proof is still whole, so the lists are copied here and not
// moved. A flag missing from the verification is reported as false.
Plain verified_working_payload(const dp::Tb2DictionaryPlan& plan, const Plain& audits, const Plain& verification) {
  return Plain{{"replacement_count", static_cast<std::int64_t>(plan.replacements.replacement_count())},
               {"unapplied", plan.unapplied},
               {"linked_caption_audits", audits},
               {"verification",
                {{"source_unchanged", true},
                 {"text_readback", flag(verification, "all_text_readback_verified")},
                 {"formatting", flag(verification, "formatting_verified")},
                 {"layout", true},
                 {"table_grid", flag(verification, "table_grid_verified")},
                 {"stamp", flag(verification, "stamp_verified")},
                 {"reopened", true}}}};
}

// What the passes proved, for the callback, the rename and the result.
struct Proof {
  // Holds the plan as the write pass left it, without the skipped replacements, so the comparison
  // and the counts refer to the same set.
  drawing_detail::WritePassOutcome written;
  Plain verification;
  std::string source_hash_after;
  std::string working_hash;
};

// Steps 3 to 15: style, read, plan and write, read again, check, compare.
Proof translate_working_copy(const RunContext& context) {
  // Styling comes before the first snapshot, so its changes belong to the baseline and do not show
  // up as differences when the two reports are compared.
  if (context.style_metadata) {
    const corvane::cost_phase::Scope cost(corvane::cost_phase::OPEN_AND_STYLE);
    drawing_detail::style_working_copy(context);
  }
  const Plain before = scan_snapshot(context, verification::PHASE_BEFORE);
  require_unchanged_by_snapshot(before);
  // Checks the style against what the snapshot read from the saved file, before any translation is
  // written. The same check is repeated on the second snapshot to show that the writes kept the
  // style.
  if (context.style_metadata) analysis::verify_drawing_style_payload(snapshot_stamp(before), *context.style_metadata);

  // Planned from the first snapshot, before the write pass opens the document, because the nested
  // rows come from its registry. The write pass merges this plan with its own.
  const auto nested = dp::build_tb2_nested_dictionary_plan(
      drawing_detail::nested_plan_rows(before, context.analysis_items), context.plan_dictionary);
  Proof proof{drawing_detail::write_working_copy(context, nested), {}, {}, {}};
  {
    const corvane::cost_phase::Scope cost(corvane::cost_phase::WRITES);
    // Must follow the write pass, whose outcome lists the deferred replacements, and precede the
    // second snapshot, which has to see these changes too.
    drawing_detail::write_deferred_direct(context, proof.written, before);
  }

  const Plain after = scan_snapshot(context, verification::PHASE_AFTER);
  require_unchanged_by_snapshot(after);
  const corvane::cost_phase::Scope cost(corvane::cost_phase::VERIFICATION);
  // A reference, so the checked audits replace the gateway's first answer in the proof itself. The
  // comparison, the callback and the link recoveries then use the checked ones.
  Plain& audits = proof.written.linked_audits;
  if (!audits.empty()) audits = drawing_detail::verify_linked_copy(context, audits);
  if (context.style_metadata) analysis::verify_drawing_style_payload(snapshot_stamp(after), *context.style_metadata);
  // The audits are passed on only when the caption check left some; otherwise the reports are
  // compared by the replacements alone.
  proof.verification = audits.empty()
                           ? verification::_verify_reports(before, after, proof.written.plan.replacements)
                           : verification::_verify_reports(before, after, proof.written.plan.replacements, audits);

  // Done last, so the hash comparison also covers the caption check that ran after the second
  // snapshot.
  auto hashes = drawing_detail::handed_on_hashes(context.copy, after);
  proof.source_hash_after = std::move(hashes.source_hash_after);
  proof.working_hash = std::move(hashes.working_hash);
  return proof;
}

// The proof is read no more: its lists are taken over, not copied.
Tb2FullTranslationResult result_of(const CdwWorkingCopy& copy, Proof&& proof, const std::string& output_hash) {
  // Takes the lists out of the proof, which is why the caller builds the callback's payload first
  // and uses the proof no more afterwards.
  auto& plan = proof.written.plan;
  Tb2FullTranslationResult result;
  result.source_path = os::path_text(copy.source);
  result.output_path = os::path_text(copy.output);
  result.source_hash_before = copy.source_hash_before;
  result.source_hash_after = std::move(proof.source_hash_after);
  result.output_hash = output_hash;
  // The counts are read before the lists below are moved, so they describe the full plan.
  result.replacement_count = static_cast<std::int64_t>(plan.replacements.replacement_count());
  result.text_replacement_count = static_cast<std::int64_t>(plan.replacements.text_replacements.size());
  result.stamp_replacement_count = static_cast<std::int64_t>(plan.replacements.stamp_replacements.size());
  result.changed_objects = std::move(plan.replacements.expected_changes);
  result.unapplied = std::move(plan.unapplied);
  result.source_unchanged = true;
  result.all_text_readback_verified = flag(proof.verification, "all_text_readback_verified");
  result.formatting_verified = flag(proof.verification, "formatting_verified");
  result.table_grid_verified = flag(proof.verification, "table_grid_verified");
  result.stamp_verified = flag(proof.verification, "stamp_verified");
  result.reopened_and_verified = true;
  const auto audit = proof.verification.find("table_audit");
  // Falls back to an empty object when the audit is missing or of another type, so readers of the
  // result can rely on an object.
  result.table_audit =
      audit != proof.verification.end() && audit->is_object() ? std::move(*audit) : Plain(Plain::object());
  result.link_recoveries = link_recoveries_of(proof.written.linked_audits);
  return result;
}

}  // namespace

drawing_detail::HandedOnHashes drawing_detail::handed_on_hashes(const CdwWorkingCopy& copy,
                                                                const Plain& after_snapshot) {
  // Braced initialisation runs from left to right: the source is checked first, then the working
  // copy is hashed. The hash is computed afresh from the file and not taken from the snapshot,
  // since the comparison below would otherwise prove nothing.
  HandedOnHashes hashes{copy.verify_source_unchanged(), file_sha256(copy.working)};
  if (hashes.working_hash != snapshot_hash(after_snapshot))
    throw corvane::RuntimeError(std::string(SNAPSHOT_CHANGED_COPY_MESSAGE));
  return hashes;
}

// Keys repeat the field names and the values are copied, so the result stays usable. The total is
// written as stored and not added up from the text and stamp counts.
Plain Tb2FullTranslationResult::to_json() const {
  return Plain{{"source_path", source_path},
               {"output_path", output_path},
               {"source_hash_before", source_hash_before},
               {"source_hash_after", source_hash_after},
               {"output_hash", output_hash},
               {"replacement_count", replacement_count},
               {"text_replacement_count", text_replacement_count},
               {"stamp_replacement_count", stamp_replacement_count},
               {"changed_objects", changed_objects},
               {"unapplied", unapplied},
               {"source_unchanged", source_unchanged},
               {"all_text_readback_verified", all_text_readback_verified},
               {"formatting_verified", formatting_verified},
               {"table_grid_verified", table_grid_verified},
               {"stamp_verified", stamp_verified},
               {"reopened_and_verified", reopened_and_verified},
               {"table_audit", table_audit},
               {"link_recoveries", link_recoveries}};
}

// Throws on failure and returns a result only after the commit. A given gateway stays the caller's
// and is used by the passes without being closed; with a null one, each pass that needs a gateway
// opens its own, through the factory if there is one.
Tb2FullTranslationResult run_tb2_full_translation(
    const fs::path& source, const fs::path& output, const fs::path& dictionary_path,
    const std::optional<Plain>& analysis_items, const std::string& expected_source_sha256,
    const std::optional<Plain>& drawing_style_metadata, const std::optional<fs::path>& working_path,
    const VerifiedWorkingCallback& verified_working_callback, const GatewayFactory& gateway_factory,
    gateway::KompasGateway* gateway, std::shared_ptr<const registry::DictionarySnapshot> dictionary,
    const dp::TechnicalSentenceBoundaries* terms, std::shared_ptr<const dp::detail::PlanDictionary> plan_dictionary) {
  // Read before anything is created: a dictionary that cannot be read leaves no file.
  const fs::path dictionary_file = os::resolve_path(dictionary_path);
  if (!dictionary) {
    dictionary = registry::_dictionary_snapshot(dictionary_file);
    plan_dictionary = nullptr;  // a given one belongs to a given snapshot
  }
  // Reached with a null either because the caller gave none or because it was reset above; a
  // prepared plan dictionary is reused only together with the snapshot it came with.
  if (!plan_dictionary) plan_dictionary = dp::_plan_dictionary(dictionary->pairs, dictionary->prepared);
  std::optional<dp::TechnicalSentenceBoundaries> own_terms;
  // The optional owns the terms read here and lives to the end of the run, so the pointer stays
  // valid in both cases.
  if (!terms) terms = &own_terms.emplace(dp::_technical_sentence_boundaries(dictionary_file));

  // Outside the try block: if preparing fails there is no copy object yet on which the cleanup
  // could be called.
  const CdwWorkingCopy copy = CdwWorkingCopy::prepare(source, output, expected_source_sha256, working_path);
  const RunContext context{copy,
                           dictionary_file,
                           *dictionary,
                           dictionary->pairs,
                           *plan_dictionary,
                           *terms,
                           analysis_items,
                           drawing_style_metadata,
                           gateway_factory,
                           gateway};
  Tb2FullTranslationResult result;
  // Covers the passes, the callback, the commit and the building of the result, so a failure in
  // any of them cleans up the copy and is passed on unchanged.
  try {
    Proof proof = translate_working_copy(context);
    // Called after the checks and before the commit: an exception from the callback stops the
    // output from being committed. It gets the working path and the hash that matched the second
    // snapshot.
    if (verified_working_callback)
      verified_working_callback(
          copy.working, proof.working_hash,
          verified_working_payload(proof.written.plan, proof.written.linked_audits, proof.verification));
    const std::string output_hash = copy.commit();
    // The output hash comes from the commit, so the result cannot be built earlier. Moving the
    // proof is allowed because the callback has already had its copy.
    result = result_of(copy, std::move(proof), output_hash);
  } catch (...) {
    copy.cleanup_after_failure();
    throw;
  }
  // Outside the try block, so an error here does not trigger the failure cleanup after the output
  // has been committed.
  copy.cleanup();
  return result;
}

}  // namespace translation
