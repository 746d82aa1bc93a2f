#pragma once

// Text: plain labels, captions, one line that ends in an ellipsis, and wrapped
// text that stops after a number of lines.

#include <QColor>
#include <QFont>
#include <QLabel>

#include <utility>
#include <vector>

namespace plumo {

class LineLimitedLabel;

// A text label in a font and colour; plain text, wrapped when `wrap` is set.
QLabel* makeText(const QString& text, const QFont& font, const QColor& colour, bool wrap = false,
                 QWidget* parent = nullptr);
// A caption in the secondary colour that wraps with no line limit.
QLabel* makeCaption(const QString& text, QWidget* parent = nullptr);
// Text from outside the program (a status, a failure, release notes): it wraps
// with no line limit and breaks a word that is wider than the line.
LineLimitedLabel* makeWrappingText(const QFont& font, const QColor& colour, QWidget* parent = nullptr);

// The one-character ellipsis that shortened texts end in.
const QString& ellipsis();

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
    void changeEvent(QEvent* event) override;

  private:
    // What shows at a width of the contents, kept for the last few widths asked
    // (layouts ask again and again while they settle).
    struct Shown {
        int width;
        QString text;
        int height = -1;  // of the text laid out at that width; -1 until asked
    };
    Shown& shownAt(int width) const;
    QString limitedText(int width) const;
    // How many characters of a clamped text are laid out first at a width: a few
    // hundred at the popup's widths, more only when they do not fill the shown lines.
    qsizetype firstPieceLength(int width) const;
    bool enoughToClamp(const QString& laid, const std::vector<std::pair<int, int>>& lines, int width) const;
    QString shownLines(const QString& laid, const std::vector<std::pair<int, int>>& lines, int width) const;
    int maxLines_;
    QString fullText_;
    mutable std::vector<Shown> shown_;
};

}  // namespace plumo
