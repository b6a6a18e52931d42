/*
 * Two indicators drawn by hand with QPainter: a ring and a row of three numbered steps. Their
 * setters store the new state, clamped or filtered, and call update(), so the drawing happens
 * later, in the paint event, from the stored fields. The ring has two modes that exclude each
 * other: set_value empties the segments, and paintEvent draws the plain arc only while there are
 * none.
 */
#include "app/ui/gauges.hpp"

#include <QFont>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <array>
#include <cmath>

#include "app/ui/theme.hpp"

namespace app::ui {

RingProgress::RingProgress(int value, const QString& label, QWidget* parent) : QWidget(parent), label_(label) {
  setFixedSize(106, 106);
  set_value(value);
}

void RingProgress::set_value(int value, const std::optional<QString>& center_text) {
  value_ = std::clamp(value, 0, 100);
  center_text_ = center_text;
  segments_.clear();
  update();
}

void RingProgress::set_segments(const std::vector<int>& values, const std::vector<QColor>& colors,
                                const std::optional<QString>& center_text) {
  long total = 0;
  for (int v : values)
    if (v > 0) total += v;
  // With segments the value is just 100 or 0; shown_text prints it before the label when no centre
  // text is given.
  value_ = total > 0 ? 100 : 0;
  center_text_ = center_text;
  segments_.clear();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Zero and negative counts are skipped here as in the total, so the division below runs only
    // with a positive total.
    if (values[i] <= 0) continue;
    QColor color = i < colors.size() ? colors[i] : QColor(ACCENT);
    segments_.push_back({static_cast<double>(values[i]) / static_cast<double>(total), color});
  }
  update();
}

// An empty centre text still counts as given and leaves the middle blank.
QString RingProgress::shown_text() const { return center_text_ ? *center_text_ : QString::number(value_) + label_; }

void RingProgress::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  int side = std::min(width(), height());
  QRectF ring(10, 10, side - 20, side - 20);

  QPen track(QColor("#E1E1DE"), 8);
  track.setCapStyle(Qt::RoundCap);
  painter.setPen(track);
  painter.drawEllipse(ring);

  if (!segments_.empty()) {
    int start = 90 * 16;
    for (const auto& segment : segments_) {
      // drawArc takes sixteenths of a degree, counter-clockwise from three o'clock, so 90 * 16 is
      // the top. Shares 0.75 and 0.25 give spans of 4320 and 1440, the second starting at 1440 -
      // 4320 = -2880.
      int span = static_cast<int>(std::lround(segment.share * 360.0 * 16.0));
      QPen pen(segment.color, 8);
      // Flat ends keep neighbouring segments from running into each other.
      pen.setCapStyle(Qt::FlatCap);
      painter.setPen(pen);
      painter.drawArc(ring, start, -span);  // clockwise
      start -= span;
    }
  } else if (value_ > 0) {
    QPen pen(QColor(ACCENT), 8);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawArc(ring, 90 * 16, -static_cast<int>(std::lround(value_ * 360.0 * 16.0 / 100.0)));
  }

  QFont font(FONT_FAMILY);
  font.setPointSize(15);
  font.setWeight(QFont::DemiBold);
  painter.setFont(font);
  painter.setPen(QColor(TEXT));
  painter.drawText(rect(), Qt::AlignCenter, shown_text());
}

Stepper::Stepper(QWidget* parent) : QWidget(parent) { setFixedHeight(74); }

void Stepper::set_stage(int stage) {
  stage_ = std::clamp(stage, 0, 2);
  update();
}

void Stepper::paintEvent(QPaintEvent*) {
  static const std::array<const char*, 3> labels = {"Проект", "Анализ", "Перевод"};
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const int y = 23;
  std::array<int, 3> centres = {width() * 18 / 100, width() * 50 / 100, width() * 82 / 100};

  QPen dashed(QColor("#CCCCCA"), 1.5);
  dashed.setStyle(Qt::DashLine);
  painter.setPen(dashed);
  // 16 is the circle's radius of 13 plus a gap of 3: at a width of 600 the centres are 108, 300
  // and 492, and the first line runs from 124 to 284.
  for (int i = 0; i < 2; ++i) painter.drawLine(QPointF(centres[i] + 16, y), QPointF(centres[i + 1] - 16, y));

  for (int i = 0; i < 3; ++i) {
    bool active = i <= stage_;
    QPointF centre(centres[i], y);
    if (active) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor("#3B3B3B"));
    } else {
      painter.setPen(QPen(QColor("#AAAAA7"), 1.5));
      painter.setBrush(QColor(PANEL));
    }
    painter.drawEllipse(centre, 13, 13);

    QFont number(FONT_FAMILY);
    number.setPointSize(9);
    number.setWeight(QFont::DemiBold);
    painter.setFont(number);
    painter.setPen(active ? QColor("#FFFFFF") : QColor(TEXT));
    painter.drawText(QRectF(centres[i] - 13, y - 13, 26, 26), Qt::AlignCenter, QString::number(i + 1));

    QFont caption(FONT_FAMILY);
    caption.setPointSize(10);
    caption.setWeight(active ? QFont::DemiBold : QFont::Normal);
    painter.setFont(caption);
    painter.setPen(active ? QColor(TEXT) : QColor(MUTED));
    painter.drawText(QRectF(centres[i] - 75, 45, 150, 22), Qt::AlignCenter, QString::fromUtf8(labels[i]));
  }
}

}  // namespace app::ui
