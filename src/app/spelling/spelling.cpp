#include "app/spelling/spelling.hpp"

#include <QSet>
#include <algorithm>

#include "platform/os/spell_checker.hpp"

namespace app {

namespace {

bool is_cyrillic(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'А' && u <= u'я') || u == u'Ё' || u == u'ё';
}

bool is_latin(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

// A word: a run of letters and digits, with hyphens only between them.
std::vector<std::pair<qsizetype, qsizetype>> word_ranges(const QString& text) {
  std::vector<std::pair<qsizetype, qsizetype>> ranges;
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    if (!text.at(i).isLetterOrNumber()) {
      ++i;
      continue;
    }
    const qsizetype start = i;
    while (i < n) {
      if (text.at(i).isLetterOrNumber()) {
        ++i;
      } else if (text.at(i) == u'-' && i + 1 < n && text.at(i + 1).isLetterOrNumber()) {
        i += 2;
      } else {
        break;
      }
    }
    ranges.emplace_back(start, i - start);
  }
  return ranges;
}

bool inside_template_field(const QString& text, qsizetype start, qsizetype end) {
  const qsizetype open = text.lastIndexOf(u'{', start);
  if (open < 0) return false;
  const qsizetype close_before = text.indexOf(u'}', open);
  if (close_before >= 0 && close_before < start) return false;
  return text.indexOf(u'}', end) >= 0;
}

bool is_technical_token(const QString& word, const QSet<QString>& ignored) {
  qsizetype first = 0;
  qsizetype last = word.size();
  while (first < last && !is_cyrillic(word.at(first))) ++first;
  while (last > first && !is_cyrillic(word.at(last - 1))) --last;
  const QString core = word.mid(first, last - first);
  if (core.isEmpty()) return true;
  int cyrillic = 0;
  for (const QChar c : core) {
    if (is_latin(c) || (c >= u'0' && c <= u'9')) return true;
    if (is_cyrillic(c)) ++cyrillic;
  }
  if (cyrillic <= 2) return true;
  if (core == core.toUpper()) return true;
  const QString folded = fold_spelling_word(core);
  return ignored.contains(folded) || ignored.contains(folded + u'.');
}

QSet<QString> ignored_set(const QStringList& ignored_values) {
  QSet<QString> set;
  for (const auto& word : DEFAULT_RUSSIAN_ENGINEERING_WORDS) set.insert(fold_spelling_word(word));
  for (const auto& value : ignored_values) {
    const QString folded = fold_spelling_word(value);
    if (!folded.isEmpty()) set.insert(folded);
  }
  return set;
}

// The cache key: the text and the sorted ignored set, joined by a separator
// that neither holds.
QString cache_key(const QString& text, const QSet<QString>& ignored) {
  QStringList sorted(ignored.begin(), ignored.end());
  std::sort(sorted.begin(), sorted.end());
  return text + QChar(0) + sorted.join(QChar(0));
}

}  // namespace

QString fold_spelling_word(const QString& value) {
  QString folded = value.toCaseFolded();
  folded.replace(u'ё', u'е');
  folded.remove(u'*');
  return folded.trimmed();
}

RussianSpellChecker::RussianSpellChecker(const std::filesystem::path& dictionary_folder)
    : checker_(std::make_unique<os::SpellChecker>(dictionary_folder, "ru_RU")) {}

RussianSpellChecker::~RussianSpellChecker() = default;

bool RussianSpellChecker::available() const noexcept { return checker_->available(); }

std::vector<std::pair<qsizetype, qsizetype>> RussianSpellChecker::raw_errors(const QString& text) const {
  std::vector<std::pair<qsizetype, qsizetype>> errors;
  if (!available() || text.isEmpty()) return errors;
  for (const auto& [start, length] : word_ranges(text)) {
    if (!checker_->known(text.mid(start, length).toStdString())) errors.emplace_back(start, length);
  }
  return errors;
}

std::vector<SpellingIssue> RussianSpellChecker::compute(const QString& text, const QStringList& ignored_values) const {
  std::vector<SpellingIssue> found;
  const QSet<QString> ignored = ignored_set(ignored_values);
  for (const auto& [start, length] : raw_errors(text)) {
    const QString word = text.mid(start, length);
    if (inside_template_field(text, start, start + length) || is_technical_token(word, ignored)) continue;
    found.push_back({start, length, word});
  }
  return found;
}

std::vector<SpellingIssue> RussianSpellChecker::issues(const QString& text, const QStringList& ignored_values) {
  const QString key = cache_key(text, ignored_set(ignored_values));
  if (const auto hit = index_.find(key); hit != index_.end()) {
    lru_.splice(lru_.begin(), lru_, hit->second);
    return hit->second->issues;
  }
  ++checked_texts_;
  lru_.push_front({key, compute(text, ignored_values)});
  index_[key] = lru_.begin();
  if (lru_.size() > SPELLING_CACHE_SIZE) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  return lru_.front().issues;
}

void RussianSpellChecker::clear_cache() {
  lru_.clear();
  index_.clear();
}

RussianSpellChecker& russian_spellchecker() {
  static RussianSpellChecker checker;
  return checker;
}

std::vector<SpellingIssue> russian_spelling_issues(const QString& text, const QStringList& ignored_values) {
  return russian_spellchecker().issues(text, ignored_values);
}

void clear_spelling_cache() { russian_spellchecker().clear_cache(); }

}  // namespace app
