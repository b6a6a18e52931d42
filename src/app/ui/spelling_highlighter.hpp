#pragma once

// The Russian spelling marks of the dictionary editor: a highlighter that
// underlines, block by block, the words the spelling provider reports, and the
// installation of the Russian checker as the grid's provider and editor hook.

#include <QSyntaxHighlighter>
#include <QTextDocument>
#include <functional>
#include <set>

#include "app/ui/dictionary_grid.hpp"

namespace app::ui {

class RussianSpellHighlighter : public QSyntaxHighlighter {
 public:
  // Belongs to `document`; asks `issue_provider` for each block with the values of `ignored_provider`.
  RussianSpellHighlighter(QTextDocument* document, SpellingIssueProvider issue_provider,
                          std::function<std::set<QString>()> ignored_provider);

 protected:
  void highlightBlock(const QString& text) override;

 private:
  SpellingIssueProvider issue_provider_;
  std::function<std::set<QString>()> ignored_provider_;
};

// `russian_spelling_issues` in the grid's form: no issues when the checker is unavailable.
SpellingIssueProvider russian_spelling_issue_provider();

// Makes `provider` the grid's default and attaches a RussianSpellHighlighter
// to every Russian-cell editor; grids built afterwards use both.
void install_russian_spelling(SpellingIssueProvider provider = russian_spelling_issue_provider());

}  // namespace app::ui
