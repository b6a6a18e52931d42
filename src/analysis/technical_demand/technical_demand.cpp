// Technical-requirement sentences, steered by the three term lists.
#include "analysis/technical_demand/technical_demand.hpp"

#include <QRegularExpression>
#include <QString>
#include <algorithm>

#include "analysis/text_rules/default_terms.hpp"
#include "corvane/text.hpp"

namespace analysis {
namespace {

const QString CLOSERS = QStringLiteral("\u00BB\u201D\"')]}");
const QString OPENERS = QStringLiteral("\u00AB\"'([{");

bool is_punctuation(QChar c) { return c == '.' || c == '!' || c == '?'; }

std::string folded(const QString& text) { return corvane::text::fold_case(text.toStdString()); }

TermSet term_set(const TermList& list, const std::set<std::string>& defaults, bool strip_stars) {
  if (list) return strip_stars ? normalize_technical_abbreviations(*list) : normalize_technical_acronyms(*list);
  return strip_stars ? normalize_technical_abbreviations({defaults.begin(), defaults.end()})
                     : normalize_technical_acronyms({defaults.begin(), defaults.end()});
}

TermSet normalized_terms(const std::vector<std::string>& values, bool strip_stars) {
  TermSet terms;
  for (const auto& value : values) {
    QString text = QString::fromStdString(value);
    if (strip_stars) text.remove(QChar('*'));
    auto term = folded(text.trimmed());
    if (!term.empty()) terms.insert(term);
  }
  return terms;
}

// Past every "$|" and closing character from `at`.
qsizetype skip_closers(const QString& text, qsizetype at) {
  while (at < text.size()) {
    if (text.mid(at, 2) == QStringLiteral("$|"))
      at += 2;
    else if (CLOSERS.contains(text[at]))
      ++at;
    else
      break;
  }
  return at;
}

bool ends_with_abbreviation(const QString& head, const TermSet& abbreviations) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  QString text = QString::fromStdString(folded(head));
  text.replace(blanks, QStringLiteral(" "));
  text = text.trimmed();
  for (const auto& term : abbreviations) {
    QString abbreviation = QString::fromStdString(term);
    if (!text.endsWith(abbreviation)) continue;
    qsizetype before = text.size() - abbreviation.size() - 1;
    if (before < 0 || !text[before].isLetterOrNumber()) return true;
  }
  return false;
}

bool word_letter(QChar c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= QChar(0x0410) && c <= QChar(0x044F)) ||
         c == QChar(0x0401) || c == QChar(0x0451);
}

struct Decision {
  bool boundary = false;
  qsizetype resume = 0;
  QString candidate;
};

Decision boundary_decision(const QString& text, qsizetype start, qsizetype end, const TermSet& abbreviations,
                           const TermSet& acronyms, const TermSet& rejected) {
  static const QRegularExpression acronym_candidate(QStringLiteral("^(?:[А-ЯЁ]{2,}[0-9]*|[А-ЯЁ][0-9]+)$"));
  qsizetype cursor = skip_closers(text, end);
  if (cursor < text.size() && !text[cursor].isSpace()) return {false, cursor, {}};
  if (text[start] == '.' && ends_with_abbreviation(text.left(start + 1), abbreviations)) {
    qsizetype at = cursor;
    while (at < text.size() && (text[at].isSpace() || OPENERS.contains(text[at]))) ++at;
    QString word;
    if (at < text.size() && word_letter(text[at])) {
      qsizetype stop = at;
      while (stop < text.size() && word_letter(text[stop])) ++stop;
      while (stop < text.size() && text[stop] >= '0' && text[stop] <= '9') ++stop;
      word = text.mid(at, stop - at);
    }
    if (at < text.size() && (text[at].isLower() || text[at].isDigit())) return {false, cursor, {}};
    if (!word.isEmpty() && acronyms.count(folded(word))) return {false, cursor, {}};
    if (!word.isEmpty() && acronym_candidate.match(word).hasMatch() && !rejected.count(folded(word)))
      return {false, cursor, word};
  }
  return {true, cursor, {}};
}

}  // namespace

TermSet normalize_technical_abbreviations(const std::vector<std::string>& values) {
  return normalized_terms(values, true);
}

TermSet normalize_technical_acronyms(const std::vector<std::string>& values) { return normalized_terms(values, false); }

SentenceSplitResult split_technical_demand_sentences_with_candidates(
    const std::string& point, const TermList& abbreviations, const TermList& acronyms,
    const std::vector<std::string>& rejected_acronyms) {
  TermSet abbreviation_set = term_set(abbreviations, DEFAULT_TECHNICAL_ABBREVIATIONS(), true);
  TermSet acronym_set = term_set(acronyms, DEFAULT_TECHNICAL_ACRONYMS(), false);
  TermSet rejected = normalize_technical_acronyms(rejected_acronyms);
  QString text = QString::fromStdString(point);
  SentenceSplitResult result;
  std::vector<std::string> parts;
  qsizetype sentence_start = 0;
  qsizetype at = 0;
  auto add_part = [&](qsizetype from, qsizetype to) {
    QString part = text.mid(from, to - from).trimmed();
    if (!part.isEmpty()) parts.push_back(part.toStdString());
  };
  while (at < text.size()) {
    if (!is_punctuation(text[at])) {
      ++at;
      continue;
    }
    qsizetype end = at;
    while (end < text.size() && is_punctuation(text[end])) ++end;
    auto decision = boundary_decision(text, at, end, abbreviation_set, acronym_set, rejected);
    if (!decision.candidate.isEmpty()) {
      auto candidate = decision.candidate.toStdString();
      if (std::find(result.acronym_candidates.begin(), result.acronym_candidates.end(), candidate) ==
          result.acronym_candidates.end())
        result.acronym_candidates.push_back(candidate);
    }
    if (decision.boundary) {
      add_part(sentence_start, decision.resume);
      sentence_start = decision.resume;
    }
    at = std::max(decision.resume, end);
  }
  add_part(sentence_start, text.size());
  QString whole = text.trimmed();
  if (!result.acronym_candidates.empty()) {
    result.ambiguous = true;
    if (!whole.isEmpty()) result.parts = {whole.toStdString()};
    return result;
  }
  result.parts = parts;
  if (result.parts.empty() && !whole.isEmpty()) result.parts = {whole.toStdString()};
  return result;
}

}  // namespace analysis
