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
    // The height follows the width through heightForWidth, which layouts honour; a
    // least height from the preferred (narrow) width would leave gaps below the text.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LineLimitedLabel::setFullText(const QString& text) {
    fullText_ = text;
    shown_.clear();
    setText(shownAt(contentsRect().width()).text);
    updateGeometry();
}

namespace {

// Where a text is cut for laying out its first lines: `length` characters, moved
// on past a surrogate pair's first half so that no character is split.
qsizetype cutAt(const QString& text, qsizetype length) {
    if (length >= text.size())
        return text.size();
    if (length > 0 && text.at(length - 1).isHighSurrogate())
        ++length;
    return length;
}

}  // namespace

qsizetype LineLimitedLabel::firstPieceLength(int width) const {
    // One more line than is shown, at half the font's average advance per character.
    const int average = std::max(1, QFontMetrics(font()).averageCharWidth());
    const qsizetype perLine = 2 * (width / average + 1);
    return std::min<qsizetype>(fullText_.size(), std::max<qsizetype>(64, (maxLines_ + 1) * perLine));
}

LineLimitedLabel::Shown& LineLimitedLabel::shownAt(int width) const {
    for (Shown& shown : shown_) {
        if (shown.width == width)
            return shown;
    }
    if (shown_.size() >= 4)
        shown_.erase(shown_.begin());
    shown_.push_back(Shown{width, limitedText(width)});
    return shown_.back();
}

void LineLimitedLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        shown_.clear();
        setText(shownAt(contentsRect().width()).text);
        updateGeometry();
    }
    QLabel::changeEvent(event);
}

QString LineLimitedLabel::limitedText(int width) const {
    if (width <= 0 || fullText_.isEmpty())
        return fullText_;
    // A clamped text is laid out from its beginning only: once a piece yields more
    // lines than are shown, the shown lines are those of the whole text, so a long
    // dictation costs no more than a short one. The piece grows until it does, or
    // is the whole text.
    qsizetype length = maxLines_ > 0 ? firstPieceLength(width) : fullText_.size();
    for (;;) {
        length = cutAt(fullText_, length);
        QString laid = fullText_.left(length);
        // The layout breaks only at line separators, so the text's own line breaks become those.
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
        if (length < fullText_.size() && !enoughToClamp(laid, lines, width)) {
            length = std::min<qsizetype>(fullText_.size(), 2 * length);
            continue;
        }
        return shownLines(laid, lines, width);
    }
}

bool LineLimitedLabel::enoughToClamp(const QString& laid, const std::vector<std::pair<int, int>>& lines,
                                     int width) const {
    if (static_cast<int>(lines.size()) <= maxLines_)
        return false;
    // The last shown line is cut from what follows it, which must be more than fits.
    QString rest = laid.mid(lines[maxLines_ - 1].first);
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    return QFontMetrics(font()).horizontalAdvance(rest) > width;
}

QString LineLimitedLabel::shownLines(const QString& laid, const std::vector<std::pair<int, int>>& lines,
                                     int width) const {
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
    Shown& shown = shownAt(inner);
    if (shown.height < 0) {
        QTextDocument document;
        document.setDefaultFont(font());
        document.setDocumentMargin(0);
        document.setPlainText(shown.text);
        document.setTextWidth(inner);
        shown.height = static_cast<int>(std::ceil(document.size().height()));
    }
    return shown.height + m.top() + m.bottom();
}

QSize LineLimitedLabel::sizeHint() const {
    const int width = std::max(QLabel::sizeHint().width(), 40);
    return {width, heightForWidth(width)};
}

QSize LineLimitedLabel::minimumSizeHint() const {
    // Layouts give the label the height its width needs (heightForWidth); a least
    // height measured at whatever width it had last would stay in their caches and
    // add empty space below a list of them.
    const QMargins m = contentsMargins();
    return {0, QFontMetrics(font()).height() + m.top() + m.bottom()};
}

void LineLimitedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    const QString text = shownAt(contentsRect().width()).text;
    if (text != this->text())
        setText(text);
}

}  // namespace plumo
