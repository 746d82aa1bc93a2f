#pragma once

#include "platform/OverlaySurface.h"

#include <QImage>

#include <memory>
#include <vector>

struct wl_surface;
struct zwlr_layer_surface_v1;

namespace plumo {

class WaylandConnection;

// The recording overlay as a layer-shell surface (zwlr_layer_shell_v1) on Plumo's
// own Wayland connection: on the overlay layer, above full-screen windows, anchored
// to the bottom edge of the output the compositor chooses, with no keyboard
// interactivity and an empty input region, so the compositor never gives it the
// focus or the pointer. Its pictures go to the compositor in shared memory. Each
// showing makes a new surface and hiding destroys it, as the protocol maps a layer
// surface once. Main thread only.
class LayerShellOverlaySurface final : public OverlaySurface {
  public:
    // None when the connection is missing or lost, or the compositor offers no layer
    // shell (GNOME's) or no shared memory.
    static std::unique_ptr<LayerShellOverlaySurface> create(std::shared_ptr<WaylandConnection> connection);
    ~LayerShellOverlaySurface() override;
    LayerShellOverlaySurface(const LayerShellOverlaySurface&) = delete;
    LayerShellOverlaySurface& operator=(const LayerShellOverlaySurface&) = delete;

    void show(const QImage& picture, int bottomMargin) override;
    void hide() override;

  private:
    struct Buffer;
    struct Listeners;
    explicit LayerShellOverlaySurface(std::shared_ptr<WaylandConnection> connection);
    void makeSurface();
    void destroySurface();
    void commitPicture();
    Buffer* freeBuffer(int width, int height);

    std::shared_ptr<WaylandConnection> connection_;
    wl_surface* surface_ = nullptr;
    zwlr_layer_surface_v1* layerSurface_ = nullptr;
    // The compositor has sent the first configure: pictures may be attached.
    bool configured_ = false;
    // The latest picture, kept until it can be attached (before the first configure,
    // or while every buffer is still the compositor's).
    QImage picture_;
    bool pictureWaiting_ = false;
    // The compositor closed the surface (its output went away): nothing more is
    // shown until the next showing, so that a closing output is not asked again
    // at every frame.
    bool closedUntilHidden_ = false;
    int bottomMargin_ = 0;
    std::vector<std::unique_ptr<Buffer>> buffers_;
};

}  // namespace plumo
