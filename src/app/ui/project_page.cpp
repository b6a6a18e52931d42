/*
 * Lays out the project dashboard, a step indicator above six cards in two rows of three, and fills
 * it from one DashboardData snapshot. update_data is the single way in: it hands the project to
 * its card, computes the counts and percentages, lets show_analysis and show_translation turn
 * state names into texts, and finally picks the step. Each call rewrites the shown values in full,
 * so nothing from an earlier project remains. The constructor ends with an empty snapshot, which
 * gives the page its starting texts.
 */
#include "app/ui/project_page.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "app/russian_counts.hpp"
#include "app/ui/theme.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace app::ui {

namespace {

// The two strings are filled in together as %1 and %2, then the size takes %3 and the weight %4:
// 13 and 600 end as "font-size: 13px; font-weight: 600;".
QString label_style(const char* color, int size_px, int weight = 400) {
  return QStringLiteral("color: %1; font-family: '%2'; font-size: %3px; font-weight: %4;")
      .arg(color, FONT_FAMILY)
      .arg(size_px)
      .arg(weight);
}

QLabel* styled_label(const QString& text, const char* color, int size_px, int weight, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(label_style(color, size_px, weight));
  return label;
}

QString path_qtext(const std::filesystem::path& path) { return corvane::text::to_qstring(os::path_text(path)); }

// Reads a number or a flag, with true as 1 and false as 0. A missing key or another type, even a
// string such as "0", gives the fallback.
long setting_int(const Json& settings, const char* key, long fallback) {
  auto found = settings.find(key);
  if (found == settings.end()) return fallback;
  if (found->is_number()) return found->get<long>();
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  return fallback;
}

// A missing key, a value of another type and a stored empty string all come back empty, so callers
// cannot tell them apart.
std::string setting_text(const Json& settings, const char* key) {
  auto found = settings.find(key);
  return found != settings.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

MetricCard::MetricCard(const QString& title_text, const std::string& icon_name, QWidget* parent) : Card(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 16, 18, 16);
  column->setSpacing(8);
  auto* title_row = new QHBoxLayout();
  title_row->setSpacing(8);
  auto* icon = new QLabel(this);
  icon->setPixmap(svg_pixmap(icon_name, "#4A4A4A", 19));
  title = styled_label(title_text, TEXT, 13, 600, this);
  title_row->addWidget(icon);
  title_row->addWidget(title, 1);
  column->addLayout(title_row);

  auto* body = new QHBoxLayout();
  body->setSpacing(14);
  ring = new RingProgress(0, "%", this);
  body->addWidget(ring);
  auto* figures = new QVBoxLayout();
  // This stretch and the one after the labels centre the two figures vertically beside the ring.
  figures->addStretch(1);
  primary = styled_label("0", TEXT, 20, 600, this);
  secondary = styled_label("Нет данных", MUTED, 12, 400, this);
  secondary->setWordWrap(true);
  // Beside the ring of a card in the smallest window a value such as "Требует проверки" needs two lines.
  primary->setWordWrap(true);
  figures->addWidget(primary);
  figures->addWidget(secondary);
  figures->addStretch(1);
  body->addLayout(figures, 1);
  column->addLayout(body, 1);
}

ProjectInfoCard::ProjectInfoCard(QWidget* parent) : Card(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 17, 20, 18);
  column->setSpacing(9);
  column->addWidget(styled_label("Текущий проект", TEXT, 13, 600, this));
  name = styled_label("", TEXT, 20, 600, this);
  name->setMinimumWidth(1);  // the card's width decides; show_name fits the text to it
  source = styled_label("", MUTED, 12, 400, this);
  source->setWordWrap(true);
  auto* rule = new QFrame(this);
  rule->setFixedHeight(1);
  rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(LINE));
  output = styled_label("", TEXT, 12, 500, this);
  output->setWordWrap(true);
  column->addWidget(name);
  column->addWidget(source);
  column->addWidget(rule);
  column->addWidget(styled_label("Сохранение результата", MUTED, 11, 400, this));
  column->addWidget(output);
  column->addStretch(1);
  // Fills the labels, created empty above, with the texts for no project.
  update_project(std::nullopt, std::nullopt);
}

