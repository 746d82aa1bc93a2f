// The overlay's states and timings in virtual time.

#include "core/OverlayWindow.h"
#include "fakes/VirtualScheduler.h"
#include "support/QtApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>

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
    }

    // Moves the clock to `at` after the start of the test.
    void at(milliseconds time) {
        ASSERT_GE(time, scheduler_.now());
        scheduler_.advance(time - scheduler_.now());
    }
    double panelAlpha() const { return overlay_->panel().alphaValue(); }
    double dotAlpha() const { return overlay_->dot().alphaValue(); }
    bool panelShown() const { return overlay_->panel().isVisible(); }

    static inline QtApplication* app_ = nullptr;
    VirtualScheduler scheduler_;
    std::unique_ptr<OverlayManager> overlay_;
};

TEST_F(OverlayManagerTest, BuiltHiddenAndNeverShownBeforeTheFirstRecording) {
    EXPECT_FALSE(panelShown());
    EXPECT_FALSE(overlay_->isPulsing());
    EXPECT_EQ(overlay_->panel().size(), QSize(160, 40));
    at(milliseconds(5000));
    EXPECT_FALSE(panelShown());
}

TEST_F(OverlayManagerTest, ShowRecordingFadesInAndPulsesTheDot) {
    overlay_->showRecording();
    EXPECT_TRUE(panelShown());
    EXPECT_EQ(overlay_->label().text(), "Recording");
    EXPECT_FALSE(overlay_->dot().isHidden());
    EXPECT_EQ(panelAlpha(), 0.0);

    at(milliseconds(90));
    EXPECT_GT(panelAlpha(), 0.0);
    EXPECT_LT(panelAlpha(), 1.0);
    at(milliseconds(180));
    EXPECT_EQ(panelAlpha(), 1.0);

    // Each tick of the 0.6 s timer starts a 0.55 s fade: to 0.3, back to 1.0, and so on.
    struct Sample {
        int ms;
        double low, high;  // the dot's alpha lies within [low, high]
        bool nextStepDims;
    };
    const Sample samples[] = {
        {599, 1.0, 1.0, true},    {875, 0.31, 0.99, false}, {1150, 0.3, 0.3, false}, {1199, 0.3, 0.3, false},
        {1475, 0.31, 0.99, true}, {1750, 1.0, 1.0, true},   {2350, 0.3, 0.3, false}, {2950, 1.0, 1.0, true},
    };
    for (const auto& s : samples) {
        at(milliseconds(s.ms));
        SCOPED_TRACE(s.ms);
        EXPECT_GE(dotAlpha(), s.low);
        EXPECT_LE(dotAlpha(), s.high);
        EXPECT_EQ(overlay_->dotPulseUp(), s.nextStepDims);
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
    EXPECT_TRUE(overlay_->dotPulseUp());
    EXPECT_EQ(panelAlpha(), 0.0);
    at(milliseconds(875 + 180));
    EXPECT_EQ(panelAlpha(), 1.0);
    // The old schedule is gone: no tick at 1.2 s, the next one 0.6 s after the restart.
    at(milliseconds(875 + 599));
    EXPECT_EQ(dotAlpha(), 1.0);
    at(milliseconds(875 + 600 + 275));
    EXPECT_LT(dotAlpha(), 1.0);
}

TEST_F(OverlayManagerTest, TranscribingStopsThePulseAndHidesTheDotWithoutAnimation) {
    overlay_->showRecording();
    at(milliseconds(875));

    overlay_->showTranscribing();
    EXPECT_EQ(overlay_->label().text(), "Transcribing");
    EXPECT_TRUE(overlay_->dot().isHidden());
    // Without the dot the text is centred in the pill, not in the room beside the dot.
    const QRect label = overlay_->label().geometry();
    EXPECT_EQ(label.left(), OverlayManager::panelWidth - 1 - label.right());
    EXPECT_EQ(dotAlpha(), 1.0);
    EXPECT_FALSE(overlay_->isPulsing());
    at(milliseconds(5000));
    EXPECT_EQ(dotAlpha(), 1.0);
    EXPECT_EQ(panelAlpha(), 1.0);
    EXPECT_TRUE(panelShown());

    // The next recording brings the dot back.
    overlay_->showRecording();
    EXPECT_FALSE(overlay_->dot().isHidden());
    EXPECT_EQ(overlay_->label().text(), "Recording");
    EXPECT_GT(overlay_->label().geometry().left(), overlay_->dot().geometry().right());
}

TEST_F(OverlayManagerTest, HideFadesOutThenOrdersOutAtFullAlpha) {
    overlay_->showRecording();
    at(milliseconds(1000));

    overlay_->hide();
    EXPECT_FALSE(overlay_->isPulsing());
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
    EXPECT_TRUE(overlay_->isPulsing());
}

TEST_F(OverlayManagerTest, LongTextIsCutAtItsEnd) {
    auto& label = overlay_->label();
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
    QPointer<QWidget> panel(const_cast<OverlayPanel*>(&overlay_->panel()));
    overlay_->hide();
    overlay_.reset();
    EXPECT_TRUE(panel.isNull()) << "the panel window goes with the overlay";
    for (QWidget* window : QApplication::topLevelWidgets()) {
        EXPECT_EQ(dynamic_cast<OverlayPanel*>(window), nullptr) << "an overlay window is left";
    }
    at(milliseconds(5000));  // pending frames and ticks find nothing to touch
    EXPECT_EQ(scheduler_.pendingCount(), 0u) << "a frame or tick keeps coming back";
}

}  // namespace
}  // namespace plumo::test
