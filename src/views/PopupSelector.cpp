#include "views/PopupSelector.h"

#include "platform/Compositing.h"
#include "views/Labels.h"
#include "views/Style.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>

namespace plumo {

namespace {

constexpr int rowHeight = 24;
constexpr int markWidth = 22;        // the chosen entry's check mark sits in this leading column
constexpr int listMargin = 4;        // between the open list and the popup's edges
constexpr int listCornerRadius = 8;  // the open list's border-radius in the style sheet

constexpr QRgb listBackground = qRgb(40, 41, 47);  // the open list's background in the style sheet

QFont groupTitleFont() {
    return systemFont(10, QFont::DemiBold);
}

// Draws the open list's rows in the popup's look: a check mark before the chosen
// entry, the keyboard's current row on the accent colour and the row under the
// pointer lightly lit, and group titles in a small bold secondary text. A text too
// long for its row is shortened in the middle (a microphone's name and a model's
// size both sit at the end) and shows whole in a tooltip.
class SelectorDelegate final : public QStyledItemDelegate {
  public:
    explicit SelectorDelegate(PopupSelector* selector) : QStyledItemDelegate(selector), selector_(selector) {}

    static bool isGroup(const QModelIndex& index) { return !(index.flags() & Qt::ItemIsEnabled); }

    // The part of a row the list shows: the list lays its rows out as wide as the
    // widest one, which may be wider than the popup lets the list be.
    static QRect visible(const QStyleOptionViewItem& option) {
        QRect row = option.rect;
        if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
            row.setRight(std::min(row.right(), view->viewport()->width() - 1));
        return row;
    }
    // The row's box, and the text's place inside it.
    static QRectF box(const QRect& row) { return QRectF(row).adjusted(2, 1, -2, -1); }
    static QRectF textRect(const QRect& row, bool group) {
        return box(row).adjusted(group ? 8 : markWidth, 0, -6, 0);
    }
    // Entries in the selector's own font (the list is a window of its own, whose
    // font Qt sets as it pleases), group titles smaller.
    QFont font(bool group) const { return group ? groupTitleFont() : selector_->font(); }

    // The row's text as it is drawn in its row.
    QString shownText(const QStyleOptionViewItem& option, const QModelIndex& index) const {
        const bool group = isGroup(index);
        return QFontMetrics(font(group))
            .elidedText(index.data().toString(), Qt::ElideMiddle,
                        static_cast<int>(textRect(visible(option), group).width()));
    }

    QSize sizeHint(const QStyleOptionViewItem& /*option*/, const QModelIndex& index) const override {
        // The row's whole text, with the room around it that paint() keeps.
        const bool group = isGroup(index);
        const int around = 2 + (group ? 8 : markWidth) + 6 + 2;
        return {around + QFontMetrics(font(group)).horizontalAdvance(index.data().toString()) + 1, rowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const bool group = isGroup(index);
        // The current row (the keys move it, and so does the pointer) is the one
        // Return would choose; the row under a pointer that has not moved since is
        // only lit, so that two rows never look chosen.
        const bool current = !group && (option.state & QStyle::State_Selected);
        const bool hovered = !group && !current && (option.state & QStyle::State_MouseOver);
        const QRectF row = box(visible(option));
        if (current || hovered) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(current ? palette::accent() : QColor(255, 255, 255, 26));
            painter->drawRoundedRect(row, 5, 5);
        }
        QColor colour = current ? QColor(Qt::white) : palette::primaryText();
        if (group)
            colour = palette::secondaryText();
        if (!group && index.row() == selector_->currentIndex()) {
            // A check mark, drawn rather than typed, so that it needs no font of its own.
            const QPointF c(row.left() + markWidth / 2.0, row.center().y());
            painter->setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->drawPolyline(
                QPolygonF({c + QPointF(-4, 0), c + QPointF(-1.2, 3), c + QPointF(4, -3.5)}));
        }
        painter->setFont(font(group));
        painter->setPen(colour);
        painter->drawText(textRect(visible(option), group), Qt::AlignVCenter | Qt::AlignLeft,
                          shownText(option, index));
        painter->restore();
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip || !index.isValid())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString whole = index.data().toString();
        if (shownText(option, index) == whole) {
            QToolTip::hideText();
            event->ignore();
            return false;
        }
        QToolTip::showText(event->globalPos(), whole, view, visible(option));
        return true;
    }

