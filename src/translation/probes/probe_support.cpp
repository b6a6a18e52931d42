// What the two probes share: their own gateways and temporary folders, and
// the hidden working copy.
#include <QDir>
#include <QUuid>
#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/json_members.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/probes/internal.hpp"
#include "translation/probes/reference_pair_probe.hpp"
#include "translation/sessions/owned_path.hpp"

namespace translation::probes {

namespace {

namespace fs = std::filesystem;
namespace text = corvane::text;

constexpr std::string_view kLogger = "translation.probes";

// A hit anywhere in the value is enough; the pattern need not cover all of it.
bool has_match(std::string_view pattern, std::string_view value) {
  return text::unicode_regex(pattern).match(text::to_qstring(value)).hasMatch();
}

}  // namespace

GatewayFactory default_gateway_factory() {
  return [](const gateway::SettingsMap& settings) { return std::make_unique<gateway::KompasGateway>(settings); };
}

const Plain& member(const Plain& map, const char* key) { return corvane::member_or_null(map, key); }

std::string text_of(const Plain& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

bool has_cyrillic(std::string_view value) { return has_match(CYRILLIC, value); }
bool has_latin(std::string_view value) { return has_match(LATIN, value); }

gateway::SettingsMap probe_settings(const fs::path& artifacts, const fs::path& write_root) {
  return {{"KOMPAS_API_ARTIFACTS_DIR", os::path_text(artifacts)},
          {"KOMPAS_API_WRITE_ROOTS", os::path_text(write_root)},
          {"KOMPAS_API_VISIBLE", "0"}};
}

void with_probe_gateway(const GatewayFactory& factory, const gateway::SettingsMap& settings,
                        const std::function<void(gateway::KompasGateway&)>& body) {
  std::unique_ptr<gateway::KompasGateway> own = factory(settings);
  if (!own) throw corvane::RuntimeError("Фабрика не создала шлюз КОМПАС.");
  // The gateway is opened before the closer exists, so a failed open raises its error without a
  // call to close.
  own->open();
  // Declared after the gateway pointer and so destroyed before it: close still finds a living
  // object. It runs on a normal return and on an exception alike, and a throw from a destructor
  // would end the program, hence the guarded call.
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
  // A fresh UUID as 32 hex digits keeps folders of probes running at the same time apart.
  const std::string digits = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
  path_ = os::path_from_text(QDir::tempPath().toStdString()) / os::path_from_text(std::string(prefix) + digits);
  std::error_code error;
  // An existing folder makes the call return false without an error code, and that is refused too.
  // As the constructor then throws, the destructor does not run and the foreign folder stays
  // untouched.
  if (!fs::create_directory(path_, error))
    throw corvane::FileError("Не удалось создать временную папку: " + os::path_text(path_), path_, error);
}

ProbeTempFolder::~ProbeTempFolder() {
  corvane::best_effort(kLogger, "Удаление временной папки пробы", "исход пробы важнее уборки", [this] { remove(); });
}

void ProbeTempFolder::remove() {
  // The path is cleared only after a successful removal. A second call, or the destructor after an
  // explicit removal, then does nothing, while after a failure the destructor tries once more.
  if (path_.empty()) return;
  fs::remove_all(path_);
  path_.clear();
}

WorkingCopy::WorkingCopy(const fs::path& source, const fs::path& output)
    : path_(owned_working_path(output, "drawing")), output_(output) {
  // copy_options::none creates the target exclusively: an existing file is never overwritten.
  fs::copy_file(source, path_, fs::copy_options::none);
  // If the file times cannot be set, the object is never complete and its destructor will not run,
  // so the finished copy has to be deleted here. A failure of the copying itself happens before
  // this block and deletes nothing, as the file found there may belong to someone else.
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
  // After a publish the working name is free, since the rename moved the file away, and only the
  // backup named after it can remain.
  if (!published_) files.push_back(path_);
  // Each file is guarded separately, so a backup that cannot be deleted does not keep the copy
  // from being removed.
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
    // Only the case of an existing output gets a message of its own; other rename errors pass
    // through unchanged.
    if (error.code() == std::errc::file_exists)
      throw corvane::FileError("Выходной файл уже существует: " + os::path_text(output_), output_, error.code());
    throw;
  }
  // Set only once the rename has succeeded, so after a failed publish the destructor still deletes
  // the copy.
  published_ = true;
}

// Saving is a separate call made before closing, so closing itself never saves, whatever the
// caller asks about discarding.
Plain close_arguments(const std::string& document_id, bool discard_changes) {
  return Plain{{"document_id", document_id}, {"save", false}, {"discard_changes", discard_changes}};
}

std::string open_for_edit(gateway::KompasGateway& gateway, const fs::path& path, const std::string& refusal) {
  const Plain opened =
      gateway.call("document_open", Plain{{"path", os::path_text(path)}, {"mode", "edit"}, {"visible", false}});
  // The order matters: reading the id as a string would throw a JSON error for another type, so
  // its type is tested first. A missing, non-string or empty id all end in the caller's refusal.
  if (!opened.is_object() || !member(opened, "document_id").is_string() ||
      member(opened, "document_id").get<std::string>().empty())
    throw corvane::RuntimeError(refusal);
  return opened.at("document_id").get<std::string>();
}

}  // namespace translation::probes
