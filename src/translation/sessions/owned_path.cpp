// The owned working path: its form, a fresh name, and deleting one.
#include "translation/sessions/owned_path.hpp"

#include <QUuid>
#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace translation {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t DIGIT_COUNT = 32;

// Every type other than "specification" gets the drawing's extension.
std::string working_extension(const std::string& document_type) {
  return document_type == "specification" ? ".working.spw" : ".working.cdw";
}

bool same_path(const fs::path& left, const fs::path& right) {
  return os::path_compare_key(os::resolve_path(left)) == os::path_compare_key(os::resolve_path(right));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "." + stem + "." + 32 hexadecimal digits + the working extension, case folded on both sides.
bool has_owned_name(const fs::path& path, const fs::path& output_path, const std::string& document_type) {
  // Folding comes before measuring because it can change a text's length in bytes. It also lets
  // the digit test below accept lower-case letters only.
  const std::string name = corvane::text::fold_case(os::path_text(path.filename()));
  const std::string prefix = corvane::text::fold_case("." + os::path_text(output_path.stem()) + ".");
  const std::string suffix = working_extension(document_type);
  // For the output "Plan.cdw" the prefix is ".plan." with 6 bytes and the suffix ".working.cdw"
  // with 12, so only a name of 6 + 32 + 12 = 50 bytes goes on. This also keeps the later offsets
  // inside the name.
  if (name.size() != prefix.size() + DIGIT_COUNT + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(prefix.size() + DIGIT_COUNT, suffix.size(), suffix) != 0) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + DIGIT_COUNT; ++i)
    if (!is_hex_digit(name[i])) return false;
  return true;
}

}  // namespace

fs::path owned_working_path(const fs::path& output_path, const std::string& document_type) {
  // The Id128 form has no braces or hyphens, which leaves exactly the 32 digits that
  // `has_owned_name` expects.
  const std::string digits = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
  const fs::path output = os::resolve_path(output_path);
  return output.parent_path() /
         os::path_from_text("." + os::path_text(output.stem()) + "." + digits + working_extension(document_type));
}

bool is_owned_working_path(const fs::path& path, const fs::path& registered_working_path, const fs::path& output_path,
                           const std::string& document_type, const std::optional<fs::path>& auxiliary_working_path) {
  if (auxiliary_working_path && !auxiliary_working_path->empty()) return false;
  if (path.empty() || registered_working_path.empty() || output_path.empty()) return false;
  if (!same_path(path, registered_working_path)) return false;
  if (!same_path(os::resolve_path(path).parent_path(), os::resolve_path(output_path).parent_path())) return false;
  return has_owned_name(path, output_path, document_type);
}

// Absence is tested before ownership, so a path that is not owned gives a message only when
// something is there. Callers pass false to have such a file reported and left in place.
std::optional<std::string> unlink_owned(const fs::path& path, bool owned) {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  // The status is that of the path itself: a symbolic link is reported as no file, and its target
  // is not touched.
  const auto status = fs::symlink_status(path, error);
  if (!fs::exists(status)) return std::nullopt;
  const std::string text = os::path_text(path);
  if (!owned) return "небезопасный служебный путь не удалён: " + text;
  if (!fs::is_regular_file(status)) return "служебный путь не является файлом: " + text;
  // False without an error means the file vanished after the status was read; the goal is reached,
  // so it is no failure.
  if (!fs::remove(path, error) && error)
    return "не удалось удалить служебный файл " + text + ": " + corvane::file_error_reason(error);
  return std::nullopt;
}

std::optional<std::string> given_working_path_refusal(const fs::path& working, const fs::path& output_path,
                                                      const std::string& document_type) {
  // No registered path exists to compare with here, so the path stands for both and only its
  // folder and name decide.
  if (is_owned_working_path(working, working, output_path, document_type)) return std::nullopt;
  return std::string(document_type == "specification" ? "Рабочий путь SPW" : "Рабочий путь CDW") +
         " не является служебным путём выхода: " + os::path_text(working);
}

fs::path backup_sibling(const fs::path& path) {
  fs::path backup = path;
  backup += ".bak";
  return backup;
}

// Must be built before the writer saves anything, or the writer's own backup would count as one
// that was there before.
WriterBackups::WriterBackups(std::initializer_list<fs::path> files) {
  for (const auto& file : files) {
    std::error_code error;
    const fs::path backup = backup_sibling(file);
    // Only a definite "not found" makes a backup the writer's; when the status cannot be read, the
    // backup stays out of the set and is kept.
    if (fs::symlink_status(backup, error).type() == fs::file_type::not_found) absent_at_start_.insert(backup);
  }
}

// The lookup goes by the path as it was given to the constructor, so a file not listed there is
// answered with false.
bool WriterBackups::writers_own(const fs::path& file) const { return absent_at_start_.count(backup_sibling(file)) > 0; }

}  // namespace translation
