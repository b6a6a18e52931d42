// Place texts of occurrences and project-relative file paths.
#include <QRegularExpression>
#include <QString>
#include <map>
#include <string_view>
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

// Compiled on the first call and shared afterwards. The lookahead wants "/" or the end right after
// the digits, so "/cell:12a" gives no match at all rather than 12 or 1.
const QRegularExpression& cell_part() {
  static const QRegularExpression pattern(QStringLiteral("/cell:(\\d+)(?=/|$)"));
  return pattern;
}

const QRegularExpression& view_part() {
  static const QRegularExpression pattern(QStringLiteral("/view:(\\d+)(?=/|$)"));
  return pattern;
}

std::optional<QString> stamp_cell(const QString& locator) {
  // The name alternatives sit in a non-capturing group, so the digits stay capture 1.
  static const QRegularExpression pattern(QStringLiteral("/(?:stamp|specification_stamp):(\\d+)(?=/|$)"));
  auto match = pattern.match(locator);
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1);
}

// A cell after the first table wins over an earlier one: "/cell:1/table:2/cell:7" gives 7. With no
// cell after the table, or no table, the first cell anywhere is taken, so "/cell:1/table:2" gives
// 1.
std::optional<QString> table_cell(const QString& locator) {
  static const QRegularExpression table(QStringLiteral("/table:\\d+"));
  auto match = table.match(locator);
  if (match.hasMatch())
    if (auto cell = numbered_part(cell_part(), locator, match.capturedEnd())) return cell;
  return numbered_part(cell_part(), locator);
}

// A kind missing here is not an error: the place text then shows the kind itself with blanks for
// underscores.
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

// The same parts read from an ASCII locator without a pattern (a place text is
// made for every place a save logs). Each gives what its pattern above gives;
// a line break (which "$" may stand before) takes the patterns.
bool ascii_only(const std::string& text) {
  // The cast matters where plain char is signed: bytes from 0x80 up would be negative there and
  // pass as ASCII. An empty text counts as ASCII.
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the digits after a "/<name>:" that starts at `at`, or npos.
std::size_t digits_end(std::string_view locator, std::size_t at, std::string_view name) {
  // The order of the two tests matters: once "/" is found at `at`, at + 1 is at most the size, so
  // the second compare cannot throw for a position out of range.
  if (locator.compare(at, 1, "/") != 0 || locator.compare(at + 1, name.size(), name) != 0) return std::string::npos;
  std::size_t colon = at + 1 + name.size();
  // A longer name with the same beginning stops here: in "/cellar:1" the character after "cell" is
  // not a colon.
  if (colon >= locator.size() || locator[colon] != ':') return std::string::npos;
  std::size_t end = colon + 1;
  while (end < locator.size() && is_digit(locator[end])) ++end;
  // At least one digit is required, as with "\d+" in the patterns, so "/cell:" gives npos.
  return end == colon + 1 ? std::string::npos : end;
}

// The digits of the first "/<name>:" part (any of `names`) that ends at "/" or the end, after `from`.
std::optional<std::string> ascii_numbered(std::string_view locator, std::initializer_list<std::string_view> names,
                                          std::size_t from = 0) {
  // Slashes are tried from left to right, and a part that fails does not end the search:
  // "/cell:5x/cell:8" gives 8.
  for (std::size_t at = locator.find('/', from); at != std::string::npos; at = locator.find('/', at + 1))
    for (const auto name : names) {
      const std::size_t end = digits_end(locator, at, name);
      if (end != std::string::npos && (end == locator.size() || locator[end] == '/')) {
        // The 2 counts the slash and the colon. In "/cell:12" the part starts at 0, so the digits
        // run from 6 up to 8.
        const std::size_t start = at + name.size() + 2;
        return std::string(locator.substr(start, end - start));
      }
    }
  return std::nullopt;
}

std::optional<std::string> ascii_table_cell(std::string_view locator) {
  for (std::size_t at = locator.find('/'); at != std::string::npos; at = locator.find('/', at + 1)) {
    // What follows the table's digits is not checked, just as the table pattern has no lookahead.
    const std::size_t end = digits_end(locator, at, "table");
    if (end == std::string::npos) continue;
    // `end` may itself be the slash of the next part: in "/table:3/cell:5" it is 8, where
    // "/cell:5" begins.
    if (auto cell = ascii_numbered(locator, {"cell"}, end)) return cell;
    // Later tables need no try: the search from the first one already covered the rest of the
    // locator.
    break;
  }
  return ascii_numbered(locator, {"cell"});
}

std::optional<std::string> ascii_field(std::string_view locator) {
  const std::size_t at = locator.find("/field:");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + 7;
  // With no further slash, find gives npos and substr cuts the huge count at the end of the text.
  // In "/field:prefix/run:1" the name runs from 7 up to 13.
  return std::string(locator.substr(start, locator.find('/', start) - start));
}

bool one_of(const std::string& kind, std::initializer_list<const char*> kinds) {
  for (const char* k : kinds)
    if (kind == k) return true;
  return false;
}

}  // namespace

