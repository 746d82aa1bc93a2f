/*
 * Gives the app tests one lazily built QApplication, helpers that run its event loop until a
 * condition holds, save widget screenshots and measure icon contrast, and a prompt answerer.
 * ModalAnswerer polls the active modal widget every 10 ms and answers each new prompt once from
 * its list, so it has to exist before the code that opens prompts runs the event loop. The audio
 * helpers pipe espeak-ng through sox into 48 kHz mono floats and fall back to a tone. The text
 * helpers cut one window's block out of the accessibility listing and count phrases in it.
 */
#include "AppTestSupport.h"

#include "app/AssetImages.h"
#include "app/PermissionPrompts.h"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QPainter>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace plumo::test {

QApplication& application() {
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    // The lambda runs once, on first call; argc and argv are static because QApplication keeps
    // references to them for its whole life.
    static QApplication* app = [] {
        auto* created = new QApplication(argc, argv);
        // Keeps the application alive when a test closes its last window.
        QApplication::setQuitOnLastWindowClosed(false);
        registerAssetImages();
        return created;
    }();
    return *app;
}

void saveScreenshot(QWidget& widget, const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(PLUMO_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    widget.grab().save(QString::fromStdString((folder / (name + ".png")).string()));
}

int pixelsStandingOut(const QIcon& icon, const QColor& panel, qreal scale) {
    QImage canvas = icon.pixmap(QSize(24, 24), scale).toImage().convertToFormat(QImage::Format_ARGB32);
    canvas.setDevicePixelRatio(1.0);  // pixel for pixel
    // Drawing over a filled panel makes transparent icon pixels read as the panel colour, so they
    // never count.
    QImage shown(canvas.size(), QImage::Format_ARGB32);
    shown.fill(panel);
    {
        QPainter painter(&shown);
        painter.drawImage(0, 0, canvas);
    }
    int count = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            // Lightness runs 0 to 255; only a gap above 90 counts as standing out.
            if (std::abs(shown.pixelColor(x, y).lightness() - panel.lightness()) > 90)
                ++count;
        }
    }
    return count;
}

bool processEventsUntil(const std::function<bool()>& done, int timeoutMs) {
    // A condition that already holds returns true without processing any events; otherwise each
    // pass processes events for at most 20 ms.
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

ModalAnswerer::ModalAnswerer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

ModalAnswerer::~ModalAnswerer() {
    timer_.stop();
}

void ModalAnswerer::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == answered_ || !modal->isVisible())
        return;
    // Remembering the answered prompt keeps a dialog that stays up across timer ticks from being
    // answered twice.
    answered_ = modal;
    auto* alert = qobject_cast<QMessageBox*>(modal);
    auto* panel = qobject_cast<AccessibilityPanel*>(modal);
    shown.push_back(alert ? "alert" : panel ? "panel" : "other");
    if (whileShown)
        whileShown(*modal);
    // Once the list is used up, every further prompt gets laterButton.
    const Answer answer = next_ < answers_.size() ? answers_[next_++] : Answer::laterButton;
    switch (answer) {
        case Answer::firstButton:
            if (alert) {
                for (auto* button : alert->buttons()) {
                    if (button->text() == QLatin1String("Open Settings"))
                        button->click();
                }
            }
            if (panel)
                panel->systemSettingsButton()->click();
            break;
        case Answer::laterButton:
            for (auto* button : modal->findChildren<QPushButton*>()) {
                if (button->text() == QLatin1String("Later")) {
                    button->click();
                    break;
                }
            }
            break;
        case Answer::returnKey: {
            // Only a press is sent, no release.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(modal, &press);
            break;
        }
        case Answer::closeButton:
            modal->close();
            break;
    }
}

std::vector<float> spokenHelloWorld() {
    FILE* pipe = ::popen(
        "espeak-ng --stdout 'hello world' 2>/dev/null | "
        "sox -t wav - -t f32 -r 48000 -c 1 - 2>/dev/null",
        "r");
    if (!pipe)
        return {};
    std::vector<float> samples;
    float buffer[4096];
    // fread counts whole floats and returns 0 at end of stream or on error, which ends the loop.
    while (std::size_t n = std::fread(buffer, sizeof(float), std::size(buffer), pipe))
        samples.insert(samples.end(), buffer, buffer + n);
    // A failing pipeline discards even the samples already read.
    return ::pclose(pipe) == 0 ? samples : std::vector<float>{};
}

std::vector<float> spokenPhraseOrTone() {
    std::vector<float> samples = spokenHelloWorld();
    if (samples.empty()) {
        // 48000 samples make one second of a 440 Hz sine at amplitude 0.3.
        for (int i = 0; i < 48000; ++i) samples.push_back(0.3f * std::sin(i * 2 * 3.14159265f * 440 / 48000));
    }
    return samples;
}

std::string windowTexts(const std::string& texts, const std::string& header) {
    // The trailing newline makes the header match a whole line, so "window:Plumo" does not match
    // "window:Plumo|filler".
    const auto at = texts.find(header + "\n");
    if (at == std::string::npos)
        return {};
    const auto end = texts.find("\nwindow:", at + header.size());
    return texts.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    // Resuming past each match keeps counts from overlapping: "aaaa" holds "aa" twice.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace plumo::test
