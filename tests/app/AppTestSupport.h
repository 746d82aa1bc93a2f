#pragma once

// Shared pieces of the shell's tests: the one QApplication, a stand-in tray
// item, an answerer for modal prompts, and screenshots.

#include "app/StatusItem.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plumo::test {

// The process's QApplication, made on first use (offscreen under CTest).
QApplication& application();

// Saves a picture of `widget` as <build>/screenshots/<name>.png.
void saveScreenshot(QWidget& widget, const std::string& name);

// How many pixels of `icon`, drawn at `scale` over a panel of `panel` colour,
// stand out from the panel (a clear difference in lightness).
int pixelsStandingOut(const QIcon& icon, const QColor& panel, qreal scale = 1.0);

// "hello world" spoken by espeak-ng, as 48 kHz mono floats; empty when the tools fail.
std::vector<float> spokenHelloWorld();
// The same phrase, or where the tools fail a second of a tone, which does as well
// for a model that answers its fixed text to any audio.
std::vector<float> spokenPhraseOrTone();

// The texts of one of Plumo's windows, as the accessibility driver lists them
// (from `header` to the next window's); empty when that window is not listed.
std::string windowTexts(const std::string& texts, const std::string& header);

// How often `part` stands in `text`, not overlapping.
int count(const std::string& text, const std::string& part);

// Runs the event loop until `done` holds or `timeoutMs` passes.
bool processEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// A tray item with no tray host behind it.
class FakeStatusItem final : public StatusItem {
  public:
    bool hosted = true;
    std::vector<QIcon> images;
    QString toolTip;
    int menusShown = 0;
    QMenu* lastMenu = nullptr;
    QRect place{600, 0, 24, 24};
    std::function<void(Click)> handler;

    bool isHosted() const override { return hosted; }
    void setImage(const QIcon& image) override { images.push_back(image); }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setClickHandler(std::function<void(Click)> h) override { handler = std::move(h); }
    QRect geometry() const override { return place; }
    void popUpMenu(QMenu& menu) override {
        ++menusShown;
        lastMenu = &menu;
    }
    void click(Click click) { handler(click); }
};

// Answers the modal prompts as they come up, the way a user would: for each
// prompt, the next answer in the list. Records which prompts showed.
class ModalAnswerer {
  public:
    enum class Answer { firstButton, laterButton, returnKey, closeButton };

    explicit ModalAnswerer(std::vector<Answer> answers);
    ~ModalAnswerer();

    // "alert" or "panel", in the order they came up.
    std::vector<std::string> shown;
    // Called while each prompt is on screen, before it is answered.
    std::function<void(QWidget& prompt)> whileShown;

  private:
    void poll();

    std::vector<Answer> answers_;
    std::size_t next_ = 0;
    QWidget* answered_ = nullptr;
    QTimer timer_;
};

}  // namespace plumo::test
