#pragma once

// Symbol images ("trash", "doc.on.doc"): our own drawings in the library's
// resources, drawn in one colour.

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace plumo {

// A symbol image by its name, drawn in one colour. Symbols are black drawings
// in which white parts are holes.
QPixmap symbolPixmap(const QString& name, int size, const QColor& colour, qreal devicePixelRatio = 1.0);
bool symbolExists(const QString& name);

// A symbol image at a point size in a colour.
class SymbolView : public QWidget {
    Q_OBJECT
  public:
    SymbolView(QString name, int pointSize, QColor colour, QWidget* parent = nullptr);
    void setSymbol(const QString& name);
    void setColour(const QColor& colour);
    QString symbol() const { return name_; }
    QColor colour() const { return colour_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString name_;
    int pointSize_;
    QColor colour_;
};

}  // namespace plumo
