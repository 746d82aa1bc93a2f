#pragma once

#include "support/TempDir.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_event_source;
struct wl_resource;

namespace plumo::test {

// A minimal Wayland compositor on a thread of its own that offers one seat and
// ext-data-control-v1, the protocol that newer compositors offer and that the
// compositors of these machines do not, beside the older wlroots data-control (whose
// use it only notes). It keeps the selection's source and plays the other clients:
// it asks the source for its data and replaces the selection.
class ExtDataControlServer {
  public:
    ExtDataControlServer();
    ~ExtDataControlServer();
    ExtDataControlServer(const ExtDataControlServer&) = delete;
    ExtDataControlServer& operator=(const ExtDataControlServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& socket() const { return socket_; }

    // Whether a client's source is the selection, and the types it offers.
    bool hasSelection();
    std::vector<std::string> offeredTypes();
    // Asks the selection's source for its data, as a reading client would; returns
    // the pipe's read end (the caller reads and closes it), -1 without a selection.
    int requestSelection(const std::string& mimeType);
    // Another client takes the selection: the source is told it was cancelled.
    void replaceSelection();
    // Whether a client asked the wlroots manager for a data device.
    bool wlrDeviceRequested();

    struct Source {
        std::vector<std::string> types;
        wl_resource* resource = nullptr;
    };
    Source* selection = nullptr;  // server thread only
    bool wlrDevice = false;       // server thread only

  private:
    // Runs `work` on the server's thread and waits for it.
    void run(const std::function<void()>& work);
    void serve();

    TempDir dir_;
    std::string socket_;
    wl_display* display_ = nullptr;
    int wakeFd_ = -1;
    wl_event_source* wake_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::function<void()>> queue_;
    unsigned long finished_ = 0;
    unsigned long posted_ = 0;
    bool stopping_ = false;
    bool ok_ = false;
};

}  // namespace plumo::test
