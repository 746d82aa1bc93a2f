// The overlay on a private X display without a window manager or compositor:
// where it appears, what it looks like, and that the focus and the clicks stay
// with the window below it.

#include "core/OverlayWindow.h"
#include "fakes/VirtualScheduler.h"
#include "support/OverlayOnScreen.h"
#include "support/QtApplication.h"
#include "support/process/Process.h"
#include "support/x11/XcbQtSuite.h"
#include "support/x11/XvfbServer.h"

#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace plumo::test {
namespace {

using std::chrono::milliseconds;

// Bottom centre of the suite's 1280 x 800 display, its bottom edge 40 px above the screen's.
const QRect expectedPanelRect(560, 720, 160, 40);
const QColor deskColor(235, 235, 228);

// A light window around the overlay's place, with a text field that has the
// keyboard focus; it counts the mouse presses that reach it.
class Desk final : public QWidget {
  public:
    Desk() {
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, deskColor);
        setPalette(p);
        field = new QLineEdit(this);
        (new QVBoxLayout(this))->addWidget(field, 0, Qt::AlignTop);
        // Small enough that Qt converts its pixels without helper threads.
        setGeometry(expectedPanelRect.adjusted(-120, -120, 120, 40));
    }
    QLineEdit* field;
    int presses = 0;

  protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    runCommand(argv, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

QImage grabScreen(const QRect& area) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage();
}

bool isDark(QColor c) {
    return c.red() < 70 && c.green() < 70 && c.blue() < 70;
}
bool isRed(QColor c) {
    return c.red() > 180 && c.green() < 110 && c.blue() < 110;
}
bool isDesk(QColor c) {
    return c.rgb() == deskColor.rgb();
}

class OverlayWindowX11 : public XcbQtSuite {
  protected:
    void SetUp() override {
        XcbQtSuite::SetUp();
        if (setUpFailedOrSkipped())
            return;
        desk_ = std::make_unique<Desk>();
        desk_->show();
        desk_->activateWindow();
        desk_->field->setFocus();
        ASSERT_TRUE(processEventsUntil([&] { return desk_->isActiveWindow() && desk_->field->hasFocus(); }));
        ASSERT_TRUE(processEventsUntil([&] {
            return isDesk(grabScreen(expectedPanelRect).pixelColor(80, 20));
        })) << "the desk is not on screen";
        overlay_ = std::make_unique<OverlayManager>(scheduler_);
    }

    void TearDown() override {
        overlay_.reset();
        desk_.reset();
        processEventsFor(milliseconds(10));
    }

    // Shows the recording state and lets its fade-in finish.
    void showRecording() {
        overlay_->showRecording();
        scheduler_.advance(OverlayManager::fadeDuration);
        ASSERT_TRUE(processEventsUntil([&] {
            return isDark(grabScreen(expectedPanelRect).pixelColor(130, 20));
        })) << "the overlay did not appear where expected";
    }

    std::string deskWindowId() const { return std::to_string(desk_->winId()); }

    VirtualScheduler scheduler_;
    std::unique_ptr<Desk> desk_;
    std::unique_ptr<OverlayManager> overlay_;
};

TEST_F(OverlayWindowX11, AppearsAtTheBottomCentreOfThePrimaryScreen) {
    showRecording();
    const OverlayPanel* panel = OverlayOnScreen::find().panel;
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->geometry(), expectedPanelRect);

