// The dictionary rules: the dictionary key, templates, the translation of one text, output paths.
#include "translation/translation_core.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "corvane/errors.hpp"
#include "corvane/text.hpp"

namespace translation {
namespace {

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const QRegularExpression& template_field() {
  static const QRegularExpression pattern(QStringLiteral("\\{([^\\W\\d_]\\w*)\\}"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

// The field names of a text in order, repeats included.
std::vector<QString> template_fields(const QString& text, const char* column) {
  std::vector<QString> names;
  auto matches = template_field().globalMatch(text);
  while (matches.hasNext()) names.push_back(matches.next().captured(1));
  QString rest = text;
  rest.remove(template_field());
  if (rest.contains('{') || rest.contains('}'))
    throw corvane::ArgumentError(std::string("Некорректные фигурные скобки в поле «") + column +
                                 "»: используйте именованный шаблон вида {n}.");
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (names[j] != names[i] && names[j].toCaseFolded() == names[i].toCaseFolded())
        throw corvane::ArgumentError("Имена полей шаблона не должны различаться только регистром: {" +
                                     names[j].toStdString() + "} и {" + names[i].toStdString() + "}.");
  return names;
}

std::string braced_list(const std::set<QString>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + ("{" + name.toStdString() + "}");
  return out;
}

// The whole-text pattern of a source key, or nothing without fields.
std::optional<QRegularExpression> template_pattern(const QString& key) {
  QString pattern = QStringLiteral("^");
  std::set<QString> seen;
  qsizetype last = 0;
  bool any = false;
  auto matches = template_field().globalMatch(key);
  while (matches.hasNext()) {
    auto match = matches.next();
    any = true;
    pattern += QRegularExpression::escape(key.mid(last, match.capturedStart() - last));
    QString name = match.captured(1);
    if (seen.insert(name).second) pattern += "(?<" + name + ">[+-]?\\d+(?:[.,]\\d+)?)";
    else pattern += "\\k<" + name + ">";
    last = match.capturedEnd();
  }
  if (!any) return std::nullopt;
  pattern += QRegularExpression::escape(key.mid(last)) + "$";
  return QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption |
                                         QRegularExpression::CaseInsensitiveOption);
}

}  // namespace

std::string normalized_phrase(std::string_view value) {
  const std::string key = corvane::text::trim(corvane::text::phrase_key(corvane::text::unify_line_endings(value)));
  std::string out;
  out.reserve(key.size());
  std::size_t start = 0;
  while (true) {
    auto end = key.find('\n', start);
    out += corvane::text::collapse_white_space(std::string_view(key).substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

void validate_template_pair(std::string_view source, std::string_view target, bool allow_missing_target_fields) {
  auto source_names = template_fields(qt(source), "Russian (Source)");
  auto target_names = template_fields(qt(target), "English (Target)");
  std::set<QString> sources(source_names.begin(), source_names.end());
  std::set<QString> targets(target_names.begin(), target_names.end());
  std::set<QString> extra, missing;
  std::set_difference(targets.begin(), targets.end(), sources.begin(), sources.end(), std::inserter(extra, extra.end()));
  std::set_difference(sources.begin(), sources.end(), targets.begin(), targets.end(),
                      std::inserter(missing, missing.end()));
  if (!extra.empty())
    throw corvane::ArgumentError("Английский шаблон содержит поля, которых нет в русском: " + braced_list(extra));
  if (!missing.empty() && !allow_missing_target_fields)
    throw corvane::ArgumentError("Английский шаблон не переносит поля русского шаблона: " + braced_list(missing));
}

bool matches_dictionary_source(std::string_view text, const std::vector<std::string>& sources) {
  QString visible = qt(text);
  visible.remove(QStringLiteral("$|"));
  QString key = QString::fromStdString(normalized_phrase(visible.toStdString()));
  for (const auto& source : sources) {
    QString source_key = QString::fromStdString(normalized_phrase(source));
    if (source_key.isEmpty()) continue;
    try {
      template_fields(qt(source), "Russian (Source)");
    } catch (const corvane::ArgumentError&) {
      continue;  // an invalid source never matches
    }
    if (source_key == key) return true;
    auto pattern = template_pattern(source_key);
    if (pattern && pattern->match(key).hasMatch()) return true;
  }
  return false;
}

}  // namespace translation
