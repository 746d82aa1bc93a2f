#pragma once

// The translucent "glass" material the popup's cards and buttons are drawn on.

#include <QColor>
#include <QWidget>

#include <optional>

class QPainter;

namespace plumo {

// Paints the translucent material behind a rounded rectangle: a faint light
// fill with a brighter rim, optionally tinted with a colour at an opacity.
struct GlassStyle {
    qreal cornerRadius = 14;  // a negative radius draws a capsule
    std::optional<QColor> tint;
    qreal tintOpacity = 0;
    bool interactive = false;  // brightens under the pointer and while pressed
};
void paintGlass(QPainter& painter, const QRectF& rect, const GlassStyle& style, bool hovered = false,
                bool pressed = false);

// A container drawn on glass.
class GlassCard : public QWidget {
    Q_OBJECT
  public:
    explicit GlassCard(GlassStyle style = {}, QWidget* parent = nullptr);
    void setGlassStyle(const GlassStyle& style);
    const GlassStyle& glassStyle() const { return style_; }
    // An opaque fill under the glass, so that nothing behind the card shows through.
    void setGround(std::optional<QColor> ground);
    bool isHovered() const { return hovered_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    GlassStyle style_;
    std::optional<QColor> ground_;
    bool hovered_ = false;
};

}  // namespace plumo
