/*
 * Builds the scrolling settings form and converts between its widgets and one Json object.
 * load_settings writes such an object into the widgets with `loading` set. Later edits arrive
 * through the widgets' signals at emit_settings, which sends a complete snapshot from values(),
 * not just the changed key. The folder and report buttons only raise request signals;
 * set_output_path and set_analysis_report are the entry points for showing a result. The group
 * builders have to run before mode_changed, which uses the widgets they create.
 */
#include "app/ui/settings_page.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/ui/theme.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace app::ui {

// Each key is both the name in the settings object and the index into operation_toggles, so it
// must be unique across both groups. The group must be one of the two the constructor loops over:
// a row with another group would get no toggle, and operation_toggles.at() would throw in
// values(). Rows appear on the page in this order.
const std::array<OperationRow, 8> OPERATION_ROWS = {{
    {"drawings", "drawing_copy", "Создавать копию чертежа", "Сохранить копию чертежа со связью с 3D-моделью"},
    {"drawings", "drawing_layout", "Заменять оформление листа", "Обработать элементы оформления листа"},
    {"drawings", "drawing_stamp", "Заменять основную надпись", "Обработать текст в штампе чертежа"},
    {"drawings", "drawing_text", "Заменять текст на поле чертежа", "Перевести надписи и технические требования"},
    {"drawings", "skip_drawing_designations", "Пропускать допуски и обозначения видов",
     "Сохранять допуски и обозначения видов. Обычные пояснения рядом со ссылками переводить по словарю"},
    {"specifications", "spec_layout", "Заменять оформление листа", "Обработать элементы оформления листа"},
    {"specifications", "spec_stamp", "Заменять основную надпись", "Обработать текст в штампе спецификации"},
    {"specifications", "spec_text", "Заменять текст на поле спецификации", "Перевести текстовые поля спецификации"},
}};

namespace {

QString q(const std::string& text) { return corvane::text::to_qstring(text); }

// The two-argument arg() fills %1 and %2 in one pass; the size and weight then take %3 and %4.
QLabel* label(const QString& text, const char* color, int size, int weight, QWidget* parent) {
  auto* out = new QLabel(text, parent);
  out->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: %3px; font-weight: %4;")
                         .arg(color, FONT_FAMILY)
                         .arg(size)
                         .arg(weight));
  return out;
}

// Reads a switch as 0 or 1, taking the default only when the key is absent. A present true or 2
// gives 1, while a present null or the string "1" gives 0 without consulting the defaults.
int flag(const Json& settings, const std::string& key) {
  const Json& source = settings.contains(key) ? settings : DEFAULT_SETTINGS();
  auto found = source.find(key);
  if (found == source.end()) return 0;
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  return found->is_number() && found->get<long>() != 0 ? 1 : 0;
}

// Unlike flag, this has no fallback to the defaults: an absent key or a value that is not a string
// gives empty text.
std::string text_of(const Json& settings, const char* key) {
  auto found = settings.find(key);
  return found != settings.end() && found->is_string() ? found->get<std::string>() : std::string();
}

QFrame* rule(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(LINE));
  return line;
}

}  // namespace

SettingsPage::SettingsPage(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  auto* content = new QWidget(this);
  content->setObjectName("settingsContent");
  // The selector names this one object, so the background does not cascade into the child widgets.
  content->setStyleSheet(QStringLiteral("QWidget#settingsContent { background: %1; }").arg(BACKGROUND));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(26, 20, 26, 26);
  column->setSpacing(13);
  header = new PageHeader("Настройки", "Параметры текущего проекта", content);
  column->addWidget(header);
  build_output_group(column);

  for (const char* group : {"drawings", "specifications"}) {
    auto* box = new SettingsGroup(std::string(group) == "drawings" ? "Чертежи" : "Спецификации", QString(), content);
    operation_groups[group] = box;
    // Rows of the group are collected first so that the loop below knows which is last and draws
    // no line under it: five drawing rows get four lines, three specification rows get two.
    std::vector<const OperationRow*> rows;
    for (const auto& row : OPERATION_ROWS)
      if (std::string(row.group) == group) rows.push_back(&row);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto* row = rows[i];
      // The default goes in through the constructor, before the signal is connected, so building
      // the page emits nothing for it.
      auto* setting = new SettingRow(row->title, row->description, flag(DEFAULT_SETTINGS(), row->key) != 0, box);
      box->body->addWidget(setting);
      if (i + 1 < rows.size()) box->body->addWidget(rule(box));
      operation_rows[row->key] = setting;
      operation_toggles[row->key] = setting->toggle;
      connect(setting, &SettingRow::changed, this, [this] { emit_settings(); });
    }
    column->addWidget(box);
  }
  build_style_group(column);
  build_report_group(column);
  column->addStretch(1);
  // The scroll area takes ownership of the content widget here.
  setWidget(content);
  setStyleSheet(QStringLiteral("QScrollArea { background: %1; border: none; }").arg(BACKGROUND));
  // Sets the first visibility of the folder widgets. It also emits settings_changed, but nothing
  // outside can be connected while the constructor is running.
  mode_changed();
}

