#pragma once

// Buttons drawn on glass, and the on/off switch.

#include <QAbstractButton>
#include <QColor>

#include <optional>

class QHBoxLayout;

namespace plumo {

class ElidedLabel;
class Spinner;
class SymbolView;

// A button whose label is an optional spinner, an optional symbol and an
// optional text in a row, drawn over glass.
//   glass:         translucent glass, optionally tinted;
//   prominentGlass: glass filled with the tint (the accent colour by default);
//   plain:         no chrome of its own (the caller may still ask for a glass backing).
class GlassButton : public QAbstractButton {
    Q_OBJECT
  public:
    enum class Style { glass, prominentGlass, plain };
    enum class ControlSize { mini, small, regular };

    explicit GlassButton(Style style, ControlSize size = ControlSize::regular, QWidget* parent = nullptr);

    void setLabel(const QString& symbol, int symbolSize, const QString& text, const QFont& font, int spacing);
    void setSymbol(const QString& symbol);
    void setTitle(const QString& text);
    QString title() const;
    QString symbol() const;
    void setContentColour(const QColor& colour);
    QColor contentColour() const { return contentColour_; }
    void setTint(std::optional<QColor> tint);
    std::optional<QColor> tint() const { return tint_; }
    void setCornerRadius(qreal radius);  // negative: capsule
    void setGlassBacking(bool on);       // plain style: glass behind the label
    void setBusy(bool busy, int spinnerSize = 10);
    bool isBusy() const;
    // The whole button's opacity; when set, disabling no longer dims it by itself.
    void setOpacity(qreal opacity);
    qreal opacity() const;
    void setFixedContentSize(QSize size);
    // Lets the button grow narrower than its title, which then ends in an ellipsis.
    void setTitleElides(bool elides);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void updateContentColours();

    Style style_;
    ControlSize controlSize_;
    QHBoxLayout* row_;
    Spinner* spinner_ = nullptr;
    SymbolView* symbolView_ = nullptr;
    ElidedLabel* titleLabel_ = nullptr;
    bool titleElides_ = false;
    QColor contentColour_;
    std::optional<QColor> tint_;
    qreal cornerRadius_ = -1;
    bool glassBacking_ = false;
    std::optional<qreal> opacity_;
    bool hovered_ = false;
};

// A small on/off switch: a 32 x 18 track, with room around it for the focus ring.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    static constexpr int ringRoom = 3;

    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace plumo
