/*
 * Serves a tiny Wayland display on its own thread: a seat with no capabilities, an
 * ext-data-control manager that tracks sources and the one selection, and a wlroots data-control
 * manager that only records a get_device request before rejecting it. All protocol state lives on
 * the server thread. The public queries hand closures to run(), which wakes the event loop through
 * an eventfd and blocks until they have run there.
 */
#include "support/compositors/ExtDataControlServer.h"

#include "ext-data-control-v1-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"

#include <wayland-server.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace plumo::test {

namespace {

using Server = ExtDataControlServer;

Server* serverOf(wl_resource* resource) {
    return static_cast<Server*>(wl_resource_get_user_data(resource));
}

// wl_seat: no capabilities, nothing to hand out.
void seatGetDevice(wl_client*, wl_resource*, std::uint32_t) {}
// The three get_* requests do nothing; release stays null because the global is created at version
// 1, which predates that request.
const struct wl_seat_interface seatImplementation = {seatGetDevice, seatGetDevice, seatGetDevice, nullptr};

void bindSeat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(seat, &seatImplementation, data, nullptr);
    // Capabilities 0: no pointer, keyboard or touch.
    wl_seat_send_capabilities(seat, 0);
}

// Sources: the offered types, kept until the client destroys the source.
void sourceOffer(wl_client*, wl_resource* resource, const char* type) {
    static_cast<Server::Source*>(wl_resource_get_user_data(resource))->types.push_back(type);
}
void destroyResource(wl_client*, wl_resource* resource) {
    wl_resource_destroy(resource);
}
const struct ext_data_control_source_v1_interface sourceImplementation = {sourceOffer, destroyResource};

// The user data of a source resource. It pairs the Source that the selection points to with the
// server whose selection must be cleared when that source goes.
struct SourceData {
    Server::Source source;
    Server* server;
};

void sourceGone(wl_resource* resource) {
    auto* data = static_cast<SourceData*>(wl_resource_get_user_data(resource));
    // Clearing the pointer before freeing keeps the selection from dangling once the client
    // destroys its source.
    if (data->server->selection == &data->source)
        data->server->selection = nullptr;
    delete data;
}

void setSelection(wl_client*, wl_resource* device, wl_resource* source) {
    Server* server = serverOf(device);
    Server::Source* chosen =
        source ? &static_cast<SourceData*>(wl_resource_get_user_data(source))->source : nullptr;
    // The old source learns that it lost the selection; setting the same source again sends
    // nothing.
    if (server->selection && server->selection != chosen)
        ext_data_control_source_v1_send_cancelled(server->selection->resource);
    server->selection = chosen;
}
void setPrimarySelection(wl_client*, wl_resource*, wl_resource*) {}
const struct ext_data_control_device_v1_interface deviceImplementation = {setSelection, destroyResource,
                                                                          setPrimarySelection};

void createSource(wl_client* client, wl_resource* manager, std::uint32_t id) {
    wl_resource* resource = wl_resource_create(client, &ext_data_control_source_v1_interface,
                                               wl_resource_get_version(manager), id);
    auto* data = new SourceData{{{}, resource}, serverOf(manager)};
    wl_resource_set_implementation(resource, &sourceImplementation, data, sourceGone);
}
void getDevice(wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
    wl_resource* device = wl_resource_create(client, &ext_data_control_device_v1_interface,
                                             wl_resource_get_version(manager), id);
    wl_resource_set_implementation(device, &deviceImplementation, serverOf(manager), nullptr);
    // A new device is told at once that there is no selection offer.
    ext_data_control_device_v1_send_selection(device, nullptr);
}
const struct ext_data_control_manager_v1_interface managerImplementation = {createSource, getDevice,
                                                                            destroyResource};

void bindManager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* manager =
        wl_resource_create(client, &ext_data_control_manager_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(manager, &managerImplementation, data, nullptr);
}

// The wlroots manager: only notes that a client wanted a device from it.
void wlrCreateSource(wl_client* client, wl_resource* manager, std::uint32_t id) {
    // A protocol error ends this client's connection, so create_source on the wlroots manager is
    // never served.
    wl_resource_post_error(manager, 0, "not served here (%u)", id);
    (void)client;
}
void wlrGetDevice(wl_client*, wl_resource* manager, std::uint32_t id, wl_resource*) {
    // Recorded before the error so that wlrDeviceRequested() can report the attempt.
    serverOf(manager)->wlrDevice = true;
    wl_resource_post_error(manager, 0, "not served here (%u)", id);
}
const struct zwlr_data_control_manager_v1_interface wlrImplementation = {wlrCreateSource, wlrGetDevice,
                                                                         destroyResource};

