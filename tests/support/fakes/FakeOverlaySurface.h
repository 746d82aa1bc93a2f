#pragma once

#include "platform/OverlaySurface.h"

#include <QImage>

#include <vector>

namespace plumo {

// Keeps what the overlay shows on the desktop's own surface.
class FakeOverlaySurface final : public OverlaySurface {
  public:
    std::vector<QImage> pictures;  // every picture shown, in order
    int bottomMargin = -1;         // of the latest showing
    bool shown = false;
    int hides = 0;

    void show(const QImage& picture, int margin) override {
        pictures.push_back(picture);
        bottomMargin = margin;
        shown = true;
    }
    void hide() override {
        shown = false;
        ++hides;
    }
};

}  // namespace plumo
