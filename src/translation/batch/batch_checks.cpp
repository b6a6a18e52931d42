// The refusals before the first document: documents, style numbers and
// layout against the analysis, output paths, the journal against the disk.
#include <system_error>

#include "analysis/records/file_checks.hpp"
#include "corvane/errors.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/batch/internal.hpp"

namespace translation::batch_internal {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t LISTED_EXISTING_OUTPUTS = 6;

[[noreturn]] void refuse(const std::string& message) { throw corvane::ArgumentError(message); }

// The result points into analysis.files, so the analysis must outlive it and stay unchanged. Files
// of other types are passed over without an error; only an empty selection refuses.
std::vector<const analysis::FileAnalysis*> batch_files(const analysis::AnalysisResult& analysis) {
  std::vector<const analysis::FileAnalysis*> files;
  for (const auto& file : analysis.files)
    if (file.document_type == "drawing" || file.document_type == "specification") files.push_back(&file);
  if (files.empty()) refuse("В активном анализе нет документов CDW или SPW.");
  return files;
}

// A number is checked only where it would be used: a mapping table takes its place, and a
// specification needs one only with layout on. A drawing needs one even with drawing_layout off,
// because check_layout_metadata compares it in that case too.
void check_style_numbers(const TranslationBatchOptions& options) {
  if (!options.drawing_style_mappings && options.drawing_style_id <= 0)
    refuse("Номер английского стиля шаблона чертежа должен быть > 0.");
  if (options.spec_layout && !options.spec_style_mappings && options.spec_style_id <= 0)
    refuse("Номер английского стиля спецификации должен быть > 0.");
}

// The stored table's fingerprint; a stored value that is no table differs from every table.
std::optional<std::string> stored_table_fingerprint(const Json& metadata) {
  // No value means the metadata cannot vouch for a table, either because the key is absent or
  // because the fingerprint could not be computed; the caller refuses both.
  const auto stored = metadata.find("style_mappings");
  if (stored == metadata.end()) return std::nullopt;
  return corvane::value_or_error([&] { return analysis::style_mapping_fingerprint(*stored); }).value;
}

// Zero stands for absent or not an integer. check_style_numbers has already demanded a number
// above zero wherever this is compared, so zero never matches.
std::int64_t stored_target_style(const Json& metadata) {
  const auto found = metadata.find("target_style_id");
  return found != metadata.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Metadata without a boolean here counts as layout on, so a batch with layout off refuses such a
// document.
bool stored_layout_enabled(const Json& metadata) {
  const auto found = metadata.find("layout_enabled");
  return found != metadata.end() && found->is_boolean() ? found->get<bool>() : true;
}

// The document's layout style as analysed must be the one this batch would apply.
void check_layout_metadata(const analysis::FileAnalysis& file, const TranslationBatchOptions& options) {
  const bool drawing = file.document_type == "drawing";
  const auto& table = drawing ? options.drawing_style_mappings : options.spec_style_mappings;
  const bool layout = drawing ? options.drawing_layout : options.spec_layout;
  // Read where it stands: a document's metadata holds its whole source snapshot.
  static const Json no_metadata = Json::object();
  const Json& metadata = file.pipeline_metadata.is_object() ? file.pipeline_metadata : no_metadata;
  // Three cases: a table with layout on compares fingerprints; a table with layout off compares no
  // style at all; no table compares the single style number, if one applies. The layout switch
  // itself is compared in all three.
  if (table && layout) {
    const auto stored = stored_table_fingerprint(metadata);
    if (!stored || *stored != analysis::style_mapping_fingerprint(*table))
      refuse("Таблица соответствий стилей изменена после анализа; выполните повторный анализ.");
  } else if (!table) {
    std::optional<std::int64_t> expected;
    if (drawing)
      expected = options.drawing_style_id;
    else if (options.spec_layout)
      expected = options.spec_style_id;
    if (expected && *expected != stored_target_style(metadata))
      refuse("Стиль шаблона изменён после анализа; выполните повторный анализ.");
  }
  if (stored_layout_enabled(metadata) != layout)
    refuse("Настройка оформления документа изменена после анализа; выполните повторный анализ.");
}

// The planning takes the batch's documents (drawings and specifications) in
// the analysis's order, as `batch_files` does, and resolves each path once.
std::vector<BatchDocument> planned_documents(const analysis::AnalysisResult& analysis, const fs::path& project_root,
                                             const TranslationBatchOptions& options) {
  std::optional<fs::path> output_root;
  if (options.output_root) output_root = os::resolve_path(*options.output_root);
  auto planned = planned_translation_outputs(analysis, os::resolve_path(project_root), options.suffix,
                                             options.output_mode, output_root, options.preserve_structure);
  std::vector<BatchDocument> documents;
  documents.reserve(planned.size());
  for (auto& output : planned) {
    BatchDocument document;
    document.file = output.file;
    document.position = static_cast<int>(documents.size()) + 1;
    document.source = std::move(output.source);
    document.output = std::move(output.output);
    documents.push_back(std::move(document));
  }
  return documents;
}

bool on_disk(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // occupying the output path.
  return fs::exists(fs::symlink_status(path, error));
}

void refuse_existing_outputs(const std::vector<BatchDocument>& documents) {
  std::vector<std::string> existing;
  for (const auto& document : documents)
    if (on_disk(document.output)) existing.push_back(os::path_text(document.output));
  if (existing.empty()) return;
  // Taken before the cut: seven existing outputs list six and end with an ellipsis, while exactly
  // six are listed in full without one.
  const bool more = existing.size() > LISTED_EXISTING_OUTPUTS;
  if (more) existing.resize(LISTED_EXISTING_OUTPUTS);
  throw corvane::FileError(
      "Выходные документы уже существуют и не будут перезаписаны: " + joined(existing, "; ") + (more ? "; …" : ""),
      documents.front().output, std::make_error_code(std::errc::file_exists));
}

// An unreadable file and an empty expected hash both give false, so a session that lacks a hash is
// refused like one whose file changed.
bool file_has_hash(const fs::path& path, const std::string& expected) {
  const auto actual = file_hash(path);
  return actual && !expected.empty() && *actual == expected;
}

// Reads, checks, recovers and pairs the session; returns its snapshot as the batch's dictionary.
fs::path check_journal(const TranslationSessionStore& store, const std::string& session_id,
                       std::vector<BatchDocument>& documents) {
  // Both files are verified before recover runs, so a session whose report or dictionary changed
  // is refused before that call.
  const TranslationSession session = store.session(session_id);
  if (!file_has_hash(session.analysis_report_path, session.analysis_report_sha256))
    throw corvane::RuntimeError("Сохранённый отчёт анализа недоступен или изменён.");
  if (!file_has_hash(session.dictionary_snapshot_path, session.dictionary_snapshot_sha256))
    throw corvane::RuntimeError("Сохранённый снимок словаря недоступен или изменён.");
  const RecoveryResult recovery = store.recover(session_id);
  if (!recovery.conflicts.empty())
    throw corvane::RuntimeError("Возобновление заблокировано конфликтом: " + joined(recovery.conflicts, "; "));
  // Rows are read after recovery, so their states are the ones it left. Pairing is by index, which
  // is why the counts must match before the loop and even a mere change of order is refused.
  const auto rows = store.documents(session_id);
  if (rows.size() != documents.size()) throw corvane::RuntimeError("Состав persistent-сессии не совпадает с анализом.");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!same_path(rows[i].source_path, documents[i].source) || !same_path(rows[i].output_path, documents[i].output))
      throw corvane::RuntimeError("Порядок или пути persistent-сессии не совпадают с анализом.");
    documents[i].row = rows[i];
  }
  // Reached only once every row is paired; a refusal above leaves this call unmade.
  store.set_session_state(session_id, "running");
  return session.dictionary_snapshot_path;
}

}  // namespace

BatchPlan prepare_batch(const analysis::AnalysisResult& analysis, const fs::path& project_root,
                        const fs::path& dictionary_path, const TranslationBatchOptions& options) {
  // The order matters: style numbers are validated before the metadata comparison that relies on
  // them, and outputs are planned before they can be paired with the journal or looked up on disk.
  const auto files = batch_files(analysis);
  check_style_numbers(options);
  for (const auto* file : files) check_layout_metadata(*file, options);
  BatchPlan plan;
  plan.documents = planned_documents(analysis, project_root, options);
  // True when exactly one of the two is given: a store with an empty id compares true with false
  // and is refused.
  if (options.session_store.has_value() != !options.session_id.empty())
    refuse("Для persistent-перевода нужны session_store и session_id.");
  plan.journal = options.session_store.has_value();
  if (plan.journal) {
    // A journaled batch does not refuse outputs already on disk, since documents committed by an
    // earlier run of the session may have theirs there.
    plan.dictionary_path = check_journal(*options.session_store, options.session_id, plan.documents);
  } else {
    refuse_existing_outputs(plan.documents);
    plan.dictionary_path = dictionary_path;
  }
  return plan;
}

}  // namespace translation::batch_internal
