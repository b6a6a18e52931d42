#pragma once

// The painted indicators of the project page: the ring gauge and the three-step indicator.

#include <QColor>
#include <QPaintEvent>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

namespace app::ui {

// A value from 0 to 100 as an arc, or shares of a whole as coloured segments.
class RingProgress : public QWidget {
  Q_OBJECT

 public:
  explicit RingProgress(int value = 0, const QString& label = "%", QWidget* parent = nullptr);

  void set_value(int value, const std::optional<QString>& center_text = std::nullopt);
  void set_segments(const std::vector<int>& values, const std::vector<QColor>& colors,
                    const std::optional<QString>& center_text = std::nullopt);

  struct Segment {
    double share = 0;
    QColor color;
  };
  int value() const { return value_; }
  const std::vector<Segment>& segments() const { return segments_; }
  // What the centre shows: the centre text, else the value and the label.
  QString shown_text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int value_ = 0;
  QString label_;
  std::optional<QString> center_text_;
  std::vector<Segment> segments_;
};

// The stages "Проект", "Анализ", "Перевод"; every step up to the stage is active.
class Stepper : public QWidget {
  Q_OBJECT

 public:
  explicit Stepper(QWidget* parent = nullptr);

  void set_stage(int stage);
  int stage() const { return stage_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int stage_ = 0;
};

}  // namespace app::ui
