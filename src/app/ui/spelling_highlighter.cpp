/*
 * Turns the word ranges returned by a spelling callback into red spell-check underlines each time
 * Qt highlights a block of text. An adapter converts the Russian checker's issues to the grid's
 * own type, and the installer hands the grid both a callback and a hook that attaches a
 * highlighter to a given document.
 */
#include "app/ui/spelling_highlighter.hpp"

#include <QColor>
#include <QStringList>
#include <QTextCharFormat>
#include <utility>

#include "app/spelling/spelling.hpp"
#include "app/ui/theme.hpp"

namespace app::ui {

RussianSpellHighlighter::RussianSpellHighlighter(QTextDocument* document, SpellingIssueProvider issue_provider,
                                                 std::function<std::set<QString>()> ignored_provider)
    : QSyntaxHighlighter(document),
      issue_provider_(std::move(issue_provider)),
      ignored_provider_(std::move(ignored_provider)) {}

void RussianSpellHighlighter::highlightBlock(const QString& text) {
  if (!issue_provider_ || text.isEmpty()) return;
  // Asked for again on each non-empty block, so a changed set takes effect when the block is next
  // highlighted.
  std::set<QString> ignored = ignored_provider_ ? ignored_provider_() : std::set<QString>{};
  QTextCharFormat mark;
  mark.setUnderlineStyle(QTextCharFormat::SpellCheckUnderline);
  mark.setUnderlineColor(QColor(RED));
  for (const auto& issue : issue_provider_(text, ignored)) {
    // A provider's range outside the block marks nothing.
    if (issue.start < 0 || issue.length <= 0 || issue.start + issue.length > text.size()) continue;
    // Offsets count from the start of the block: start 5 with length 3 marks characters 5 to 7.
    setFormat(issue.start, issue.length, mark);
  }
}

SpellingIssueProvider russian_spelling_issue_provider() {
  return [](const QString& text, const std::set<QString>& ignored) {
    QStringList values(ignored.begin(), ignored.end());
    std::vector<SpellingIssue> issues;
    for (const auto& issue : russian_spelling_issues(text, values))
      issues.push_back({static_cast<int>(issue.start), static_cast<int>(issue.length), issue.word});
    return issues;
  };
}

void install_russian_spelling(SpellingIssueProvider provider) {
  set_default_spelling_issue_provider(std::move(provider));
  set_spelling_editor_hook(
      [](QTextDocument* document, SpellingIssueProvider issue_provider, std::function<std::set<QString>()> ignored) {
        // The base class makes the document the parent, so the document deletes the highlighter.
        new RussianSpellHighlighter(document, std::move(issue_provider), std::move(ignored));
      });
}

}  // namespace app::ui