void SettingsPage::build_output_group(QVBoxLayout* column) {
  // The column was installed on the content widget, so its parent widget is that content.
  QWidget* content = column->parentWidget();
  output_group = new SettingsGroup("Сохранение результата", QString(), content);
  auto* suffix_row = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  texts->addWidget(label("Суффикс имени файла", TEXT, 13, 500, output_group));
  auto* hint = label("Добавляется перед расширением, например: деталь_eng.cdw или спецификация_eng.spw", MUTED, 11, 400,
                     output_group);
  hint->setWordWrap(true);
  texts->addWidget(hint);
  suffix_row->addLayout(texts, 1);
  suffix = new QLineEdit("_eng", output_group);
  suffix->setFixedSize(190, 40);
  suffix->setStyleSheet(field_style());
  suffix_row->addWidget(suffix);
  output_group->body->addLayout(suffix_row);
  output_group->body->addSpacing(7);
  output_group->body->addWidget(label("Куда сохранять документацию", TEXT, 13, 500, output_group));
  auto* modes = new QHBoxLayout();
  alongside = new QRadioButton("Рядом с исходными файлами", output_group);
  separate = new QRadioButton("В отдельную папку", output_group);
  alongside->setChecked(true);
  // The group is exclusive, so checking one button clears the other and `separate` alone is enough
  // to tell the mode.
  auto* pair = new QButtonGroup(output_group);
  pair->addButton(alongside);
  pair->addButton(separate);
  modes->addWidget(alongside);
  modes->addWidget(separate);
  modes->addStretch(1);
  output_group->body->addLayout(modes);

  output_area = new QWidget(output_group);
  auto* folder_row = new QHBoxLayout(output_area);
  folder_row->setContentsMargins(0, 0, 0, 0);
  output_path = new QLineEdit(output_area);
  // The path cannot be typed; it changes only through set_output_path and load_settings.
  output_path->setReadOnly(true);
  output_path->setPlaceholderText("Выберите место для сохранения");
  output_path->setFixedHeight(40);
  output_path->setStyleSheet(field_style());
  choose_output_button = new ActionButton("Выбрать папку", "folder", false, output_area);
  folder_row->addWidget(output_path, 1);
  folder_row->addWidget(choose_output_button);
  output_group->body->addWidget(output_area);
  structure_row = new SettingRow("Сохранять структуру исходных подпапок",
                                 "Защищает файлы с одинаковыми именами от конфликтов", true, output_group);
  output_group->body->addWidget(structure_row);
  column->addWidget(output_group);

  // editingFinished comes on Enter or loss of focus, so a suffix is reported once per edit and not
  // at each key. A programmatic setText does not raise it.
  connect(suffix, &QLineEdit::editingFinished, this, [this] { emit_settings(); });
  // One switch toggles both buttons, so mode_changed runs once for each and must give the same
  // result when repeated.
  connect(alongside, &QRadioButton::toggled, this, [this] { mode_changed(); });
  connect(separate, &QRadioButton::toggled, this, [this] { mode_changed(); });
  connect(structure_row, &SettingRow::changed, this, [this] { emit_settings(); });
  connect(choose_output_button, &QPushButton::clicked, this, &SettingsPage::choose_output_requested);
}

void SettingsPage::build_style_group(QVBoxLayout* column) {
  QWidget* content = column->parentWidget();
  style_group = new SettingsGroup(
      "Соответствие стилей оформления",
      "Для каждого исходного русского номера укажите английский номер. Название нужно только для удобства. Если "
      "русский номер не найден в таблице, исходное оформление останется без изменений.",
      content);
  auto* panels = new QHBoxLayout();
  panels->setSpacing(10);
  drawing_styles = new StyleMappingPanel("Чертежи", style_group);
  spec_styles = new StyleMappingPanel("Спецификации", style_group);
  panels->addWidget(drawing_styles, 1);
  panels->addWidget(spec_styles, 1);
  style_group->body->addLayout(panels);
  column->addWidget(style_group);
  // The panels signal only after a table has been accepted, so a refused edit does not lead to a
  // snapshot.
  connect(drawing_styles, &StyleMappingPanel::changed, this, [this] { emit_settings(); });
  connect(spec_styles, &StyleMappingPanel::changed, this, [this] { emit_settings(); });
}

