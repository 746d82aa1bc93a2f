#include "views/PopupSelector.h"

#include "views/Labels.h"
#include "views/Style.h"

#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QWheelEvent>

#include <algorithm>

namespace plumo {

PopupSelector::PopupSelector(QWidget* parent) : QComboBox(parent) {
    setModel(new QStandardItemModel(this));
    setFont(systemFont(12));
    setCursor(Qt::PointingHandCursor);
    // The wheel neither focuses nor turns a closed selector: it scrolls the page.
    setFocusPolicy(Qt::StrongFocus);
    // The width follows the entries through sizeHint; the stock adjustment would also
    // resize the selector behind its layout's back a moment after a change.
    setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
    for (auto change : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model(), change, this, [this] { updateGeometry(); });
    connect(model(), &QAbstractItemModel::modelReset, this, [this] { updateGeometry(); });
    setStyleSheet(QStringLiteral(
        "QComboBox { color: rgba(255,255,255,235); background: rgba(255,255,255,22);"
        " border: 1px solid rgba(255,255,255,34); border-radius: 6px; padding: 3px 22px 3px 8px; }"
        "QComboBox:hover { background: rgba(255,255,255,34); }"
        // The chevrons are drawn in the right padding: the stock arrow takes no room.
        "QComboBox::drop-down { border: none; width: 0px; }"
        "QComboBox::down-arrow { image: none; width: 0; height: 0; }"
        "QComboBox QAbstractItemView { background: rgb(44,44,48); color: rgba(255,255,255,235);"
        " selection-background-color: rgb(10,132,255); border: 1px solid rgba(255,255,255,40);"
        " outline: 0; padding: 4px; }"));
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
    QFont font = systemFont(11, QFont::DemiBold);
    item->setFont(font);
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

QString PopupSelector::displayedText() const {
    return fontMetrics().elidedText(currentText(), Qt::ElideRight, std::max(0, textWidth()));
}

QSize PopupSelector::sizeHint() const {
    // Wide enough for the longest entry (group titles only show in the open list).
    int widest = 0;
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
