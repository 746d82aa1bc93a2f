#pragma once

// Small status indicators: the status dot, the spinner and the badge.

#include <QColor>
#include <QLabel>
#include <QWidget>

class QTimer;

namespace plumo {

// A filled circle in a square frame (the clear colour draws nothing).
class Dot : public QWidget {
    Q_OBJECT
  public:
    Dot(int diameter, QColor colour, QWidget* parent = nullptr);
    void setColour(const QColor& colour);
    QColor colour() const { return colour_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor colour_;
};

// The indeterminate progress indicator: a turning arc in a square frame.
// It only turns while it is visible.
class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(int size, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QTimer* timer_;
    int angle_ = 0;
};

// A small capsule with a bold text in a colour on glass tinted with that colour.
class Badge : public QLabel {
    Q_OBJECT
  public:
    Badge(const QString& text, QColor colour, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor colour_;
};

}  // namespace plumo
