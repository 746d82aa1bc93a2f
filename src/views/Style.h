#pragma once

// The popup's colours and fonts. Sizes are in points; one point is drawn as one
// device-independent pixel.

#include <QColor>
#include <QFont>

class QScrollArea;
class QWidget;

namespace plumo {

namespace palette {
QColor primaryText();
QColor secondaryText();
QColor accent();
QColor red();
QColor orange();
QColor green();
QColor blue();
QColor gray();
}  // namespace palette

// The system font at a size in points with a weight.
QFont systemFont(qreal pointSize, QFont::Weight weight = QFont::Normal);
// The caption text style (10 pt regular).
QFont captionFont();

// Sets the colour a widget draws its text in (also inside a button).
void setTextColour(QWidget* widget, const QColor& colour);

// A vertical scroll area with a transparent background and a slim scroll bar.
QScrollArea* makeScrollArea(QWidget* content, QWidget* parent = nullptr);

}  // namespace plumo
