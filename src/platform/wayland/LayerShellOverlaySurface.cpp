/*
 * Shows a picture on screen as a layer-shell surface and keeps it current as new pictures arrive.
 * show stores the picture as premultiplied ARGB32. It then either makes a surface, whose first
 * commit without a buffer brings a configure, or, once the surface is configured, copies the
 * picture into a free shared-memory Buffer, attaches it and commits. The configure and
 * buffer-release callbacks both call commitPicture again, so a picture that found no configured
 * surface or no free buffer is attached when one of these events arrives. hide and the
 * compositor's closed event destroy the surface, but the buffers outlive it and later showings
 * reuse them.
 */
#include "platform/wayland/LayerShellOverlaySurface.h"

#include "platform/Log.h"
#include "platform/wayland/WaylandConnection.h"

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace plumo {

namespace {

// Passed to get_layer_surface as the surface's namespace; the memfd name in freeBuffer uses the
// same text.
constexpr const char* kNamespace = "plumo-overlay";
// Two are enough while the compositor holds one; a few more cover a slow compositor.
constexpr std::size_t kMaxBuffers = 4;

}  // namespace

// One picture's worth of shared memory; busy from its attach until the compositor
// releases it.
struct LayerShellOverlaySurface::Buffer {
    // The compositor's handle on the memory at `data`; its release event is what clears `busy`.
    wl_buffer* buffer = nullptr;
    void* data = nullptr;
    // Width times height times four, as computed in freeBuffer; munmap needs this same length.
    std::size_t bytes = 0;
    int width = 0;
    int height = 0;
    // Set by commitPicture right after the commit and cleared by Listeners::release; freeBuffer
    // never hands out or erases a busy buffer.
    bool busy = false;
    // Lets the release callback, which receives only the Buffer, reach commitPicture and
    // `pictureWaiting_`.
    LayerShellOverlaySurface* owner = nullptr;

    // Either member may be unset when freeBuffer gave up part way, so each is freed only if
    // present.
    ~Buffer() {
        if (buffer)
            wl_buffer_destroy(buffer);
        if (data)
            ::munmap(data, bytes);
    }
};

struct LayerShellOverlaySurface::Listeners {
    // The configure must be acknowledged with its serial before the commit that follows, which is
    // why the ack comes before commitPicture; the suggested width and height are ignored.
    static void configure(void* data, zwlr_layer_surface_v1* layerSurface, std::uint32_t serial,
                          std::uint32_t, std::uint32_t) {
        auto* self = static_cast<LayerShellOverlaySurface*>(data);
        zwlr_layer_surface_v1_ack_configure(layerSurface, serial);
        self->configured_ = true;
        // The size is the one asked for; the picture is drawn at it whatever is suggested.
        self->commitPicture();
    }
    static void closed(void* data, zwlr_layer_surface_v1*) {
        // The output went away, say: the next showing makes a new surface.
        auto* self = static_cast<LayerShellOverlaySurface*>(data);
        // Destroying the surface also clears `configured_`, so commitPicture stops at once, and
        // the flag below keeps show from making a new surface until hide.
        self->destroySurface();
        self->closedUntilHidden_ = true;
    }
    static void release(void* data, wl_buffer*) {
        auto* buffer = static_cast<Buffer*>(data);
        // After this the released buffer, or another free one of the right size, can take a
        // picture that commitPicture could not place earlier.
        buffer->busy = false;
        if (buffer->owner->pictureWaiting_)
            buffer->owner->commitPicture();
    }

    static constexpr zwlr_layer_surface_v1_listener layerSurfaceListener{configure, closed};
    static constexpr wl_buffer_listener bufferListener{release};
};

// Returns nullptr unless the connection is live and has the layer shell, compositor and shm
// globals; the constructor is private, so every instance has passed this check.
std::unique_ptr<LayerShellOverlaySurface> LayerShellOverlaySurface::create(
    std::shared_ptr<WaylandConnection> connection) {
    if (!connection || connection->lost() || !connection->layerShell() || !connection->compositor() ||
        !connection->shm())
        return nullptr;
    return std::unique_ptr<LayerShellOverlaySurface>(new LayerShellOverlaySurface(std::move(connection)));
}

LayerShellOverlaySurface::LayerShellOverlaySurface(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {}

// The surface goes before the buffers that may still be attached to it, and the flush sends the
// destroy requests before this object's share of the connection is released.
LayerShellOverlaySurface::~LayerShellOverlaySurface() {
    destroySurface();
    buffers_.clear();
    connection_->flush();
}

// The latest picture and margin are always kept, even when nothing can be shown now, so a later
// configure or release attaches the newest one. An existing surface that is not yet configured
// already has a configure on the way, so nothing more is done for it.
void LayerShellOverlaySurface::show(const QImage& picture, int bottomMargin) {
    picture_ = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The ratio is copied across explicitly: makeSurface divides by it for the logical size, and
    // commitPicture uses it as the buffer scale.
    picture_.setDevicePixelRatio(picture.devicePixelRatio());
    pictureWaiting_ = true;
    // The margin takes effect only when makeSurface runs; a surface already showing keeps the
    // margin it was made with.
    bottomMargin_ = bottomMargin;
    // After a closed event nothing new is made until hide clears the flag, but the picture is
    // still stored.
    if (connection_->lost() || closedUntilHidden_)
        return;
    if (!surface_) {
        makeSurface();
    } else if (configured_) {
        commitPicture();
    }
}

// Clears everything show kept and lifts the closed block, then flushes so that the overlay
// disappears without waiting for other traffic.
void LayerShellOverlaySurface::hide() {
    picture_ = QImage();
    pictureWaiting_ = false;
    closedUntilHidden_ = false;
    destroySurface();
    connection_->flush();
}

void LayerShellOverlaySurface::makeSurface() {
    surface_ = wl_compositor_create_surface(connection_->compositor());
    // An empty input region: clicks go to the window below.
    wl_region* nothing = wl_compositor_create_region(connection_->compositor());
    wl_surface_set_input_region(surface_, nothing);
    wl_region_destroy(nothing);

    layerSurface_ = zwlr_layer_shell_v1_get_layer_surface(connection_->layerShell(), surface_, nullptr,
                                                          ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, kNamespace);
    zwlr_layer_surface_v1_add_listener(layerSurface_, &Listeners::layerSurfaceListener, this);
    // The layer surface is sized in logical units: a 400×100 picture with a device pixel ratio of
    // 2 asks for 200×50.
    const qreal scale = picture_.devicePixelRatio();
    zwlr_layer_surface_v1_set_size(layerSurface_,
                                   static_cast<std::uint32_t>(std::lround(picture_.width() / scale)),
                                   static_cast<std::uint32_t>(std::lround(picture_.height() / scale)));
    // Only the bottom edge: centred horizontally, `bottomMargin_` above the screen's
    // edge, whatever panels reserve there (-1).
    zwlr_layer_surface_v1_set_anchor(layerSurface_, ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM);
    // The arguments run top, right, bottom, left.
    zwlr_layer_surface_v1_set_margin(layerSurface_, 0, 0, bottomMargin_, 0);
    zwlr_layer_surface_v1_set_exclusive_zone(layerSurface_, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layerSurface_,
                                                     ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    // The first commit carries no buffer; the compositor answers with a configure.
    wl_surface_commit(surface_);
    // The configure can only be handled when events are next dispatched, after this returns, so
    // clearing the flag here cannot overwrite it.
    configured_ = false;
    connection_->flush();
}

// The handles are nulled, so calling this again from hide or the destructor does nothing; the
// buffers are kept for reuse.
void LayerShellOverlaySurface::destroySurface() {
    if (layerSurface_)
        zwlr_layer_surface_v1_destroy(layerSurface_);
    if (surface_)
        wl_surface_destroy(surface_);
    layerSurface_ = nullptr;
    surface_ = nullptr;
    configured_ = false;
}

// Returns a free buffer of exactly this pixel size, or else makes one. Before making it, the first
// free buffer of another size is dropped. The list stays at kMaxBuffers or fewer. When every slot
// is busy, or shared memory fails, it returns nullptr and the caller waits for a release.
LayerShellOverlaySurface::Buffer* LayerShellOverlaySurface::freeBuffer(int width, int height) {
    for (auto& buffer : buffers_) {
        if (!buffer->busy && buffer->width == width && buffer->height == height)
            return buffer.get();
    }
    // A buffer of another size that is free makes room for one of this size.
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
        if (!(*it)->busy) {
            buffers_.erase(it);
            break;
        }
    }
    if (buffers_.size() >= kMaxBuffers)
        return nullptr;

    auto buffer = std::make_unique<Buffer>();
    buffer->owner = this;
    buffer->width = width;
    buffer->height = height;
    // Four bytes a pixel with no row padding: 400×100 takes 160000 bytes.
    buffer->bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    const int fd = ::memfd_create("plumo-overlay", MFD_CLOEXEC);
    if (fd < 0) {
        systemLog("[Overlay] No shared memory for the overlay's picture: " +
                  std::string(std::strerror(errno)));
        return nullptr;
    }
    if (::ftruncate(fd, static_cast<off_t>(buffer->bytes)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* data = ::mmap(nullptr, buffer->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    buffer->data = data;
    wl_shm_pool* pool = wl_shm_create_pool(connection_->shm(), fd, static_cast<std::int32_t>(buffer->bytes));
    // QImage's premultiplied ARGB32 is Wayland's ARGB8888 in memory (little endian).
    buffer->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_ARGB8888);
    // The pool and the fd can go once the buffer exists: the wl_buffer and the mapping keep the
    // memory alive.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    // The release listener receives the Buffer itself, not the surface.
    wl_buffer_add_listener(buffer->buffer, &Listeners::bufferListener, buffer.get());
    buffers_.push_back(std::move(buffer));
    return buffers_.back().get();
}

// Stops silently until there is a configured surface and a picture, on a live connection.
void LayerShellOverlaySurface::commitPicture() {
    if (!surface_ || !configured_ || picture_.isNull() || connection_->lost())
        return;
    Buffer* buffer = freeBuffer(picture_.width(), picture_.height());
    if (!buffer) {
        // Attached when the compositor gives a buffer back.
        pictureWaiting_ = true;
        return;
    }
    // Exactly width times four bytes are copied per row, the stride the wl_buffer was made with.
    const auto rowBytes = static_cast<std::size_t>(picture_.width()) * 4;
    for (int y = 0; y < picture_.height(); ++y)
        std::memcpy(static_cast<char*>(buffer->data) + static_cast<std::size_t>(y) * rowBytes,
                    picture_.constScanLine(y), rowBytes);
    wl_surface_attach(surface_, buffer->buffer, 0, 0);
    // set_buffer_scale exists only from wl_surface version 3. A ratio of 2 gives scale 2, so the
    // 400×100 buffer fills the 200×50 surface.
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(surface_)) >= 3)
        wl_surface_set_buffer_scale(surface_,
                                    static_cast<std::int32_t>(std::lround(picture_.devicePixelRatio())));
    // Damages the whole surface; INT32_MAX covers any size.
    wl_surface_damage(surface_, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(surface_);
    // Marked busy only after a successful commit; the compositor's release clears it.
    buffer->busy = true;
    pictureWaiting_ = false;
    connection_->flush();
}

}  // namespace plumo
