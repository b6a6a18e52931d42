// What the two probes share: the live items of an open drawing, their own
// gateways and temporary folders, and the hidden working copy.
#include <QDir>
#include <QUuid>
#include <map>
#include <system_error>
#include <tuple>

#include "analysis/text_rules/translation_items.hpp"
#include "corvane/errors.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/probes/internal.hpp"
#include "translation/probes/reference_pair_probe.hpp"
#include "translation/sessions/owned_path.hpp"
#include "translation/verification/verification.hpp"

namespace translation::probes {

namespace {

namespace fs = std::filesystem;
namespace text = corvane::text;

constexpr std::string_view kLogger = "translation.probes";
constexpr std::int64_t MAX_DIMENSIONS = 5000;

bool has_match(std::string_view pattern, std::string_view value) {
  return text::unicode_regex(pattern).match(text::to_qstring(value)).hasMatch();
}

using DimensionKey = std::tuple<std::int64_t, std::string, std::int64_t>;

std::int64_t int_of(const Plain& value) { return value.is_number_integer() ? value.get<std::int64_t>() : 0; }

// The editable text of each dimension by (view, kind, reference); a later one replaces an earlier.
std::map<DimensionKey, std::string> editable_texts(const Plain& dimensions) {
  std::map<DimensionKey, std::string> out;
  for (const auto& dimension : dimensions) {
    if (!dimension.is_object()) continue;
    const Plain& kind = member(dimension, "dimension_kind");
    const DimensionKey key{int_of(member(dimension, "view_number")), kind.is_string() ? kind.get<std::string>() : "",
                           int_of(member(dimension, "reference"))};
    const Plain& under = member(member(dimension, "dimension_text"), "text_under");
    out[key] = under.is_object() ? text_of(member(under, "value")) : "";
  }
  return out;
}

bool needs_editable_text(const Plain& item) {
  return item.is_object() && text_of(member(item, "kind")) == "dimension" &&
         text_of(member(item, "locator")).find("/field:") == std::string::npos;
}

// Step 4: dimension items without a field get the editable text KOMPAS reports.
Plain with_editable_texts(gateway::KompasGateway& gateway, const Plain& items, const std::string& label) {
  const Plain dimensions = gateway.call("inspect_drawing_dimensions",
                                        Plain{{"documentScope", "active_readonly"}, {"maxObjects", MAX_DIMENSIONS}});
  if (!dimensions.is_object() || !member(dimensions, "dimensions").is_array())
    throw corvane::RuntimeError("КОМПАС не вернул поля размеров " + label + ".");
  const auto texts = editable_texts(dimensions["dimensions"]);
  const QRegularExpression locator_pattern = text::unicode_regex(DIMENSION_LOCATOR);
  Plain out = Plain::array();
  for (const auto& item : items) {
    if (!needs_editable_text(item)) {
      out.push_back(item);
      continue;
    }
    Plain copy = item;
    const auto match = locator_pattern.match(text::to_qstring(text_of(item["locator"])));
    if (match.hasMatch()) {
      const auto found = texts.find(DimensionKey{match.captured(2).toLongLong(), text::from_qstring(match.captured(3)),
                                                 match.captured(4).toLongLong()});
      copy["editable_text"] = found == texts.end() ? "" : found->second;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

GatewayFactory default_gateway_factory() {
  return [](const gateway::SettingsMap& settings) { return std::make_unique<gateway::KompasGateway>(settings); };
}

const Plain& member(const Plain& map, const char* key) {
  static const Plain null_value;
  if (!map.is_object()) return null_value;
  const auto found = map.find(key);
  return found == map.end() ? null_value : *found;
}

std::string text_of(const Plain& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

bool has_cyrillic(std::string_view value) { return has_match(CYRILLIC, value); }
bool has_latin(std::string_view value) { return has_match(LATIN, value); }

Plain _extract_open_document_items(gateway::KompasGateway& gateway, const std::string& document_id,
                                   const std::string& label) {
  const Plain extraction = gateway.call("kompas_extract_text_items", Plain{{"document_id", document_id}});
  if (!extraction.is_object() || !member(extraction, "items").is_array())
    throw corvane::RuntimeError("КОМПАС не вернул текстовые объекты " + label + ".");
  const Plain stamp =
      gateway.call("inspect_drawing_stamp", Plain{{"documentScope", "owned"}, {"cellIds", Plain::array({2, 3, 5})}});
  const Plain merged = analysis::merge_explicit_drawing_stamp_cells(extraction, document_id, stamp);
  const Plain& errors = member(merged, "errors");
  if (errors.is_array() && !errors.empty()) {
    Plain records = Plain::array();
    for (const auto& error : errors)
      records.push_back(Plain{{"category", member(error, "category")},
                              {"code", member(error, "code")},
                              {"message", member(error, "message")}});
    throw corvane::RuntimeError("Извлечение " + label + " вернуло ошибки: " + verification::message_json(records));
  }
  const Plain& items = merged["items"];
  for (const auto& item : items)
    if (needs_editable_text(item)) return with_editable_texts(gateway, items, label);
  return items;
}

gateway::SettingsMap probe_settings(const fs::path& artifacts, const fs::path& write_root) {
  return {{"KOMPAS_API_ARTIFACTS_DIR", os::path_text(artifacts)},
          {"KOMPAS_API_WRITE_ROOTS", os::path_text(write_root)},
          {"KOMPAS_API_VISIBLE", "0"}};
}

void with_probe_gateway(const GatewayFactory& factory, const gateway::SettingsMap& settings,
                        const std::function<void(gateway::KompasGateway&)>& body) {
  std::unique_ptr<gateway::KompasGateway> own = factory(settings);
  if (!own) throw corvane::RuntimeError("Фабрика не создала шлюз КОМПАС.");
  own->open();
  struct Closer {
    gateway::KompasGateway& g;
    ~Closer() {
      corvane::best_effort(kLogger, "Закрытие шлюза КОМПАС", "исход пробы важнее ошибки закрытия",
                           [this] { g.close(); });
    }
  } closer{*own};
  body(*own);
}

ProbeTempFolder::ProbeTempFolder(std::string_view prefix) {
  const std::string digits = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
  path_ = os::path_from_text(QDir::tempPath().toStdString()) / os::path_from_text(std::string(prefix) + digits);
  std::error_code error;
  if (!fs::create_directory(path_, error))
    throw corvane::FileError("Не удалось создать временную папку: " + os::path_text(path_), path_, error);
}

ProbeTempFolder::~ProbeTempFolder() {
  corvane::best_effort(kLogger, "Удаление временной папки пробы", "исход пробы важнее уборки", [this] { remove(); });
}

void ProbeTempFolder::remove() {
  if (path_.empty()) return;
  fs::remove_all(path_);
  path_.clear();
}

WorkingCopy::WorkingCopy(const fs::path& source, const fs::path& output)
    : path_(owned_working_path(output, "drawing")), output_(output) {
  // copy_options::none creates the target exclusively: an existing file is never overwritten.
  fs::copy_file(source, path_, fs::copy_options::none);
  try {
    fs::last_write_time(path_, fs::last_write_time(source));
  } catch (...) {
    corvane::best_effort(kLogger, "Удаление рабочей копии пробы", "ошибка копирования важнее",
                         [this] { fs::remove(path_); });
    throw;
  }
}

WorkingCopy::~WorkingCopy() {
  // The backup KOMPAS made when saving the copy goes in every case; the copy only when it was not published.
  std::vector<fs::path> files{fs::path(path_.native() + ".bak")};
  if (!published_) files.push_back(path_);
  for (const fs::path& file : files)
    corvane::best_effort(kLogger, "Удаление рабочей копии пробы", "уборка не заменяет исход пробы", [&] {
      if (const auto left = unlink_owned(file, true))
        corvane::log_debug(kLogger, "Рабочая копия пробы не удалена: " + *left);
    });
}

void WorkingCopy::publish() {
  try {
    os::rename_no_replace(path_, output_);
  } catch (const fs::filesystem_error& error) {
    if (error.code() == std::errc::file_exists)
      throw corvane::FileError("Выходной файл уже существует: " + os::path_text(output_), output_, error.code());
    throw;
  }
  published_ = true;
}

Plain close_arguments(const std::string& document_id, bool discard_changes) {
  return Plain{{"document_id", document_id}, {"save", false}, {"discard_changes", discard_changes}};
}

std::string open_for_edit(gateway::KompasGateway& gateway, const fs::path& path, const std::string& refusal) {
  const Plain opened =
      gateway.call("document_open", Plain{{"path", os::path_text(path)}, {"mode", "edit"}, {"visible", false}});
  if (!opened.is_object() || !member(opened, "document_id").is_string() ||
      member(opened, "document_id").get<std::string>().empty())
    throw corvane::RuntimeError(refusal);
  return opened["document_id"].get<std::string>();
}

}  // namespace translation::probes