  private:
    PopupSelector* selector_;
};

// Without a compositing manager the transparent pixels around the open list's
// rounded corners would show black: its window is then cut to the rounded shape,
// and what lies under the list's smoothed edge is the list's own colour.
class ClipToRoundedShape final : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = static_cast<QWidget*>(watched);
        switch (event->type()) {
            case QEvent::Show:
                composited_ = compositingManagerRunning();
                [[fallthrough]];
            case QEvent::Resize:
            // The list's own resize handling clears the mask after a resize has passed
            // here: it is set again before the next painting.
            case QEvent::UpdateRequest:
                if (composited_) {
                    if (!window->mask().isEmpty())
                        window->clearMask();
                } else if (const QRegion shape = roundedShape(window->rect()); window->mask() != shape) {
                    window->setMask(shape);
                }
                break;
            case QEvent::Paint:
                // Under what the list paints itself.
                if (!composited_)
                    QPainter(window).fillRect(window->rect(), QColor(listBackground));
                break;
            default:
                break;
        }
        return false;
    }

  private:
    static QRegion roundedShape(const QRect& rect) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect), listCornerRadius, listCornerRadius);
        return QRegion(shape.toFillPolygon().toPolygon());
    }

    bool composited_ = true;
};

}  // namespace

PopupSelector::PopupSelector(QWidget* parent) : QComboBox(parent) {
    setModel(new QStandardItemModel(this));
    setFont(systemFont(12));
    setCursor(Qt::PointingHandCursor);
    // The wheel neither focuses nor turns a closed selector: it scrolls the page. Only
    // Tab gives it the keyboard focus, which its ring then shows.
    setFocusPolicy(Qt::TabFocus);
    // The width follows the entries through sizeHint; the stock adjustment would also
    // resize the selector behind its layout's back a moment after a change.
    setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
    for (auto change : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model(), change, this, [this] { updateGeometry(); });
    connect(model(), &QAbstractItemModel::modelReset, this, [this] { updateGeometry(); });
    setStyleSheet(
        QStringLiteral(
            "QComboBox { color: rgba(255,255,255,235); background: rgba(255,255,255,22);"
            " border: 1px solid rgba(255,255,255,34); border-radius: 6px; padding: 3px 22px 3px 8px; }"
            "QComboBox:hover { background: rgba(255,255,255,34); }"
            // The chevrons are drawn in the right padding: the stock arrow takes no room.
            "QComboBox::drop-down { border: none; width: 0px; }"
            "QComboBox::down-arrow { image: none; width: 0; height: 0; }"
            // A plain list (not the menu-like one with scroll arrows), so that it scrolls
            // with a scroll bar and keeps to a number of rows.
            "QComboBox { combobox-popup: 0; }"
            "QComboBox QAbstractItemView { background: rgb(40,41,47); color: rgba(255,255,255,235);"
            " border: 1px solid rgba(255,255,255,40); border-radius: 8px; outline: 0; padding: 3px; }") +
        toolTipStyleSheet());
    setItemDelegate(new SelectorDelegate(this));
    setMaxVisibleItems(12);
    view()->setMouseTracking(true);
    view()->setTextElideMode(Qt::ElideRight);
    view()->verticalScrollBar()->setStyleSheet(slimScrollBarStyleSheet());
    // The list's own window: dark like the popup, no light frame around the list.
    QWidget* container = view()->parentWidget();
    container->setAttribute(Qt::WA_TranslucentBackground);
    container->setStyleSheet(
        QStringLiteral("QComboBoxPrivateContainer { background: transparent; border: none; }"));
    container->installEventFilter(new ClipToRoundedShape(container));
    view()->installEventFilter(this);
    connect(this, &QComboBox::currentIndexChanged, this, [this] { updateToolTip(); });
    connect(this, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        const QString value = valueAt(index);
        if (!value.isNull())
            emit chosen(value);
    });
}

void PopupSelector::addGroupTitle(const QString& title) {
    auto* item = new QStandardItem(title);
    item->setFlags(Qt::NoItemFlags);
    item->setFont(groupTitleFont());
    static_cast<QStandardItemModel*>(model())->appendRow(item);
}

void PopupSelector::addEntry(const QString& label, const QString& value) {
    auto* item = new QStandardItem(label);
    item->setData(value, Qt::UserRole);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    static_cast<QStandardItemModel*>(model())->appendRow(item);
}

QString PopupSelector::valueAt(int index) const {
    if (index < 0 || index >= count())
        return {};
    const QVariant stored = itemData(index, Qt::UserRole);
    return stored.isValid() ? stored.toString() : QString();
}

int PopupSelector::indexOfValue(const QString& value) const {
    for (int i = 0; i < count(); ++i) {
        const QVariant stored = itemData(i, Qt::UserRole);
        if (stored.isValid() && stored.toString() == value)
            return i;
    }
    return -1;
}

void PopupSelector::showValue(const QString& value) {
    {
        const QSignalBlocker blocker(this);
        setCurrentIndex(indexOfValue(value));
    }
    updateToolTip();
}

int PopupSelector::textWidth() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width();
}

void PopupSelector::setEmptyText(const QString& text) {
    emptyText_ = text;
    updateGeometry();
    update();
}

QString PopupSelector::displayedText() const {
    if (count() == 0)
        return fontMetrics().elidedText(emptyText_, Qt::ElideRight, std::max(0, textWidth()));
    // Shortened in the middle: what tells entries apart is often at the end.
    return fontMetrics().elidedText(currentText(), Qt::ElideMiddle, std::max(0, textWidth()));
}

