#pragma once

#include "views/MenuBarViewState.h"
#include "views/PopupSelector.h"
#include "views/RenderScheduler.h"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <string>
#include <vector>

namespace plumo {

struct DesktopSession;

// The contents of the Audio, Output, General, Keyboard Shortcut, Input, About
// and Acknowledgements cards.
QWidget* audioSectionContent(ViewContext& context);
QWidget* outputSectionContent(ViewContext& context);
QWidget* generalSectionContent(ViewContext& context);
QWidget* keyboardShortcutSectionContent(ViewContext& context);
QWidget* inputSectionContent(ViewContext& context);
QWidget* aboutSectionContent();
QWidget* acknowledgementsSectionContent(ViewContext& context);

// The key selector with the hint below it.
class KeyboardShortcutSection final : public QWidget {
    Q_OBJECT
  public:
    explicit KeyboardShortcutSection(ViewContext& context, QWidget* parent = nullptr);

  private:
    void render();
    ViewContext& context_;
    PopupSelector* selector_;
    QLabel* hint_;
    RenderScheduler renderer_;
};

// The microphone selector: it shows the listed devices and stores the choice;
// the transcription manager follows the stored choice.
class InputSection final : public QWidget {
    Q_OBJECT
  public:
    explicit InputSection(ViewContext& context, QWidget* parent = nullptr);

  private:
    void render();
    ViewContext& context_;
    PopupSelector* selector_;
    std::vector<std::pair<std::string, std::string>> listed_;  // id, name
    RenderScheduler renderer_;
};

// One acknowledgement: the project's name over its publisher and licence, an
// arrow at the trailing edge; the whole row opens the project's page.
// The Keyboard Shortcut caption's second sentence: what the key needs here.
QString keyAccessText(const DesktopSession& session);

class AcknowledgementRow final : public QAbstractButton {
    Q_OBJECT
  public:
    AcknowledgementRow(const QString& name, const QString& publisher, const QString& licence, QUrl link,
                       QWidget* parent = nullptr);
    const QUrl& link() const { return link_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QUrl link_;
    bool hovered_ = false;
};

}  // namespace plumo
