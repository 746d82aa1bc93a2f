#include "views/Labels.h"

#include "views/Style.h"

#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace plumo {

QLabel* makeText(const QString& text, const QFont& font, const QColor& colour, bool wrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(wrap);
    setTextColour(label, colour);
    return label;
}

LineLimitedLabel* makeWrappingText(const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new LineLimitedLabel(0, parent);
    label->setFont(font);
    setTextColour(label, colour);
    return label;
}

QLabel* makeCaption(const QString& text, QWidget* parent) {
    return makeText(text, captionFont(), palette::secondaryText(), true, parent);
}

const QString& ellipsis() {
    static const QString text(QChar(0x2026));
    return text;
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::setFullText(const QString& text) {
    if (text == fullText_ && !text.isEmpty())
        return;
    fullText_ = text;
    elide();
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    const int frame = 2 * margin();
    return {metrics.horizontalAdvance(fullText_) + m.left() + m.right() + frame,
            metrics.height() + m.top() + m.bottom() + frame};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize hint = sizeHint();
    const QMargins m = contentsMargins();
    const int least =
        QFontMetrics(font()).horizontalAdvance(ellipsis()) + m.left() + m.right() + 2 * margin();
    return {std::min(hint.width(), least), hint.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    const QFontMetrics metrics(font());
    const int width = contentsRect().width() - 2 * margin();
    QString shown = fullText_;
    if (width > 0 && metrics.horizontalAdvance(fullText_) > width)
        shown = metrics.elidedText(fullText_, Qt::ElideRight, width);
    if (shown != text())
        setText(shown);
    setToolTip(shown == fullText_ ? QString() : fullText_);
}

LineLimitedLabel::LineLimitedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(maxLines) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

void LineLimitedLabel::setFullText(const QString& text) {
    fullText_ = text;
    setText(limitedText(contentsRect().width()));
    updateGeometry();
}

QString LineLimitedLabel::limitedText(int width) const {
    if (width <= 0 || fullText_.isEmpty())
        return fullText_;
    // The layout breaks only at line separators, so the text's own line breaks become those.
    QString laid = fullText_;
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laid, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<std::pair<int, int>> lines;  // start, length
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.emplace_back(line.textStart(), line.textLength());
        if (maxLines_ > 0 && static_cast<int>(lines.size()) > maxLines_)
            break;
    }
    layout.endLayout();

    if (maxLines_ <= 0 || static_cast<int>(lines.size()) <= maxLines_) {
        // Every line shows. Where a word was broken inside, the break is written
        // into the text, since the label itself only breaks between words.
        QString shown;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const QString part = laid.mid(lines[i].first, lines[i].second);
            shown += part;
            const bool last = i + 1 == lines.size();
            if (!last && !part.isEmpty() && !part.back().isSpace())
                shown += QChar::LineSeparator;
        }
        shown.replace(QChar::LineSeparator, QLatin1Char('\n'));
        return shown;
    }

    // Keep the shown lines' breaks, and cut the last one with an ellipsis.
    QStringList shown;
    for (int i = 0; i + 1 < maxLines_; ++i) {
        shown << laid.mid(lines[i].first, lines[i].second).trimmed();
    }
    QString rest = laid.mid(lines[maxLines_ - 1].first);
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    QFontMetrics metrics(font());
    QString last = metrics.elidedText(rest + ellipsis(), Qt::ElideRight, width);
    // The rest is longer than the line by construction, so it must end in an ellipsis.
    if (!last.endsWith(ellipsis()))
        last = metrics.elidedText(rest, Qt::ElideRight, width - metrics.horizontalAdvance(ellipsis())) +
               ellipsis();
    // End at a word boundary rather than inside a word, unless the line holds one word only.
    QString kept = last.chopped(ellipsis().size());
    if (kept.size() < rest.size() && !rest.at(kept.size()).isSpace()) {
        const qsizetype space = kept.lastIndexOf(QLatin1Char(' '));
        if (space > 0)
            kept.truncate(space);
    }
    while (!kept.isEmpty() && kept.back().isSpace()) kept.chop(1);
    last = kept + ellipsis();
    shown << last;
    return shown.join(QLatin1Char('\n'));
}

int LineLimitedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const int inner = std::max(1, width - m.left() - m.right());
    QTextDocument document;
    document.setDefaultFont(font());
    document.setDocumentMargin(0);
    document.setPlainText(limitedText(inner));
    document.setTextWidth(inner);
    return static_cast<int>(std::ceil(document.size().height())) + m.top() + m.bottom();
}

QSize LineLimitedLabel::sizeHint() const {
    const int width = std::max(QLabel::sizeHint().width(), 40);
    return {width, heightForWidth(width)};
}

QSize LineLimitedLabel::minimumSizeHint() const {
    return {0, heightForWidth(std::max(width(), 40))};
}

void LineLimitedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    const QString text = limitedText(contentsRect().width());
    if (text != this->text())
        setText(text);
}

}  // namespace plumo
