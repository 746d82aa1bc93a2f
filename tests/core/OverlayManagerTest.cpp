// The overlay's states and timings in virtual time.

#include "core/OverlayWindow.h"
#include "fakes/FakeOverlaySurface.h"
#include "fakes/VirtualScheduler.h"
#include "support/OverlayOnScreen.h"
#include "support/QtApplication.h"
#include "support/QtMessageCapture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>

#include <filesystem>
#include <memory>

namespace plumo::test {
namespace {

using std::chrono::milliseconds;

class OverlayManagerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { app_ = new QtApplication("offscreen"); }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override {
        if (!app_->ok())
            GTEST_SKIP() << app_->error() << "; run this suite on its own";
        overlay_ = std::make_unique<OverlayManager>(scheduler_);
        screen_ = OverlayOnScreen::find();
        ASSERT_TRUE(screen_.panel && screen_.dot && screen_.label);
    }

    // Moves the clock to `at` after the start of the test.
    void at(milliseconds time) {
        ASSERT_GE(time, scheduler_.now());
        scheduler_.advance(time - scheduler_.now());
    }
    double panelAlpha() const { return screen_.panel->alphaValue(); }
    double dotAlpha() const { return screen_.dot->alphaValue(); }
    bool panelShown() const { return screen_.panel->isVisible(); }
    // Whether the dot stays at full strength from now until `end`, looked at
    // every few milliseconds; a pulse would dim it within one interval.
    bool dotSteadyUntil(milliseconds end) {
        for (milliseconds t = scheduler_.now(); t <= end; t += milliseconds(10)) {
            at(t);
            if (dotAlpha() != 1.0)
                return false;
        }
        return true;
    }