void SettingsPage::build_report_group(QVBoxLayout* column) {
  QWidget* content = column->parentWidget();
  auto* group = new SettingsGroup("Снимок анализа",
                                  "Загрузите ранее сохранённый JSON-отчёт после перезапуска программы. При повторном "
                                  "анализе программа запросит подтверждение и создаст новый снимок проекта.",
                                  content);
  auto* row = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  report_status = label("Активный отчёт не выбран", TEXT, 12, 500, group);
  report_status->setWordWrap(true);
  texts->addWidget(report_status);
  texts->addWidget(label("Перед переводом контрольные суммы файлов сверяются с отчётом.", MUTED, 11, 400, group));
  row->addLayout(texts, 1);
  load_analysis_button = new ActionButton("Загрузить анализ…", "import", false, group);
  row->addWidget(load_analysis_button);
  group->body->addLayout(row);
  column->addWidget(group);
  connect(load_analysis_button, &QPushButton::clicked, this, &SettingsPage::load_analysis_requested);
}

// Takes the whole form as one object: switches as 1 or 0, the mode as a word and each style table
// as serialized text. Suffix and path are trimmed, so "_eng " is reported as "_eng".
Json SettingsPage::values() const {
  Json out = Json::object();
  out["suffix"] = corvane::text::from_qstring(suffix->text().trimmed());
  out["output_mode"] = separate->isChecked() ? "separate" : "alongside";
  out["output_path"] = corvane::text::from_qstring(output_path->text().trimmed());
  out["preserve_structure"] = structure_row->toggle->isChecked() ? 1 : 0;
  out["drawing_style_mappings"] = drawing_styles->stored_text();
  out["spec_style_mappings"] = spec_styles->stored_text();
  for (const auto& row : OPERATION_ROWS) out[row.key] = operation_toggles.at(row.key)->isChecked() ? 1 : 0;
  return out;
}

// Every change on the page passes through here, so the `loading` check is the single place that
// keeps a programmatic fill from being reported as a user's edit.
void SettingsPage::emit_settings() {
  if (!loading) emit settings_changed(values());
}

void SettingsPage::mode_changed() {
  bool separate_mode = separate->isChecked();
  output_area->setVisible(separate_mode);
  structure_row->setVisible(separate_mode);
  emit_settings();
}

// The style group is left out on purpose of this switch: its tables stay editable when no project
// is enabled.
void SettingsPage::set_project_enabled(bool enabled) {
  header->subtitle->setText(enabled ? "Параметры текущего проекта"
                                    : "Выберите проект, чтобы сохранить индивидуальные настройки");
  output_group->setEnabled(enabled);
  for (auto& [key, group] : operation_groups) group->setEnabled(enabled);
  load_analysis_button->setEnabled(enabled);
}

// Shows only the file name, with the full path in the tooltip. For "/data/a.json" and the detail
// "5" the line reads "Активный отчёт: a.json · 5".
void SettingsPage::set_analysis_report(const std::optional<std::filesystem::path>& path, const QString& detail) {
  if (!path) {
    report_status->setText("Активный отчёт не выбран");
    report_status->setToolTip(QString());
    return;
  }
  QString text = "Активный отчёт: " + q(os::path_text(path->filename()));
  if (!detail.isEmpty()) text += " · " + detail;
  report_status->setText(text);
  report_status->setToolTip(q(os::path_text(*path)));
}

// Setting the radio buttons and switches raises the same signals as a click; `loading` stops them
// at emit_settings, so a half-filled form is never sent out.
void SettingsPage::load_settings(const Json& settings) {
  loading = true;
  suffix->setText(q(text_of(settings, "suffix")));
  output_path->setText(q(text_of(settings, "output_path")));
  // Any value other than "separate", an absent one included, selects saving alongside the sources.
  if (text_of(settings, "output_mode") == "separate") {
    separate->setChecked(true);
  } else {
    alongside->setChecked(true);
  }
  structure_row->toggle->setChecked(flag(settings, "preserve_structure") != 0);
  load_style_mappings(settings);
  for (const auto& row : OPERATION_ROWS) operation_toggles.at(row.key)->setChecked(flag(settings, row.key) != 0);
  // A button already in the wanted state emits no toggled signal, so visibility is set here
  // regardless of whether mode_changed ran.
  output_area->setVisible(separate->isChecked());
  structure_row->setVisible(separate->isChecked());
  loading = false;
}

void SettingsPage::load_style_mappings(const Json& settings) {
  // The previous value is restored instead of false, because load_settings calls this halfway
  // through its own fill and must stay silent until its end.
  bool was_loading = loading;
  loading = true;
  drawing_styles->load_mappings(text_of(settings, "drawing_style_mappings"));
  spec_styles->load_mappings(text_of(settings, "spec_style_mappings"));
  loading = was_loading;
}

// setText does not raise editingFinished and the field has no other connection, so the change has
// to be reported explicitly.
void SettingsPage::set_output_path(const QString& path) {
  output_path->setText(path);
  emit_settings();
}

}  // namespace app::ui