// The parts come in a fixed order: sheet, kind, cell, view, field. Kind "dimension" on sheet 2
// with locator "/view:3/field:prefix" gives "лист 2, размерная надпись, вид 3, префикс".
std::string dictionary_occurrence_location(const std::string& kind, std::int64_t sheet, const std::string& locator) {
  const bool ascii = ascii_only(locator);
  // Left empty for an ASCII locator to save the conversion, so `where` may be read only in
  // branches taken when `ascii` is false.
  QString where = ascii ? QString() : QString::fromStdString(locator);
  const auto text_of = [](const std::optional<QString>& part) -> std::optional<std::string> {
    if (!part) return std::nullopt;
    return part->toStdString();
  };
  // Written part by part into one text: a save makes one for every place it logs.
  std::string text;
  text.reserve(64);
  // The separator goes before a part only when something is already written, so leaving out the
  // sheet leaves no leading comma. The views are copied at once, so temporaries may be passed.
  const auto part = [&text](std::string_view first, std::string_view second = {}) {
    if (!text.empty()) text += ", ";
    text += first;
    text += second;
  };
  // A sheet of zero or less is left out of the text.
  if (sheet > 0) part("лист ", std::to_string(sheet));
  auto known = kind_texts().find(kind);
  if (known != kind_texts().end())
    part(known->second);
  else
    part(kind.empty() ? std::string("текстовый объект") : underscores_as_blanks(kind));
  std::optional<std::string> cell;
  if (one_of(kind, {"stamp", "stamp_cell", "specification_stamp"}))
    cell = ascii ? ascii_numbered(locator, {"stamp", "specification_stamp"}) : text_of(stamp_cell(where));
  else if (kind == "table_cell")
    cell = ascii ? ascii_table_cell(locator) : text_of(table_cell(where));
  if (cell) part("ячейка ", *cell);
  if (one_of(kind, {"dimension", "table_cell", "leader_text", "drawing_text", "annotation_text"}))
    if (auto view = ascii ? ascii_numbered(locator, {"view"}) : text_of(numbered_part(view_part(), where)))
      part("вид ", *view);
  if (one_of(kind, {"dimension", "leader_text", "annotation_text"})) {
    static const QRegularExpression field(QStringLiteral("/field:([^/]*)"));
    std::optional<std::string> name;
    if (ascii) {
      name = ascii_field(locator);
    } else if (auto match = field.match(where); match.hasMatch()) {
      name = match.captured(1).toStdString();
    }
    if (name) {
      auto label = field_labels().find(*name);
      // A field without a label is still shown, under its own name with blanks for underscores.
      if (label != field_labels().end())
        part(label->second);
      else
        part(underscores_as_blanks(*name));
    }
  }
  return text;
}

std::string project_relative_file_path(const std::string& file_path, const std::string& project_path) {
  auto file = os::path_from_text(file_path);
  // Used whenever no relative path can be shown. If the file name comes out empty, the whole given
  // text is returned instead.
  auto name_of = [&] {
    auto name = os::path_text(file.filename());
    return name.empty() ? file_path : name;
  };
  try {
    auto resolved_file = os::resolve_path(file);
    auto resolved_project = os::resolve_path(os::path_from_text(project_path));
    // This compares path parts as written and reads no disk, so both sides are resolved in the
    // same way first.
    auto relative = resolved_file.lexically_relative(resolved_project);
    // An empty result means no relative path exists, for example between different drives, and
    // must be tested before begin() is read. A leading ".." means the file lies outside the
    // project: for project "/work/a", "/work/b/x.txt" becomes "../b/x.txt" and shows as "x.txt".
    if (project_path.empty() || relative.empty() || *relative.begin() == "..") return name_of();
    return os::path_text(relative);
  } catch (const std::exception&) {
    return name_of();  // a path that cannot be resolved shows by its name
  }
}

}  // namespace app
