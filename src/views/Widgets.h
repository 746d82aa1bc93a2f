#pragma once

// The small visual vocabulary that the popup's views share: colours and fonts,
// translucent "glass" cards, status dots, the spinner, badges, symbol images,
// buttons, switches, pop-up selectors and text that stops after a number of
// lines. Sizes are in points; one point is drawn as one device-independent pixel.

#include "platform/Observable.h"
#include "platform/Scheduler.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QHBoxLayout;
class QScrollArea;
class QTimer;
class QVariantAnimation;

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

// A text label in a font and colour; plain text, wrapped when `wrap` is set.
QLabel* makeText(const QString& text, const QFont& font, const QColor& colour, bool wrap = false,
                 QWidget* parent = nullptr);
// A caption in the secondary colour that wraps with no line limit.
QLabel* makeCaption(const QString& text, QWidget* parent = nullptr);
void setTextColour(QWidget* widget, const QColor& colour);
class LineLimitedLabel;
// Text from outside the program (a status, a failure, release notes): it wraps
// with no line limit and breaks a word that is wider than the line.
LineLimitedLabel* makeWrappingText(const QFont& font, const QColor& colour, QWidget* parent = nullptr);

// A symbol image by its name ("trash", "doc.on.doc"), drawn in one colour.
// Symbols are black drawings in which white parts are holes.
QPixmap symbolPixmap(const QString& name, int size, const QColor& colour, qreal devicePixelRatio = 1.0);
bool symbolExists(const QString& name);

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

// One line of text that ends in an ellipsis when it does not fit its width,
// and then shows the whole text as its tooltip. It can shrink to nothing, so a
// long name never widens its row.
class ElidedLabel : public QLabel {
    Q_OBJECT
  public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    bool isElided() const { return text() != fullText_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void elide();
    QString fullText_;
};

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

// A small on/off switch.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A pop-up menu selector. Entries carry a text value; group titles are shown
// but cannot be chosen. No entry is shown as chosen when the value matches none.
// A closed selector leaves the mouse wheel to the page around it, and a chosen
// entry too long for it ends in an ellipsis, with the whole text as its tooltip.
class PopupSelector : public QComboBox {
    Q_OBJECT
  public:
    explicit PopupSelector(QWidget* parent = nullptr);
    void addGroupTitle(const QString& title);
    void addEntry(const QString& label, const QString& value);
    // Shows the entry carrying `value`, or none; never reports a choice.
    void showValue(const QString& value);
    QString valueAt(int index) const;
    int indexOfValue(const QString& value) const;
    // The chosen entry's text as it is drawn at the current width.
    QString displayedText() const;
    // The width the text of the chosen entry has inside the frame and padding.
    int textWidth() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    // The user chose an entry (also the one already shown).
    void chosen(const QString& value);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateToolTip();
};

// Wrapped text that shows at most a number of lines (no limit when the limit is
// 0); the last shown line ends in an ellipsis when the text is longer. A word
// wider than the line is broken inside, so the text never needs more width
// than it is given.
class LineLimitedLabel : public QLabel {
    Q_OBJECT
  public:
    LineLimitedLabel(int maxLines, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QString limitedText(int width) const;
    int maxLines_;
    QString fullText_;
};

// A confirmation dialog drawn inside the popup: it dims the popup's window and
// shows a title, a message and its buttons on glass. The popup is a transient
// window that closes when another window takes the pointer, so the dialog lives
// inside it. Escape or a click beside the card dismisses it. It deletes itself
// once it has finished.
class ConfirmationSheet : public QWidget {
    Q_OBJECT
  public:
    enum class Outcome { confirmed, cancelled, dismissed };

    ConfirmationSheet(QWidget* window, const QString& title, const QString& message,
                      const QString& confirmTitle, const QString& cancelTitle);
    GlassButton* confirmButton() const { return confirm_; }
    GlassButton* cancelButton() const { return cancel_; }
    QString title() const;
    QString message() const;
    // Closes with an outcome (as the buttons and Escape do).
    void finish(Outcome outcome);

  signals:
    void finished(plumo::ConfirmationSheet::Outcome outcome);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    GlassCard* card_;
    LineLimitedLabel* title_;
    LineLimitedLabel* message_;
    GlassButton* confirm_;
    GlassButton* cancel_;
    bool finished_ = false;
};

// A vertical scroll area with a transparent background and a slim scroll bar.
QScrollArea* makeScrollArea(QWidget* content, QWidget* parent = nullptr);

// Re-renders a view after something it observes has changed. objectWillChange
// fires before the new value is stored, so the render is posted to the main
// thread's queue; any number of changes in one turn give one render. Renders
// posted after this object is gone do nothing.
class RenderScheduler {
  public:
    RenderScheduler(Scheduler& scheduler, std::function<void()> render);
    ~RenderScheduler();
    RenderScheduler(const RenderScheduler&) = delete;
    RenderScheduler& operator=(const RenderScheduler&) = delete;

    void observe(ObservableObject& object);
    void keep(Subscription subscription);
    void setNeedsRender();

  private:
    struct State {
        std::function<void()> render;
        bool pending = false;
    };
    Scheduler& scheduler_;
    std::shared_ptr<State> state_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace plumo