void ProjectInfoCard::update_project(const std::optional<std::filesystem::path>& path,
                                     const std::optional<Json>& settings) {
  // Without a path the settings are ignored, even if they name an output folder.
  if (!path) {
    full_name_ = "Проект не выбран";
    show_name();
    source->setText("Выберите рабочую папку в верхней панели");
    output->setText("Рядом с исходными файлами");
    return;
  }
  // A drive's root has no name: the whole path stands for it.
  QString folder_name = path_qtext(path->filename());
  // A path that ends in a separator has an empty filename, so the parent supplies it: "D:/Work/"
  // gives "Work".
  if (folder_name.isEmpty()) folder_name = path_qtext(path->parent_path().filename());
  if (folder_name.isEmpty()) folder_name = path_qtext(*path);
  full_name_ = folder_name;
  show_name();
  source->setText(path_qtext(*path));
  // Only the mode "separate" leads to a folder of its own; missing settings or any other mode mean
  // that results go beside the sources.
  if (settings && setting_text(*settings, "output_mode") == "separate") {
    std::string folder = setting_text(*settings, "output_path");
    QString where = folder.empty() ? QStringLiteral("Папка пока не выбрана") : corvane::text::to_qstring(folder);
    // A missing setting counts as 1, so the folder structure is kept unless it is switched off.
    bool keep = setting_int(*settings, "preserve_structure", 1) != 0;
    output->setText(where + " · " + (keep ? "с сохранением структуры" : "без структуры"));
  } else {
    output->setText("Рядом с исходными файлами");
  }
}

// The shortened name depends on the label's width, so it is worked out again after each resize.
void ProjectInfoCard::resizeEvent(QResizeEvent* event) {
  Card::resizeEvent(event);
  show_name();
}

// Fits the name into its label. The text is cut from full_name_ and not from what the label holds,
// so a card that grows wider gets the lost letters back. The tool tip is set only when something
// was cut off.
void ProjectInfoCard::show_name() {
  // Until the card is laid out on screen its width means nothing: the name stays whole.
  const QString shown = name->isVisible()
                            ? name->fontMetrics().elidedText(full_name_, Qt::ElideRight, std::max(1, name->width()))
                            : full_name_;
  name->setText(shown);
  name->setToolTip(shown == full_name_ ? QString() : full_name_);
}

SummaryCard::SummaryCard(QWidget* parent) : Card(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(19, 16, 19, 17);
  column->setSpacing(9);
  column->addWidget(styled_label("Сводка проекта", TEXT, 13, 600, this));
  const std::pair<const char*, const char*> captions[] = {
      {"drawings", "Чертежи"}, {"specs", "Спецификации"}, {"pending", "Без перевода"}, {"warnings", "Предупреждения"}};
  for (const auto& [key, caption] : captions) {
    auto* row = new QHBoxLayout();
    row->addWidget(styled_label(caption, MUTED, 12, 400, this), 1);
    auto* value = styled_label("0", TEXT, 13, 600, this);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(value);
    column->addLayout(row);
    // update_data finds the value labels by these same keys, so a key has to change in both
    // places.
    rows[key] = value;
  }
  column->addStretch(1);
}

ProjectPage::ProjectPage(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(26, 20, 26, 22);
  column->setSpacing(15);
  header = new PageHeader("Проект", "Состояние выбранной рабочей папки", this);
  column->addWidget(header);
  stepper = new Stepper(this);
  column->addWidget(stepper);

  auto* grid = new QGridLayout();
  grid->setSpacing(12);
  project_card = new ProjectInfoCard(this);
  files_card = new MetricCard("Файлы", "files", this);
  dictionary_card = new MetricCard("Словарь", "book", this);
  summary_card = new SummaryCard(this);
  analysis_card = new MetricCard("Анализ", "analyze", this);
  translation_card = new MetricCard("Перевод", "translate", this);
  grid->addWidget(project_card, 0, 0);
  grid->addWidget(files_card, 0, 1);
  grid->addWidget(dictionary_card, 0, 2);
  grid->addWidget(summary_card, 1, 0);
  grid->addWidget(analysis_card, 1, 1);
  grid->addWidget(translation_card, 1, 2);
  // Equal stretch factors share spare width evenly among the three columns, and the next line does
  // the same for the height of the two rows.
  for (int i = 0; i < 3; ++i) grid->setColumnStretch(i, 1);
  for (int i = 0; i < 2; ++i) grid->setRowStretch(i, 1);
  column->addLayout(grid, 1);
  // Has to come after the stepper and all the cards exist, since it writes to each of them.
  update_data({});
}

