/*
 * Turns a list of titled rich-text sections into a scrolling column of cards, and supplies the
 * lists for the help and about pages. The two section functions only build data; the constructor
 * does all the layout, once, and later changes to a list do not reach the page. Titles become
 * plain heading labels, while bodies are set into HTML without escaping, so whoever writes a body
 * must deliver valid markup.
 */
#include "app/ui/information_page.hpp"

#include <QVBoxLayout>

#include "app/ui/theme.hpp"
#include "corvane/text.hpp"

namespace app::ui {

InformationPage::InformationPage(const QString& title, const QString& subtitle,
                                 const std::vector<InformationSection>& sections, QWidget* parent)
    : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content follows the viewport's width, so the labels wrap to it; with the horizontal bar
  // switched off, wider content could not be reached.
  setWidgetResizable(true);
  auto* content = new QWidget(this);
  content->setObjectName("information");
  // The selector names this one object, so the background does not spread to the cards and labels
  // inside it.
  content->setStyleSheet(QStringLiteral("QWidget#information { background: %1; }").arg(BACKGROUND));
  setStyleSheet(QStringLiteral("QScrollArea { background: %1; border: none; }").arg(BACKGROUND));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(30, 26, 30, 34);
  column->setSpacing(14);
  // The header is a child of the content, not of the scroll area, and so scrolls away with the
  // cards.
  header = new PageHeader(title, subtitle, content);
  column->addWidget(header);
  column->addSpacing(4);
  for (const auto& [section_title, body] : sections) {
    auto* card = new Card(content);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(20, 17, 20, 18);
    inner->setSpacing(9);
    auto* heading = new QLabel(section_title, card);
    heading->setStyleSheet(
        QStringLiteral("color: %1; font-family: '%2'; font-size: 15px; font-weight: 600;").arg(TEXT, FONT_FAMILY));
    // Lists indented by 20 pixels; the body's first and last paragraphs have no outer margin.
    auto* text = new QLabel(QStringLiteral("<div style='line-height: 135%;'>%1</div>").arg(body), card);
    // Set outright, so that the label does not have to detect the format from the text.
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 13px;").arg(TEXT, FONT_FAMILY));
    inner->addWidget(heading);
    inner->addWidget(text);
    column->addWidget(card);
    // Same order as the sections; the pointers stay owned by the content widget.
    section_cards.push_back(card);
  }
  // Takes up the spare height when the sections are short, which keeps the cards together at the
  // top.
  column->addStretch(1);
  // The scroll area takes ownership here. The layout must already be set on the content by then,
  // or the content would not show.
  setWidget(content);
}

namespace {

// Wraps the items in the given list tag, "ol" for numbered steps or "ul" for bullets. Items are
// UTF-8 and go in as markup, so a literal "<" or "&" must be written as an entity. Qt's own list
// indent is set to 0, which leaves the 20 pixel margin as the whole indent. No items give an empty
// list element.
QString list(const char* tag, std::initializer_list<const char*> items) {
  QString out =
      QStringLiteral("<%1 style='margin-left: 20px; margin-top: 0; margin-bottom: 0; -qt-list-indent: 0;'>").arg(tag);
  for (const char* item : items) out += QStringLiteral("<li>%1</li>").arg(QString::fromUtf8(item));
  return out + QStringLiteral("</%1>").arg(tag);
}

}  // namespace

std::vector<InformationSection> help_page_sections() {
  return {
      {"Быстрый старт",
       list("ol", {"Запустите КОМПАС-3D и оставьте его открытым.",
                   "Нажмите «Выбрать проект» и укажите папку с файлами CDW и SPW.",
                   "В разделе «Настройки» включите нужные части документов и задайте папку для результата.",
                   "Нажмите «Анализ»: программа найдёт тексты и добавит русские фразы в словарь.",
                   "Откройте «Словарь», заполните и проверьте английские варианты.",
                   "Нажмите «Перевод»: готовые документы сохранятся как новые файлы."})},
      {"Что находится в разделах",
       "<p style='margin: 0;'><b>Проект</b> — общее состояние и количество документов.<br>"
       "<b>Файлы</b> — найденные чертежи и спецификации.<br>"
       "<b>Словарь</b> — русские фразы и их английские переводы.<br>"
       "<b>Сокращения</b> — допустимые технические сокращения и обозначения.<br>"
       "<b>Настройки</b> — что обрабатывать и куда сохранять.<br>"
       "<b>Лог</b> — ход работы, предупреждения и ошибки.</p>"},
      {"Важно перед переводом",
       list("ul", {"Исходные файлы никогда не перезаписываются: программа выпускает отдельные копии.",
                   "Не редактируйте документ в КОМПАС-3D, пока программа его обрабатывает.",
                   "Фразы без английского варианта остаются без перевода.",
                   "При проблеме откройте «Лог»: там указаны файл и причина.",
                   "«Пауза» завершает текущий документ и останавливается перед следующим.",
                   "После сбоя снова нажмите «Анализ» и выберите продолжение: завершённые неизменённые документы "
                   "будут пропущены."})},
  };
}

std::vector<InformationSection> about_page_sections(const std::string& version) {
  // Used only in the last section, where it replaces %1 inside the markup without escaping.
  QString v = corvane::text::to_qstring(version);
  return {
      {"Назначение",
       "<p style='margin: 0;'><b>Verlinde</b> находит и переводит текст чертежей и спецификаций КОМПАС-3D пакетами, "
       "работает с файлами <b>CDW</b> и <b>SPW</b> и сохраняет результат как новые документы, не изменяя "
       "исходные.</p>"},
      {"Основные возможности", list("ul", {"Поиск документов во вложенных папках проекта.",
                                           "Анализ простого текста, таблиц, технических требований и основной надписи.",
                                           "Общий русско-английский словарь с импортом и экспортом Excel.",
                                           "Отдельные настройки обработки для чертежей и спецификаций.",
                                           "Переведённые копии рядом с исходными файлами или в выбранной папке.",
                                           "Журнал операций, предупреждений и ошибок."})},
      {"Сведения", QStringLiteral("<p style='margin: 0;'><b>Версия:</b> %1<br><b>Разработчик:</b> Quenford<br>"
                                  "<b>Платформа:</b> Windows · КОМПАС-3D</p>")
                       .arg(v)},
  };
}

}  // namespace app::ui
