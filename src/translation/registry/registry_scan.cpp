// The registry scan: the gateway reads of each drawing, then the direct COM
// inspection of each closed file, then the recount from the final texts.
#include "translation/registry/registry_scan.hpp"

#include <QDir>
#include <QTemporaryDir>

#include "analysis/text_rules/translation_items.hpp"
#include "corvane/cost_phase.hpp"
#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/drawing_content_values.hpp"
#include "corvane/swallow.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/registry/direct_registry_read.hpp"
#include "translation/registry/internal.hpp"

namespace translation::registry {

namespace {

constexpr std::string_view kLogger = "translation.registry";

using corvane::object_with_room;
using corvane::services::drawing::put;

std::filesystem::path resolved(const std::filesystem::path& path) {
  try {
    return os::resolve_path(path);
  } catch (const std::exception&) {
    return std::filesystem::absolute(path);
  }
}

struct GatewayReads {
  Plain extraction, texts, tables, stamp;
  std::string document_id;
};

// Steps 2 to 7: open, the four reads, and the close, also after a failed read.
GatewayReads read_document(gateway::KompasGateway& gateway, const std::string& path_text, bool keep_connected) {
  GatewayReads reads;
  auto opened = gateway.call("document_open", Plain{{"path", path_text}, {"mode", "read"}, {"visible", false}});
  reads.document_id = text_of(member(opened, "document_id"));
  const Plain close_arguments{{"document_id", reads.document_id},
                              {"save", false},
                              {"discard_changes", false},
                              {"keepConnected", keep_connected}};
  // A close that failed is tried once more, so that no document of the scan
  // stays open in KOMPAS; the scan still fails with the first failure.
  auto close = [&] {
    const corvane::cost_phase::Scope cost(corvane::cost_phase::CLOSE);
    try {
      gateway.call("document_close", close_arguments);
    } catch (...) {
      corvane::best_effort(kLogger, "Повторное закрытие CDW реестра", "первая ошибка важнее",
                           [&] { gateway.call("document_close", close_arguments); });
      throw;
    }
  };
  try {
    reads.extraction = gateway.call("kompas_extract_text_items", Plain{{"document_id", reads.document_id}});
    reads.texts = gateway.call("inspect_drawing_texts", Plain{{"documentScope", "owned"}, {"maxObjects", 5000}});
    reads.tables = gateway.call("inspect_drawing_tables",
                                Plain{{"documentScope", "owned"}, {"maxTables", 100}, {"maxCells", 5000}});
    reads.stamp = gateway.call("inspect_drawing_stamp", Plain{{"documentScope", "owned"}, {"cellIds", STAMP_CELL_IDS}});
  } catch (...) {
    corvane::best_effort(kLogger, "Закрытие CDW реестра", "ошибка чтения важнее ошибки закрытия", close);
    throw;
  }
  close();
  return reads;
}

Plain kind_counts(const Plain& rows, bool russian_only) {
  Plain counts = Plain::object();
  for (const auto& row : rows) {
    if (russian_only && !required(row, "has_russian").get<bool>()) continue;
    const std::string kind = text_of(required(row, "kind"));
    counts[kind] = int_or(member(counts, kind.c_str())) + 1;
  }
  return counts;
}

Plain texts_of(const Plain& value) {
  Plain out = Plain::array();
  if (value.is_array())
    for (const auto& element : value) out.push_back(text_of(element));
  return out;
}

bool as_boolean(const Plain& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return !value.is_null() && !value.empty();
}

}  // namespace

Plain _scan_file(gateway::KompasGateway& gateway, const std::filesystem::path& path, const Dictionary& dictionary,
                 bool keep_connected) {
  return _scan_file(gateway, path, PreparedDictionary(dictionary), keep_connected);
}

namespace {

// A file report of the gateway reads with the rows' texts as their fields were counted.
struct ScannedFile {
  Plain report;
  std::vector<std::string> texts;
};

// `file` is resolved already. `totals`: the report's Russian counts and assessments are counted now; the scan
// leaves them to the recount after the direct inspection, which counts them again in any case. A proof has none.
ScannedFile scan_resolved_file(gateway::KompasGateway& gateway, const std::filesystem::path& file,
                               const PreparedDictionary& prepared, bool keep_connected, bool totals,
                               DictionaryFieldsCache* fields = nullptr, ScanKeeps keeps = ScanKeeps::registry) {
  const std::string file_text = os::path_text(file);
  const std::string hash_before = _sha256(file);
  GatewayReads reads = read_document(gateway, file_text, keep_connected);

  if (!reads.extraction.is_object() || !member(reads.extraction, "items").is_array())
    throw corvane::RuntimeError("КОМПАС не вернул единый список объектов: " + os::path_text(file.filename()));
  // The merge only adds stamp cells to the items: the extraction's other keys are read from it. The items are
  // consumed by the rows, which take their segments and links over instead of copying them.
  Plain merged =
      analysis::merge_explicit_drawing_stamp_cells(std::move(reads.extraction), reads.document_id, reads.stamp);
  // A proof keeps neither the text nor the table inspection: its rows take their records over.
  const bool registry = keeps == ScanKeeps::registry;
  RawIndexes raw = _raw_indexes(reads.texts, reads.tables, reads.stamp, !registry);
  Plain rows = Plain::array();
  {
    Plain items = analysis::translation_items_for_payload(std::move(merged.at("items")));
    if (raw.takes) _count_raw_uses(items, raw);
    rows.get_ref<Plain::array_t&>().reserve(items.size());
    for (auto& item : items)
      if (item.is_object()) rows.push_back(_registry_row(std::move(item), raw, prepared, fields, keeps));
  }
  std::vector<std::string> texts = registry ? _row_texts(rows) : std::vector<std::string>();

  const Plain categories = texts_of(member(merged, "unsupported_categories"));
  Plain& errors = merged["errors"];
  const std::string hash_after = _sha256(file);

  Plain report = object_with_room(registry ? 19 : 14);  // the direct inspection adds two keys
  put(report, "file", file_text);
  put(report, "source_hash_before", hash_before);
  put(report, "source_hash_after", hash_after);
  put(report, "source_unchanged", hash_before == hash_after);
  put(report, "open_mode", "read");
  put(report, "item_count", rows.size());
  if (registry) {
    put(report, "russian_item_count", 0);
    put(report, "analyzer_russian_item_count", 0);
    put(report, "kind_counts", kind_counts(rows, false));
    put(report, "russian_kind_counts", Plain::object());
  }
  put(report, "coverage_complete", as_boolean(member(merged, "coverage_complete")));
  put(report, "unsupported_categories", categories);
  put(report, "extraction_errors", errors.is_null() ? Plain::array() : std::move(errors));
  put(report, "read_only_verification", std::move(merged["read_only_verification"]));
  if (registry) put(report, "category_assessment", Plain::array());
  put(report, "registry", std::move(rows));
  // Put, not an initializer list: a list of pairs copies the inspections it names.
  Plain raw_inspections = object_with_room(registry ? 3 : 1);
  if (registry) {
    put(raw_inspections, "texts", std::move(reads.texts));
    put(raw_inspections, "tables", std::move(reads.tables));
  }
  put(raw_inspections, "stamp", std::move(reads.stamp));
  put(report, "raw_inspections", std::move(raw_inspections));
  // The rows were counted as they were built: only the totals are new.
  if (totals && registry) _recount_report(report, prepared, texts, fields);
  return {std::move(report), std::move(texts)};
}

}  // namespace

Plain _scan_file(gateway::KompasGateway& gateway, const std::filesystem::path& path, const PreparedDictionary& prepared,
                 bool keep_connected) {
  return scan_resolved_file(gateway, resolved(path), prepared, keep_connected, true).report;
}

namespace {

// `texts`: the rows' texts when their fields were counted with this dictionary, so only rows that the direct
// read gave another text are counted again (none given: every row is counted). A proof counts nothing.
void add_direct_inspection(Plain& report, const PreparedDictionary& dictionary, ::com::ComRuntime& runtime,
                           const std::vector<std::string>& texts, DictionaryFieldsCache* fields = nullptr,
                           ScanKeeps keeps = ScanKeeps::registry) {
  const std::filesystem::path file = os::path_from_text(report["file"].get<std::string>());
  const corvane::cost_phase::Scope cost(corvane::cost_phase::DIRECT_READ);
  try {
    report["direct_com_inspection"] = _direct_com_details(file, report["registry"], runtime);
  } catch (...) {  // any failure of the inspection is the report's, not the scan's
    report["direct_com_inspection"] = Plain{{"available", false}, {"error", failure_text(std::current_exception())}};
  }
  report["source_hash_after_direct_com"] = _sha256(file);
  report["source_unchanged"] = report["source_hash_before"] == report["source_hash_after_direct_com"];
  if (keeps == ScanKeeps::registry) _recount_report(report, dictionary, texts, fields);
}

}  // namespace

void _add_direct_inspection(Plain& report, const PreparedDictionary& dictionary, ::com::ComRuntime& runtime) {
  add_direct_inspection(report, dictionary, runtime, {});
}

Plain scan(const std::vector<std::filesystem::path>& files, const std::filesystem::path& dictionary_path,
           gateway::KompasGateway* gateway, ::com::ComRuntime& runtime) {
  return scan(files, *_dictionary_snapshot(dictionary_path), gateway, runtime);
}

Plain scan(const std::vector<std::filesystem::path>& files, const DictionarySnapshot& dictionary,
           gateway::KompasGateway* gateway, ::com::ComRuntime& runtime, ScanKeeps keeps) {
  const PreparedDictionary& prepared = dictionary.prepared;
  DictionaryFieldsCache* fields = dictionary.fields.get();
  std::vector<std::filesystem::path> paths;  // resolved once: the scan of each file takes them as they are
  paths.reserve(files.size());
  for (const auto& file : files) paths.push_back(resolved(file));

  std::vector<ScannedFile> scanned;
  scanned.reserve(paths.size());
  if (gateway) {
    for (const auto& path : paths)
      scanned.push_back(scan_resolved_file(*gateway, path, prepared, true, false, fields, keeps));
  } else {
    QTemporaryDir folder(QDir::tempPath() + "/" + QString::fromUtf8(TEMP_PREFIX.data(), TEMP_PREFIX.size()) + "XXXXXX");
    if (!folder.isValid()) throw corvane::FileError("Не удалось создать временную папку реестра.");
    const std::string folder_text = folder.path().toStdString();
    gateway::with_gateway(gateway::SettingsMap{{"KOMPAS_API_ARTIFACTS_DIR", folder_text},
                                               {"KOMPAS_API_WRITE_ROOTS", folder_text},
                                               {"KOMPAS_API_VISIBLE", "0"}},
                          [&](gateway::KompasGateway& own) {
                            for (const auto& path : paths)
                              scanned.push_back(scan_resolved_file(own, path, prepared, true, false, fields, keeps));
                            return 0;
                          });
  }

  // The direct reads refuse a file that KOMPAS has open, so they follow every gateway read.
  Plain reports = Plain::array();
  reports.get_ref<Plain::array_t&>().reserve(scanned.size());
  for (auto& [report, texts] : scanned) {
    add_direct_inspection(report, prepared, runtime, texts, fields, keeps);
    reports.push_back(std::move(report));
  }

  Plain out = Plain::object();
  out["format"] = REGISTRY_FORMAT;
  out["version"] = 1;
  out["dictionary"] = os::path_text(dictionary.path);
  out["dictionary_entry_count"] = dictionary.pairs.size();
  out["write_performed"] = false;
  out["files"] = std::move(reports);
  return out;
}

}  // namespace translation::registry
