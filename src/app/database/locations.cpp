// Place texts of occurrences and project-relative file paths.
#include <QRegularExpression>
#include <QString>
#include <map>
#include <system_error>

#include "app/database/app_database.hpp"
#include "platform/os/path_rules.hpp"

namespace app {
namespace {

// The digits of the first "/<name>:" part that ends at "/" or the end, after `from`.
std::optional<QString> numbered_part(const QRegularExpression& pattern, const QString& locator, qsizetype from = 0) {
  auto match = pattern.match(locator, from);
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1);
}

const QRegularExpression& cell_part() {
  static const QRegularExpression pattern(QStringLiteral("/cell:(\\d+)(?=/|$)"));
  return pattern;
}

const QRegularExpression& view_part() {
  static const QRegularExpression pattern(QStringLiteral("/view:(\\d+)(?=/|$)"));
  return pattern;
}

std::optional<QString> stamp_cell(const QString& locator) {
  static const QRegularExpression pattern(QStringLiteral("/(?:stamp|specification_stamp):(\\d+)(?=/|$)"));
  auto match = pattern.match(locator);
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1);
}

std::optional<QString> table_cell(const QString& locator) {
  static const QRegularExpression table(QStringLiteral("/table:\\d+"));
  auto match = table.match(locator);
  if (match.hasMatch())
    if (auto cell = numbered_part(cell_part(), locator, match.capturedEnd())) return cell;
  return numbered_part(cell_part(), locator);
}

const std::map<std::string, std::string>& kind_texts() {
  static const std::map<std::string, std::string> texts = {
      {"stamp", "штамп"},
      {"stamp_cell", "штамп"},
      {"specification_stamp", "штамп спецификации"},
      {"table_cell", "таблица"},
      {"technical_demand", "технические требования"},
      {"leader_text", "выноска"},
      {"dimension", "размерная надпись"},
      {"annotation_text", "аннотация"},
      {"drawing_text", "текст на поле чертежа"},
      {"specification_row", "строка спецификации"},
      {"specification_structural", "комментарий спецификации"},
      {"fragment_text", "текст спецификации"},
  };
  return texts;
}

const std::map<std::string, std::string>& field_labels() {
  static const std::map<std::string, std::string> labels = {
      {"text_on_shelf", "текст над полкой"},
      {"text_under_shelf", "текст под полкой"},
      {"text_before_shelf", "текст перед полкой"},
      {"text_after_shelf", "текст после полки"},
      {"text_under", "текст под размером"},
      {"text_above", "текст над размером"},
      {"prefix", "префикс"},
      {"suffix", "суффикс"},
  };
  return labels;
}

std::string underscores_as_blanks(std::string text) {
  for (auto& c : text)
    if (c == '_') c = ' ';
  return text;
}

bool one_of(const std::string& kind, std::initializer_list<const char*> kinds) {
  for (const char* k : kinds)
    if (kind == k) return true;
  return false;
}

}  // namespace

std::string dictionary_occurrence_location(const std::string& kind, std::int64_t sheet, const std::string& locator) {
  QString where = QString::fromStdString(locator);
  std::vector<std::string> parts;
  if (sheet > 0) parts.push_back("лист " + std::to_string(sheet));
  auto known = kind_texts().find(kind);
  parts.push_back(known != kind_texts().end() ? known->second
                  : kind.empty()              ? std::string("текстовый объект")
                                              : underscores_as_blanks(kind));
  std::optional<QString> cell;
  if (one_of(kind, {"stamp", "stamp_cell", "specification_stamp"}))
    cell = stamp_cell(where);
  else if (kind == "table_cell")
    cell = table_cell(where);
  if (cell) parts.push_back("ячейка " + cell->toStdString());
  if (one_of(kind, {"dimension", "table_cell", "leader_text", "drawing_text", "annotation_text"}))
    if (auto view = numbered_part(view_part(), where)) parts.push_back("вид " + view->toStdString());
  if (one_of(kind, {"dimension", "leader_text", "annotation_text"})) {
    static const QRegularExpression field(QStringLiteral("/field:([^/]*)"));
    auto match = field.match(where);
    if (match.hasMatch()) {
      auto name = match.captured(1).toStdString();
      auto label = field_labels().find(name);
      parts.push_back(label != field_labels().end() ? label->second : underscores_as_blanks(name));
    }
  }
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

std::string project_relative_file_path(const std::string& file_path, const std::string& project_path) {
  auto file = os::path_from_text(file_path);
  auto name_of = [&] {
    auto name = os::path_text(file.filename());
    return name.empty() ? file_path : name;
  };
  try {
    auto resolved_file = os::resolve_path(file);
    auto resolved_project = os::resolve_path(os::path_from_text(project_path));
    auto relative = resolved_file.lexically_relative(resolved_project);
    if (project_path.empty() || relative.empty() || *relative.begin() == "..") return name_of();
    return os::path_text(relative);
  } catch (const std::exception&) {
    return name_of();  // a path that cannot be resolved shows by its name
  }
}

}  // namespace app
