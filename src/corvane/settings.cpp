/*
 * Turns named text variables into one finished settings record. Each raw value comes through a
 * reader callback, so the process environment and a test source follow the same path. Small
 * parsers trim, check and convert the values, and a refused value raises ArgumentError before a
 * record exists. Paths share one conversion, and the defaults for artifacts and the SDK are
 * derived from the folder above the executable's own. The artifacts folder has to be settled
 * before the write roots, which fall back to it.
 */
#include "corvane/settings.hpp"

#include <QString>
#include <cstdlib>
#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/safety/paths.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/os/process.hpp"

namespace corvane {

namespace {

using safety::resolved_path;

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// Only an unset variable gives the fallback. One that is set but blank matches neither list and is
// refused. Case and outer spaces do not matter, so " Yes " reads as true.
bool parse_flag(const std::string& variable, const std::optional<std::string>& raw, bool fallback) {
  if (!raw) return fallback;
  const std::string value = QString::fromStdString(*raw).trimmed().toLower().toStdString();
  if (value == "да" || value == "1" || value == "on" || value == "yes" || value == "true") return true;
  if (value == "нет" || value == "0" || value == "no" || value == "off" || value == "false") return false;
  throw ArgumentError(variable + ": ожидалось 1/0 или true/false, получено " + quoted(*raw));
}

int parse_poll_ms(const std::optional<std::string>& raw) {
  const std::string text = trimmed(raw.value_or("25"));
  const std::string message = "CORVANE_COM_POLL_MS должен быть в диапазоне 5..1000";
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    throw ArgumentError(message);
  }
  // stoll stops at the first character that is not a digit, so "25ms" gives 25 with used = 2
  // against a size of 4 and is refused. The range check also makes the narrowing to int below
  // lossless.
  if (used != text.size() || value < 5 || value > 1000) throw ArgumentError(message);
  return static_cast<int>(value);
}

std::filesystem::path user_path(const std::string& text) {
  return resolved_path(os::expand_user(os::path_from_text(text)));
}

// A blank value means the artifacts folder alone. Empty entries between separators are skipped,
// but a value made only of separators is an error and does not fall back.
std::vector<std::filesystem::path> parse_write_roots(const std::optional<std::string>& raw,
                                                     const std::filesystem::path& artifacts) {
  const std::string value = trimmed(raw.value_or(""));
  if (value.empty()) return {artifacts};
  std::vector<std::filesystem::path> roots;
  const char separator = os::path_list_separator();
  std::size_t start = 0;
  // The bound includes value.size() because a trailing separator leaves start exactly there.
  // substr then yields an empty item, which is skipped, and the next start ends the loop.
  while (start <= value.size()) {
    std::size_t end = value.find(separator, start);
    if (end == std::string::npos) end = value.size();
    const std::string item = trimmed(value.substr(start, end - start));
    if (!item.empty()) roots.push_back(user_path(item));
    start = end + 1;
  }
  if (roots.empty()) throw ArgumentError("CORVANE_WRITE_ROOTS не содержит каталогов.");
  return roots;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload makes an inaccessible path read as false instead of throwing, so the
  // search for defaults can go on.
  return std::filesystem::is_regular_file(path, error);
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// An explicit value wins and is not checked here for SDK content. Without one, the knowledge
// folder needs both of its files to be chosen, then the docs folder is tried, and finding neither
// is a valid outcome.
std::optional<std::filesystem::path> parse_sdk_root(const std::optional<std::string>& raw) {
  if (raw && !raw->empty()) return user_path(*raw);
  const auto base = package_base_dir();
  const auto knowledge = base / "knowledge" / "kompas_sdk_v22";
  if (is_file(knowledge / "dataset.jsonl") && is_file(knowledge / "chunks.jsonl")) return knowledge;
  const auto docs = base / "docs" / "Kompas3D_SDK";
  if (is_folder(docs)) return docs;
  return std::nullopt;
}

}  // namespace

// Goes up two levels from the executable: /opt/app/bin/tool gives /opt/app/bin and then /opt/app.
// When the current folder stands in, its parent is used.
std::filesystem::path package_base_dir() {
  std::filesystem::path folder;
  if (const auto exe = os::executable_path()) {
    folder = exe->parent_path();
  } else {
    std::error_code error;
    folder = std::filesystem::current_path(error);
  }
  return resolved_path(folder.parent_path());
}

std::filesystem::path default_artifacts_dir() { return resolved_path(package_base_dir() / "artifacts"); }

std::vector<std::filesystem::path> Settings::effective_write_roots() const {
  // Matters for records built directly, because from_environment always stores at least one root.
  if (allowed_write_roots.empty()) return {artifacts_dir};
  return allowed_write_roots;
}

std::filesystem::path Settings::audit_log_path() const { return artifacts_dir / "logs" / "operations.jsonl"; }

Settings Settings::from_env() {
  return from_environment([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // Unset and empty stay distinct: an empty variable is passed on as "", which parse_flag
    // refuses instead of using its default.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Settings Settings::from_environment(const EnvironmentReader& read) {
  const int poll_ms = parse_poll_ms(read("CORVANE_COM_POLL_MS"));
  const auto artifacts_raw = read("CORVANE_ARTIFACTS_DIR");
  const std::filesystem::path artifacts = artifacts_raw ? user_path(*artifacts_raw) : default_artifacts_dir();
  const bool allow_launch = parse_flag("CORVANE_ALLOW_LAUNCH", read("CORVANE_ALLOW_LAUNCH"), true);
  const bool visible = parse_flag("CORVANE_VISIBLE", read("CORVANE_VISIBLE"), true);
  const std::string log_level =
      QString::fromStdString(read("CORVANE_LOG_LEVEL").value_or("INFO")).toUpper().toStdString();
  auto roots = parse_write_roots(read("CORVANE_WRITE_ROOTS"), artifacts);
  auto sdk_root = parse_sdk_root(read("CORVANE_SDK_ROOT"));
  const std::string lock_name = read("CORVANE_CONTROLLER_LOCK").value_or(std::string(DEFAULT_CONTROLLER_LOCK_NAME));
  // The fields are const, so every value is computed first and the record is built in one step.
  return Settings{
      .allow_launch = allow_launch,
      .visible_on_connect = visible,
      .log_level = log_level,
      .com_poll_ms = poll_ms,
      .artifacts_dir = artifacts,
      .allowed_write_roots = std::move(roots),
      .sdk_root = std::move(sdk_root),
      .controller_lock_name = lock_name,
  };
}

}  // namespace corvane