    // What the X server says, not only what Qt asked for.
    std::string info;
    runCommand({"xwininfo", "-id", std::to_string(panel->winId())}, &info);
    EXPECT_NE(info.find("Absolute upper-left X:  560"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  720"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 160"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 40"), std::string::npos) << info;
}

TEST_F(OverlayWindowX11, KeyboardFocusStaysWithTheFieldBelow) {
    ASSERT_EQ(xdotool({"getwindowfocus"}), deskWindowId());
    showRecording();
    processEventsFor(milliseconds(50));

    EXPECT_EQ(xdotool({"getwindowfocus"}), deskWindowId());
    EXPECT_TRUE(desk_->isActiveWindow());
    EXPECT_TRUE(desk_->field->hasFocus());
    xdotool({"type", "--delay", "0", "ok"});
    EXPECT_TRUE(processEventsUntil([&] { return desk_->field->text() == "ok"; }))
        << desk_->field->text().toStdString();
}

TEST_F(OverlayWindowX11, ClicksPassThroughToTheWindowBelow) {
    showRecording();
    const QPoint centre = expectedPanelRect.center();
    xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"});
    EXPECT_TRUE(processEventsUntil([&] { return desk_->presses == 1; })) << "presses: " << desk_->presses;
}

TEST_F(OverlayWindowX11, LooksRightInEachState) {
    const auto folder = std::filesystem::path(PLUMO_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    // The pill with a margin of desk around it.
    const QRect area = expectedPanelRect.adjusted(-20, -20, 20, 20);
    const QPoint dotCentre(20 + 18 + 6, 20 + 20);
    const QPoint pillCorner(20, 20);  // outside the rounded end

    showRecording();
    QImage recording = grabScreen(area);
    ASSERT_TRUE(recording.save(QString::fromStdString((folder / "overlay-recording.png").string())));
    EXPECT_TRUE(isRed(recording.pixelColor(dotCentre)));
    EXPECT_TRUE(isDesk(recording.pixelColor(pillCorner))) << "the corners are not cut away";
    EXPECT_TRUE(isDesk(recording.pixelColor(10, 10)));

    overlay_->showTranscribing();
    ASSERT_TRUE(processEventsUntil([&] { return isDark(grabScreen(area).pixelColor(dotCentre)); }))
        << "the dot is still shown";
    QImage transcribing = grabScreen(area);
    ASSERT_TRUE(transcribing.save(QString::fromStdString((folder / "overlay-transcribing.png").string())));
    EXPECT_TRUE(isDesk(transcribing.pixelColor(pillCorner)));

    // The text is white and lies between the pill's margins (x 18..142 of the pill).
    int whiteLeft = area.width(), whiteRight = -1;
    for (int y = 20; y < 60; ++y) {
        for (int x = 0; x < area.width(); ++x) {
            QColor c = transcribing.pixelColor(x, y);
            if (c.red() > 200 && c.green() > 200 && c.blue() > 200 && !isDesk(c)) {
                whiteLeft = std::min(whiteLeft, x - 20);
                whiteRight = std::max(whiteRight, x - 20);
            }
        }
    }
    // Without the dot, "Transcribing" is centred in the pill (160 wide), inside its margins.
    EXPECT_GE(whiteLeft, 18);
    EXPECT_LE(whiteRight, 142);
    EXPECT_LE(std::abs(whiteLeft - (159 - whiteRight)), 2) << "the text is off centre";
    EXPECT_GT(whiteRight - whiteLeft, 40) << "no text drawn";
}

// A refusal of the key: the pill grows to hold its words whole, centred where the
// recording pill stands, and goes by itself after a moment.
TEST_F(OverlayWindowX11, ANoticeShowsItsWordsWholeThenGoesByItself) {
    const auto folder = std::filesystem::path(PLUMO_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    const QString words = QStringLiteral("Speech model downloading \u2014 45 of 151 MB");
    overlay_->showNotice(words.toStdString());
    scheduler_.advance(OverlayManager::fadeDuration);
    const OverlayPanel* panel = OverlayOnScreen::find().panel;
    ASSERT_NE(panel, nullptr);
    const QRect pill = panel->geometry();
    EXPECT_GT(pill.width(), OverlayManager::panelWidth);
    EXPECT_LE(pill.width(), OverlayManager::noticeMaxWidth);
    EXPECT_EQ(pill.height(), OverlayManager::panelHeight);
    EXPECT_LE(std::abs(pill.center().x() - expectedPanelRect.center().x()), 1);
    EXPECT_EQ(pill.bottom(), expectedPanelRect.bottom());
    EXPECT_EQ(overlay_->shownLabelText(), words) << "the words are cut";

    const QRect area = pill.adjusted(-20, -20, 20, 20);
    ASSERT_TRUE(processEventsUntil([&] { return isDark(grabScreen(area).pixelColor(30, 40)); }))
        << "the notice's pill does not reach past the recording pill";
    const QImage notice = grabScreen(area);
    ASSERT_TRUE(notice.save(QString::fromStdString((folder / "overlay-notice.png").string())));
    EXPECT_TRUE(isDesk(notice.pixelColor(20, 20))) << "the corners are not cut away";
    // White text from near one end of the pill to near the other.
    int whiteLeft = area.width(), whiteRight = -1;
    for (int y = 20; y < 60; ++y) {
        for (int x = 0; x < area.width(); ++x) {
            const QColor c = notice.pixelColor(x, y);
            if (c.red() > 200 && c.green() > 200 && c.blue() > 200 && !isDesk(c)) {
                whiteLeft = std::min(whiteLeft, x - 20);
                whiteRight = std::max(whiteRight, x - 20);
            }
        }
    }
    EXPECT_GE(whiteLeft, 16);
    EXPECT_LE(whiteRight, pill.width() - 16);
    EXPECT_GT(whiteRight - whiteLeft, pill.width() - 60);
    // The same pill drawn for a screen at twice the scale.
    const QImage twice = overlay_->panel().picture(2);
    EXPECT_EQ(twice.size(), pill.size() * 2);
    ASSERT_TRUE(twice.save(QString::fromStdString((folder / "overlay-notice@2x.png").string())));

    // It goes by itself, and the next recording has the usual pill.
    scheduler_.advance(OverlayManager::noticeDuration);
    scheduler_.advance(OverlayManager::fadeDuration);
    EXPECT_TRUE(processEventsUntil([&] { return !panel->isVisible(); }));
    showRecording();
    EXPECT_EQ(panel->geometry(), expectedPanelRect);
}

// A recording started while a notice shows is not faded out by the notice's end.
TEST_F(OverlayWindowX11, ARecordingOutlastsTheNoticeBeforeIt) {
    overlay_->showNotice("Speech model loading");
    scheduler_.advance(OverlayManager::fadeDuration);
    showRecording();
    scheduler_.advance(OverlayManager::noticeDuration);
    scheduler_.advance(OverlayManager::fadeDuration);
    processEventsFor(milliseconds(20));
    const OverlayPanel* panel = OverlayOnScreen::find().panel;
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(overlay_->labelText(), QStringLiteral("Recording"));
}

}  // namespace
}  // namespace plumo::test