    static inline QtApplication* app_ = nullptr;
    VirtualScheduler scheduler_;
    std::unique_ptr<OverlayManager> overlay_;
    OverlayOnScreen screen_;
};

TEST_F(OverlayManagerTest, BuiltHiddenAndNeverShownBeforeTheFirstRecording) {
    EXPECT_FALSE(panelShown());
    EXPECT_EQ(scheduler_.pendingCount(), 0u) << "a pulse or a fade runs";
    EXPECT_EQ(screen_.panel->size(), QSize(160, 40));
    EXPECT_TRUE(dotSteadyUntil(milliseconds(5000)));
    EXPECT_FALSE(panelShown());
}

TEST_F(OverlayManagerTest, ShowRecordingFadesInAndPulsesTheDot) {
    overlay_->showRecording();
    EXPECT_TRUE(panelShown());
    EXPECT_EQ(screen_.label->text(), "Recording");
    EXPECT_FALSE(screen_.dot->isHidden());
    EXPECT_EQ(panelAlpha(), 0.0);

    at(milliseconds(90));
    EXPECT_GT(panelAlpha(), 0.0);
    EXPECT_LT(panelAlpha(), 1.0);
    at(milliseconds(180));
    EXPECT_EQ(panelAlpha(), 1.0);

    // Each tick of the 0.6 s timer starts a 0.55 s fade: to 0.3, back to 1.0, and so on.
    enum class Fade { none, dimming, brightening };
    struct Sample {
        int ms;
        double low, high;  // the dot's alpha lies within [low, high]
        Fade fade;         // which way the dot is going, seen over the next 20 ms
    };
    const Sample samples[] = {
        {599, 1.0, 1.0, Fade::none},           {875, 0.31, 0.99, Fade::dimming},  // tick at 0.6 s
        {1150, 0.3, 0.3, Fade::none},          {1199, 0.3, 0.3, Fade::none},
        {1475, 0.31, 0.99, Fade::brightening}, {1750, 1.0, 1.0, Fade::none},  // tick at 1.2 s
        {2075, 0.31, 0.99, Fade::dimming},     {2350, 0.3, 0.3, Fade::none},  // tick at 1.8 s
        {2675, 0.31, 0.99, Fade::brightening}, {2950, 1.0, 1.0, Fade::none},  // tick at 2.4 s
    };
    for (const auto& s : samples) {
        at(milliseconds(s.ms));
        SCOPED_TRACE(s.ms);
        const double alpha = dotAlpha();
        EXPECT_GE(alpha, s.low);
        EXPECT_LE(alpha, s.high);
        if (s.fade != Fade::none) {
            at(milliseconds(s.ms + 20));
            EXPECT_EQ(dotAlpha() < alpha, s.fade == Fade::dimming) << alpha << " then " << dotAlpha();
            EXPECT_NE(dotAlpha(), alpha);
        }
    }
    EXPECT_EQ(panelAlpha(), 1.0);
    EXPECT_TRUE(panelShown());
}

TEST_F(OverlayManagerTest, ShowRecordingAgainRestartsFadeAndPulse) {
    overlay_->showRecording();
    at(milliseconds(875));  // the dot half-way to 0.3
    ASSERT_LT(dotAlpha(), 1.0);

    overlay_->showRecording();
    EXPECT_EQ(dotAlpha(), 1.0);
    EXPECT_EQ(panelAlpha(), 0.0);
    at(milliseconds(875 + 180));
    EXPECT_EQ(panelAlpha(), 1.0);
    // The old schedule is gone: no tick at 1.2 s, the next one 0.6 s after the restart,
    // and it dims the dot again (the dot would stay at 1.0 if it brightened).
    at(milliseconds(875 + 599));
    EXPECT_EQ(dotAlpha(), 1.0);
    at(milliseconds(875 + 600 + 275));
    EXPECT_LT(dotAlpha(), 1.0);
}

TEST_F(OverlayManagerTest, TranscribingStopsThePulseAndHidesTheDotWithoutAnimation) {
    overlay_->showRecording();
    at(milliseconds(875));

    overlay_->showTranscribing();
    EXPECT_EQ(screen_.label->text(), "Transcribing");
    EXPECT_TRUE(screen_.dot->isHidden());
    // Without the dot the text is centred in the pill, not in the room beside the dot.
    const QRect label = screen_.label->geometry();
    EXPECT_EQ(label.left(), OverlayManager::panelWidth - 1 - label.right());
    EXPECT_EQ(dotAlpha(), 1.0);
    EXPECT_TRUE(dotSteadyUntil(milliseconds(5000)));
    EXPECT_EQ(scheduler_.pendingCount(), 0u) << "the pulse still ticks";
    EXPECT_EQ(panelAlpha(), 1.0);
    EXPECT_TRUE(panelShown());

    // The next recording brings the dot back.
    overlay_->showRecording();
    EXPECT_FALSE(screen_.dot->isHidden());
    EXPECT_EQ(screen_.label->text(), "Recording");
    EXPECT_GT(screen_.label->geometry().left(), screen_.dot->geometry().right());
}

TEST_F(OverlayManagerTest, HideFadesOutThenOrdersOutAtFullAlpha) {
    overlay_->showRecording();
    at(milliseconds(1000));

    overlay_->hide();
    EXPECT_EQ(dotAlpha(), 1.0);
    at(milliseconds(1090));
    EXPECT_GT(panelAlpha(), 0.0);
    EXPECT_LT(panelAlpha(), 1.0);
    EXPECT_TRUE(panelShown());
    at(milliseconds(1179));
    EXPECT_TRUE(panelShown());
    at(milliseconds(1180));
    EXPECT_FALSE(panelShown());
    EXPECT_EQ(panelAlpha(), 1.0);
    // The pulse stopped with the hide: nothing ticks any more, the dot stays lit.
    EXPECT_TRUE(dotSteadyUntil(milliseconds(3000)));
    EXPECT_EQ(scheduler_.pendingCount(), 0u) << "the pulse still ticks";

    // The next fade-in starts from 0 again.
    overlay_->showRecording();
    EXPECT_EQ(panelAlpha(), 0.0);
}

TEST_F(OverlayManagerTest, HideWhileHiddenStillRunsTheFade) {
    overlay_->hide();
    at(milliseconds(90));
    EXPECT_LT(panelAlpha(), 1.0);
    EXPECT_FALSE(panelShown());
    at(milliseconds(180));
    EXPECT_EQ(panelAlpha(), 1.0);
    EXPECT_FALSE(panelShown());
}

TEST_F(OverlayManagerTest, FadeInPrevailsOverAnEarlierFadeOut) {
    overlay_->showRecording();
    at(milliseconds(300));
    overlay_->hide();
    at(milliseconds(390));  // the fade-out half done

    overlay_->showRecording();
    at(milliseconds(2000));  // well past the fade-out's end
    EXPECT_TRUE(panelShown());
    EXPECT_EQ(panelAlpha(), 1.0);
    // Still pulsing: within the next interval the dot dims.
    EXPECT_FALSE(dotSteadyUntil(milliseconds(2000) + OverlayManager::pulseInterval +
                                OverlayManager::pulseFadeDuration));
}

TEST_F(OverlayManagerTest, LongTextIsCutAtItsEnd) {
    auto& label = *screen_.label;
    for (const char* text : {"Recording", "Transcribing"}) {
        label.setText(text);
        EXPECT_EQ(label.shownText(), text);
    }
    label.setText("Transcribing a very long sentence");
    const QString shown = label.shownText();
    EXPECT_TRUE(shown.startsWith("Tran")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(label.fontMetrics().horizontalAdvance(shown), 106);
}

TEST_F(OverlayManagerTest, DestroyedWhileAnimatingLeavesNothingBehind) {
    overlay_->showRecording();
    at(milliseconds(875));  // panel shown, dot fade and pulse timer running
    QPointer<QWidget> panel(screen_.panel);
    overlay_->hide();
    overlay_.reset();
    EXPECT_TRUE(panel.isNull()) << "the panel window goes with the overlay";
    for (QWidget* window : QApplication::topLevelWidgets()) {
        EXPECT_EQ(dynamic_cast<OverlayPanel*>(window), nullptr) << "an overlay window is left";
    }
    at(milliseconds(5000));  // pending frames and ticks find nothing to touch
    EXPECT_EQ(scheduler_.pendingCount(), 0u) << "a frame or tick keeps coming back";
}

// The offscreen platform, like Wayland's, has no window opacity: Qt would warn at
// every step of every fade.
TEST_F(OverlayManagerTest, FadesOnAPlatformWithoutWindowOpacityWriteNoWarning) {
    QtMessageCapture messages;
    overlay_->showRecording();
    at(milliseconds(1000));
    overlay_->showTranscribing();
    overlay_->hide();
    at(milliseconds(2000));
    EXPECT_FALSE(panelShown());
    EXPECT_TRUE(messages.messages().filter(QStringLiteral("opacity")).isEmpty())
        << messages.messages().join(QLatin1Char('\n')).toStdString();
}

}  // namespace
}  // namespace plumo::test