QSize PopupSelector::sizeHint() const {
    // Wide enough for the longest entry (group titles only show in the open list).
    int widest = count() == 0 ? fontMetrics().horizontalAdvance(emptyText_) : 0;
    for (int i = 0; i < count(); ++i) {
        if (!valueAt(i).isNull())
            widest = std::max(widest, fontMetrics().horizontalAdvance(itemText(i)));
    }
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QSize contents(widest, std::max(fontMetrics().height(), 14) + 2);
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, contents, this);
}

QSize PopupSelector::minimumSizeHint() const {
    // The frame, the padding and the chevrons, and room for a letter and the ellipsis.
    const QSize hint = sizeHint();
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.rect = QRect(0, 0, hint.width(), hint.height());
    const int text =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width();
    const int least = hint.width() - text + fontMetrics().horizontalAdvance(QStringLiteral("M") + ellipsis());
    return {std::min(hint.width(), least), hint.height()};
}

void PopupSelector::updateToolTip() {
    const QString shown = displayedText();
    setToolTip(shown == currentText() ? QString() : currentText());
}

void PopupSelector::resizeEvent(QResizeEvent* event) {
    QComboBox::resizeEvent(event);
    updateToolTip();
}

int PopupSelector::listWidth() const {
    QStyleOptionViewItem option;
    option.initFrom(view());
    option.font = view()->font();
    int widest = 0;
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, itemDelegate()->sizeHint(option, model()->index(i, 0)).width());
    // Around the rows: the open list's frame and padding, and its scroll bar when not
    // every row shows.
    const QWidget* list = view()->window();
    const QScrollBar* bar = view()->verticalScrollBar();
    const int chrome = list->width() - view()->viewport()->width() - (bar->isVisible() ? bar->width() : 0);
    const int scrolling = count() > maxVisibleItems() ? std::max(bar->width(), bar->sizeHint().width()) : 0;
    return widest + std::max(0, chrome) + scrolling;
}

void PopupSelector::showPopup() {
    QComboBox::showPopup();
    // Qt turns the list's bar off for menu-like lists; this one scrolls, and shows it.
    view()->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The list stays inside the popup it belongs to: no wider or taller than it, and
    // moved in from its edges, scrolling where the entries do not fit.
    QWidget* list = view()->window();
    QWidget* popup = window();
    if (list == popup)
        return;
    const QRect bounds = QRect(popup->mapToGlobal(QPoint(0, 0)), popup->size())
                             .adjusted(listMargin, listMargin, -listMargin, -listMargin);
    QRect geometry = list->geometry();
    // As wide as the longest entry (and at least the selector), within the popup.
    geometry.setWidth(std::min(std::max(geometry.width(), listWidth()), bounds.width()));
    geometry.setHeight(std::min(geometry.height(), bounds.height()));
    geometry.moveLeft(std::clamp(geometry.left(), bounds.left(), bounds.right() + 1 - geometry.width()));
    geometry.moveTop(std::clamp(geometry.top(), bounds.top(), bounds.bottom() + 1 - geometry.height()));
    if (geometry != list->geometry())
        list->setGeometry(geometry);
    if (currentIndex() >= 0)
        view()->scrollTo(model()->index(currentIndex(), 0), QAbstractItemView::PositionAtCenter);
}

bool PopupSelector::eventFilter(QObject* watched, QEvent* event) {
    // Escape closes the open list only; the popup around it stays.
    if (watched == view() &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            if (event->type() == QEvent::KeyPress)
                hidePopup();
            event->accept();
            return true;
        }
    }
    return QComboBox::eventFilter(watched, event);
}

void PopupSelector::wheelEvent(QWheelEvent* event) {
    // Only the open list takes the wheel; over the closed selector it scrolls what holds it.
    event->ignore();
}

void PopupSelector::paintEvent(QPaintEvent*) {
    {
        // The stock drawing, with the chosen entry shortened to the room it has.
        QStylePainter stylePainter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        stylePainter.drawComplexControl(QStyle::CC_ComboBox, option);
        option.currentText = displayedText();
        stylePainter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
    if (hasFocus()) {
        QPainter ring(this);
        paintFocusRing(ring, rect(), 6);
    }
    // The up-and-down chevrons of a pop-up menu, drawn at the trailing edge.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette::secondaryText(), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF centre(width() - 12.0, height() / 2.0);
    painter.drawPolyline(
        QPolygonF({centre + QPointF(-3, -1.5), centre + QPointF(0, -4.5), centre + QPointF(3, -1.5)}));
    painter.drawPolyline(
        QPolygonF({centre + QPointF(-3, 1.5), centre + QPointF(0, 4.5), centre + QPointF(3, 1.5)}));
}

}  // namespace plumo
