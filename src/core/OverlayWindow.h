#pragma once

#include "core/FadeAnimation.h"
#include "core/RecordingOverlay.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>

namespace plumo {

class OverlaySurface;
class RepeatingTimer;
class Scheduler;

// The overlay's window: a dark pill that floats above other windows and never
// takes the keyboard focus or the mouse clicks.
class OverlayPanel final : public QWidget {
  public:
    OverlayPanel();

    // The window's opacity, kept exactly (the window system rounds it to 8 bits).
    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha);
    // Clips the window to its pill shape; needed when nothing composites its
    // transparent corners away.
    void setClippedToShape(bool clipped);
    // The panel as it would show on screen, its opacity included, drawn at `scale`
    // pixels per logical pixel.
    QImage picture(int scale);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double alpha_ = 1.0;
};

// The red dot that pulses while the microphone is recorded.
class OverlayDot final : public QWidget {
  public:
    explicit OverlayDot(QWidget* parent);

    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double alpha_ = 1.0;
};

// The one-line state text, centred in its box and cut at the end when too long.
class OverlayLabel final : public QWidget {
  public:
    explicit OverlayLabel(QWidget* parent);

    QString text() const { return text_; }
    void setText(const QString& text);
    // The text as it fits the label's width.
    QString shownText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

// Owns the overlay window for the life of the program and runs its states:
// hidden, recording (pulsing dot), transcribing, fading out. Main thread only.
class OverlayManager final : public RecordingOverlay {
  public:
    static constexpr int panelWidth = 160;
    static constexpr int panelHeight = 40;
    // The panel's bottom edge above the bottom of the screen.
    static constexpr int bottomMargin = 40;
    // Qt's own scale factor over the screen's (QT_SCALE_FACTOR), 1 when none is set.
    static double toolkitScaleFactor();
    static constexpr Milliseconds fadeDuration{180};
    static constexpr Milliseconds pulseInterval{600};
    static constexpr Milliseconds pulseFadeDuration{550};
    static constexpr double pulseDimAlpha = 0.3;

    // Builds the panel (not shown). Needs the Qt application object. With a
    // `surface` (which outlives the manager), the panel is never a window of its
    // own: its picture is shown on that surface at every change.
    explicit OverlayManager(Scheduler& scheduler, OverlaySurface* surface = nullptr);
    ~OverlayManager() override;

    void showRecording() override;
    void showTranscribing() override;
    void hide() override;

  private:
    void placeLabel(bool besideDot);
    void setupPanel();
    void startPulse();
    void stopPulse();
    void fadeIn();
    void fadeOut();
    void pulseStep();
    void presentPicture();

    Scheduler& scheduler_;
    OverlaySurface* surface_;
    bool onSurface_ = false;  // from a fade-in to the end of the fade-out
    std::unique_ptr<OverlayPanel> panel_;
    OverlayDot* dot_ = nullptr;      // owned by the panel
    OverlayLabel* label_ = nullptr;  // owned by the panel
    std::unique_ptr<RepeatingTimer> pulseTimer_;
    bool dotPulseUp_ = true;  // the next pulse step dims the dot
    std::unique_ptr<FadeAnimation> panelFade_;
    std::unique_ptr<FadeAnimation> dotFade_;
};

}  // namespace plumo