namespace plumo::test {
namespace {

// Where the desktop offers a surface of its own (the layer shell on native Wayland),
// the panel never becomes a window: its picture goes to the surface at every step,
// faded as the window would be, and the surface goes when the fade-out ends.
TEST_F(OverlayManagerTest, OnTheDesktopsOwnSurfaceThePanelIsAPictureAndNeverAWindow) {
    overlay_.reset();
    FakeOverlaySurface surface;
    overlay_ = std::make_unique<OverlayManager>(scheduler_, &surface);
    screen_ = OverlayOnScreen::find();
    ASSERT_TRUE(screen_.panel);

    const auto alphaAt = [](const QImage& picture, QPoint point) { return qAlpha(picture.pixel(point)); };
    const QPoint pill(9, 20);  // inside the rounded left end, clear of the dot
    const QPoint dot(24, 20);  // the dot's centre

    overlay_->showRecording();
    ASSERT_FALSE(surface.pictures.empty());
    EXPECT_TRUE(surface.shown);
    EXPECT_EQ(surface.bottomMargin, 40);
    EXPECT_EQ(surface.pictures.back().size(), QSize(160, 40));
    EXPECT_EQ(alphaAt(surface.pictures.back(), pill), 0) << "the fade starts transparent";

    at(milliseconds(180));
    const QImage recording = surface.pictures.back();
    EXPECT_GT(alphaAt(recording, pill), 200);
    EXPECT_EQ(alphaAt(recording, QPoint(0, 0)), 0) << "the corners stay clear";
    const QColor red = QColor::fromRgba(recording.pixel(dot));
    EXPECT_GT(red.red(), red.green() + 100) << "the red dot is in the picture";
    const std::size_t before = surface.pictures.size();
    at(milliseconds(900));
    EXPECT_GT(surface.pictures.size(), before) << "the pulse reaches the surface";

    overlay_->showTranscribing();
    const QColor noDot = QColor::fromRgba(surface.pictures.back().pixel(dot));
    EXPECT_LT(noDot.red(), noDot.green() + 40) << "no dot while transcribing";

    overlay_->hide();
    at(milliseconds(1000));
    EXPECT_TRUE(surface.shown) << "gone only at the end of the fade";
    at(milliseconds(1100));
    EXPECT_FALSE(surface.shown);
    EXPECT_EQ(surface.hides, 1);
    EXPECT_FALSE(panelShown()) << "the panel never became a window";

    // Shown again during a fade-out: the surface stays.
    overlay_->showRecording();
    overlay_->hide();
    at(milliseconds(1200));
    overlay_->showRecording();
    at(milliseconds(1500));
    EXPECT_TRUE(surface.shown);
    EXPECT_EQ(surface.hides, 1);
    EXPECT_FALSE(panelShown());
}

// Qt's own scale factor (QT_SCALE_FACTOR, which the compositor knows nothing of)
// makes Plumo's windows larger; the overlay on the desktop's own surface grows with
// them, drawn at the pixels it covers. Run at 1 here and at 2 as
// OverlayAtScale2.OnTheDesktopsSurface.
TEST_F(OverlayManagerTest, OnTheDesktopsOwnSurfaceTheOverlayScalesWithThePopup) {
    overlay_.reset();
    FakeOverlaySurface surface;
    overlay_ = std::make_unique<OverlayManager>(scheduler_, &surface);
    overlay_->showRecording();
    at(milliseconds(200));
    ASSERT_FALSE(surface.pictures.empty());
    const QImage picture = surface.pictures.back();

    bool set = false;
    double factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&set);
    if (!set)
        factor = 1.0;
    const QSizeF onScreen = QSizeF(picture.size()) / picture.devicePixelRatio();
    EXPECT_EQ(onScreen, QSizeF(160, 40) * factor)
        << "the compositor's units, which Qt's factor does not reach";
    EXPECT_EQ(surface.bottomMargin, static_cast<int>(40 * factor));
    // Drawn at that size, not stretched from a small picture: the dot's edge is as
    // sharp at every factor (one partly covered pixel between red and the pill).
    const int middle = picture.height() / 2;
    int blended = 0;
    for (int x = 0; x < picture.width() / 4; ++x) {
        const QColor c = QColor::fromRgba(picture.pixel(x, middle));
        if (c.red() > 100 && c.red() < 200 && c.red() > c.green() + 30)
            ++blended;
    }
    EXPECT_LE(blended, 4) << "a blurred dot edge";
    const auto folder = std::filesystem::path(PLUMO_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    const QString name = factor > 1 ? QStringLiteral("overlay-surface-recording@%1x").arg(factor)
                                    : QStringLiteral("overlay-surface-recording");
    EXPECT_TRUE(picture.save(QString::fromStdString((folder / (name.toStdString() + ".png")).string())));
}

}  // namespace
}  // namespace plumo::test
