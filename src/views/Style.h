#pragma once

// The popup's colours and fonts. Sizes are in points; one point is drawn as one
// device-independent pixel.

#include <QColor>
#include <QFont>
#include <QString>

class QAbstractButton;
class QKeyEvent;
class QPainter;
class QRectF;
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

// The ring a control draws around itself while it has the keyboard focus. Controls
// take the focus from the keyboard only (Tab), so the ring marks where keys go.
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal cornerRadius);
// Return and Enter press a focused button as Space does; true when the key was one of them.
bool clickOnReturn(QAbstractButton& button, const QKeyEvent& event);

// The slim vertical scroll bar of every list in the popup.
QString slimScrollBarStyleSheet();
// A widget with a style sheet of its own draws its tooltips by that sheet, not by
// the tooltip palette: this rule, added to such a sheet, keeps them in the one look.
QString toolTipStyleSheet();

// A vertical scroll area with a transparent background and a slim scroll bar.
QScrollArea* makeScrollArea(QWidget* content, QWidget* parent = nullptr);

}  // namespace plumo