void ProjectPage::update_data(const DashboardData& data) {
  project_card->update_project(data.project_path, data.settings);

  long files = data.drawings + data.specs;
  files_card->primary->setText(QString::number(files));
  // The two dots carry the colours of the ring's segments, so this line doubles as the ring's
  // legend.
  files_card->secondary->setText(
      QStringLiteral("<span style='color:%1'>●</span> %2&nbsp;&nbsp;<span style='color:%3'>●</span> %4")
          .arg(DRAWING_SEGMENT)
          .arg(QString::fromStdString(count_phrase(data.drawings, CountNoun::drawing)))
          .arg(SPEC_SEGMENT)
          .arg(QString::fromStdString(count_phrase(data.specs, CountNoun::specification))));
  // Three drawings and one specification make segments of 0.75 and 0.25 around a "4". With no
  // files there are no segments, and the bare track is drawn around a "0".
  files_card->ring->set_segments({static_cast<int>(data.drawings), static_cast<int>(data.specs)},
                                 {QColor(DRAWING_SEGMENT), QColor(SPEC_SEGMENT)}, QString::number(files));

  long total = data.dictionary_total;
  long translated = data.dictionary_translated;
  dictionary_card->primary->setText(QString::fromStdString(count_phrase(total, CountNoun::entry)));
  dictionary_card->secondary->setText(
      QStringLiteral("Переведено: %1 · осталось: %2").arg(translated).arg(total - translated));
  // The division drops the fraction, so the ring does not reach 100 early: 199 of 200 entries give
  // 99. An empty dictionary gives 0 instead of dividing by zero.
  dictionary_card->ring->set_value(total > 0 ? static_cast<int>(translated * 100 / total) : 0);

  show_analysis(data);
  show_translation(data);

  summary_card->rows["drawings"]->setText(QString::number(data.drawings));
  summary_card->rows["specs"]->setText(QString::number(data.specs));
  summary_card->rows["pending"]->setText(QString::number(total - translated));
  summary_card->rows["warnings"]->setText("0");

  static const std::set<std::string> translation_started = {"paused", "loading", "pausing", "running", "completed"};
  static const std::set<std::string> analysis_started = {"paused",  "loading",   "pausing",
                                                         "running", "completed", "incomplete"};
  // The later step is tested first, because an analysed project would also pass the second test.
  // Progress above 0 keeps the translation step even for a state outside the set, such as
  // "failed"; at 0 such a state falls through to the analysis test.
  if (translation_started.count(data.translation_state) || data.translation_progress > 0) {
    stepper->set_stage(2);
  } else if (analysis_started.count(data.analysis_state) || data.analyzed) {
    stepper->set_stage(1);
  } else {
    stepper->set_stage(0);
  }
}

// Sets the two texts and the ring together, so they do not drift apart. Without a centre text the
// ring prints its value and "%".
void MetricCard::show_state(const QString& primary_text, const QString& secondary_text, int ring_value,
                            const std::optional<QString>& centre) {
  primary->setText(primary_text);
  secondary->setText(secondary_text);
  ring->set_value(ring_value, centre);
}

void ProjectPage::show_analysis(const DashboardData& data) {
  // Passes on as many arguments as it gets, so a call with three leaves the centre text to
  // show_state's default.
  auto show = [card = analysis_card](const auto&... shown) { card->show_state(shown...); };
  const std::string& state = data.analysis_state;
  int progress = data.analysis_progress;
  // The named states come before the analyzed flag: a repeated run on an analysed project shows
  // its own progress, and a failed one shows the error, not the earlier success.
  if (state == "loading") {
    show("Загрузка…", "КОМПАС обрабатывает первый документ", 0, "…");
  } else if (state == "running") {
    show(QString::number(progress) + "%", "КОМПАС считывает документы", progress);
  } else if (state == "pausing") {
    show("Ожидание…", "Текущий документ завершается перед паузой", progress, "…");
  } else if (state == "paused") {
    // U+2161 is the Roman numeral two, whose twin bars serve as a pause sign in the ring.
    show("Пауза", "Нажмите «Продолжить» для следующего документа", progress, QString(QChar(0x2161)));
  } else if (state == "incomplete") {
    show("Требует проверки", "Повторите только проблемные или изменившиеся файлы", progress, "!");
  } else if (state == "failed") {
    show("Ошибка", "Подробности сохранены в журнале", 0, "!");
  } else if (data.analyzed || state == "completed") {
    // The ring is filled outright, whatever progress was last reported; the flag alone is enough
    // to get here.
    show("Завершён", "Текст документов считан и сопоставлен со словарём", 100);
  } else {
    show("Не запускался", "Выберите проект и запустите анализ", 0);
  }
}

void ProjectPage::show_translation(const DashboardData& data) {
  auto show = [card = translation_card](const auto&... shown) { card->show_state(shown...); };
  const std::string& state = data.translation_state;
  int progress = data.translation_progress;
  if (state == "loading") {
    show("Загрузка…", "КОМПАС создаёт и проверяет первую копию", 0, "…");
  } else if (state == "running") {
    show(QString::number(progress) + "%", "КОМПАС создаёт и проверяет копии документов", progress);
  } else if (state == "pausing") {
    show("Ожидание…", "Текущая копия сохраняется и проверяется перед паузой", progress, "…");
  } else if (state == "paused") {
    show("Пауза", "Нажмите «Продолжить» для следующего документа", progress, QString(QChar(0x2161)));
  } else if (state == "completed" || progress >= 100) {
    // Reached by the state "completed" or by a progress of 100 or more once the four states above
    // are ruled out.
    show("Завершён", "Обработка документов завершена", 100);
  } else if (state == "failed") {
    show("Ошибка", "Подробности сохранены в журнале", 0, "!");
  } else if (data.analyzed) {
    // While no translation has run, the analyzed flag decides the hint: start the translation, or
    // wait for the analysis first.
    show("Не запускался", "Нажмите «Перевод»", 0);
  } else {
    show("Не запускался", "Ожидается анализ", 0);
  }
}

}  // namespace app::ui
