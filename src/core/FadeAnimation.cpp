/*
 * Moves a value from its current reading to a target over a duration, writing eased values at
 * frames posted to the Scheduler. Only current_ owns the active Run, and each posted frame holds a
 * weak pointer to it. Starting a new run or cancelling drops the old Run, so its pending frames
 * find nothing and stop.
 */
#include "core/FadeAnimation.h"

#include <algorithm>
#include <utility>

namespace plumo {
namespace {

// Slow start, slow end.
double easeInOut(double progress) {
    // Smoothstep: 0 maps to 0, 0.5 to 0.5 and 1 to 1.
    return progress * progress * (3.0 - 2.0 * progress);
}

}  // namespace

struct FadeAnimation::Run {
    double from;
    double to;
    Milliseconds duration;
    int frameCount;
    int frame = 0;
    std::function<void()> completion;

    // Frames sit at whole milliseconds that add up to the duration exactly.
    Milliseconds offsetOf(int k) const { return duration * k / frameCount; }
};

FadeAnimation::FadeAnimation(Scheduler& scheduler, std::function<double()> read,
                             std::function<void(double)> write)
    : scheduler_(scheduler), read_(std::move(read)), write_(std::move(write)) {}

FadeAnimation::~FadeAnimation() = default;

void FadeAnimation::run(double target, Milliseconds duration, std::function<void()> completion) {
    // This is a ceiling division, and a zero duration still gets one frame. Were the interval 16
    // ms, 100 ms would give 7 frames.
    int frames = static_cast<int>((duration + frameInterval - Milliseconds(1)) / frameInterval);
    current_ =
        std::make_shared<Run>(Run{read_(), target, duration, std::max(frames, 1), 0, std::move(completion)});
    scheduleFrame(current_);
}

void FadeAnimation::cancel() {
    current_.reset();
}

void FadeAnimation::scheduleFrame(const std::shared_ptr<Run>& run) {
    // For 100 ms over 7 frames the offsets are 14, 28, 42, 57, 71, 85 and 100, so the delays are
    // 14, 14, 14, 15, 14, 14 and 15.
    Milliseconds delay = run->offsetOf(run->frame + 1) - run->offsetOf(run->frame);
    std::weak_ptr<Run> weak = run;
    scheduler_.postAfter(delay, [this, weak] {
        if (auto live = weak.lock())
            showFrame(live);
    });
}

void FadeAnimation::showFrame(const std::shared_ptr<Run>& run) {
    ++run->frame;
    double progress = static_cast<double>(run->frame) / run->frameCount;
    // The last frame writes the exact target rather than a computed value.
    write_(run->frame == run->frameCount ? run->to : run->from + (run->to - run->from) * easeInOut(progress));
    if (run->frame < run->frameCount) {
        scheduleFrame(run);
        return;
    }
    // current_ is cleared before the completion runs, so a run the completion starts is not
    // cleared afterwards.
    current_.reset();
    if (run->completion)
        run->completion();
}

}  // namespace plumo