void bindWlrManager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* manager =
        wl_resource_create(client, &zwlr_data_control_manager_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(manager, &wlrImplementation, data, nullptr);
}

}  // namespace

ExtDataControlServer::ExtDataControlServer() {
    display_ = wl_display_create();
    // Nonblocking, so the drain loop in the wake handler stops with EAGAIN once the counter has
    // been read.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    socket_ = (dir_ / "wayland-ext").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes into zeroed storage, so the path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    // Any failure leaves ok_ false and starts no thread, so the destructor joins nothing.
    if (!display_ || wakeFd_ < 0 || listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 || wl_display_add_socket_fd(display_, listener) != 0) {
        if (listener >= 0)
            ::close(listener);
        return;
    }
    // Versions: seat 1, wlroots manager 2, ext manager 1; each bind gets this server as user data.
    wl_global_create(display_, &wl_seat_interface, 1, this, bindSeat);
    wl_global_create(display_, &zwlr_data_control_manager_v1_interface, 2, this, bindWlrManager);
    wl_global_create(display_, &ext_data_control_manager_v1_interface, 1, this, bindManager);
    wake_ = wl_event_loop_add_fd(
        wl_display_get_event_loop(display_), wakeFd_, WL_EVENT_READABLE,
        [](int fd, std::uint32_t, void* data) {
            std::uint64_t count;
            // Drains the eventfd counter; several run() writes may coalesce into one wakeup.
            while (::read(fd, &count, sizeof count) > 0) {
            }
            auto* self = static_cast<Server*>(data);
            std::vector<std::function<void()>> work;
            {
                std::lock_guard lock(self->mutex_);
                // Taking the whole queue under the lock and running it outside the lock lets other
                // run() callers keep posting while the work runs.
                work.swap(self->queue_);
            }
            for (auto& each : work) each();
            wl_display_flush_clients(self->display_);
            {
                std::lock_guard lock(self->mutex_);
                // finished_ grows by the batch size. Work runs in posting order, so a caller whose
                // ticket is at most finished_ knows its closure has run.
                self->finished_ += work.size();
            }
            self->done_.notify_all();
            return 0;
        },
        this);
    ok_ = true;
    thread_ = std::thread([this] { serve(); });
}

ExtDataControlServer::~ExtDataControlServer() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so serve() sees it; the eventfd write wakes dispatch instead of
            // letting it wait out its 50 ms timeout.
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        (void)::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wake_)
        wl_event_source_remove(wake_);
    if (display_) {
        // Clients are destroyed before the display, and only after the thread has joined, so
        // nothing dispatches during teardown.
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void ExtDataControlServer::serve() {
    wl_event_loop* loop = wl_display_get_event_loop(display_);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        // The 50 ms timeout bounds how long stopping_ can go unnoticed.
        wl_event_loop_dispatch(loop, 50);
        wl_display_flush_clients(display_);
    }
}

void ExtDataControlServer::run(const std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(work);
    // Each caller takes a ticket. For example, with posted_ 4 and finished_ 3, the next caller
    // gets 5 and waits until finished_ reaches 5. Calling run() from the server thread would wait
    // forever on itself.
    const unsigned long mine = ++posted_;
    const std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    done_.wait(lock, [&] { return finished_ >= mine; });
}

bool ExtDataControlServer::hasSelection() {
    bool has = false;
    run([&] { has = selection != nullptr; });
    return has;
}

std::vector<std::string> ExtDataControlServer::offeredTypes() {
    std::vector<std::string> types;
    run([&] {
        if (selection)
            types = selection->types;
    });
    return types;
}

int ExtDataControlServer::requestSelection(const std::string& mimeType) {
    int readEnd = -1;
    run([&] {
        int fds[2];
        // Without a selection, or when the pipe cannot be made, readEnd stays -1.
        if (!selection || ::pipe2(fds, O_CLOEXEC) != 0)
            return;
        // The event carries a duplicate of the write end.
        ext_data_control_source_v1_send_send(selection->resource, mimeType.c_str(), fds[1]);
        ::close(fds[1]);
        // With the local write end closed, the source's client is the only writer, so the caller's
        // read sees end of file once that client closes its copy.
        readEnd = fds[0];
    });
    return readEnd;
}

bool ExtDataControlServer::wlrDeviceRequested() {
    bool requested = false;
    run([&] { requested = wlrDevice; });
    return requested;
}

void ExtDataControlServer::replaceSelection() {
    run([&] {
        if (!selection)
            return;
        // The source resource stays alive until its client destroys it; sourceGone then finds it
        // no longer selected and only frees it.
        ext_data_control_source_v1_send_cancelled(selection->resource);
        selection = nullptr;
    });
}

}  // namespace plumo::test
