/*
 * A fake uinput device that records key events and device requests in place of the kernel driver.
 * Each FakeUinputDevice makes a FIFO in its own temporary folder, opens the read end without
 * blocking, and registers its shared state under the FIFO's device and inode numbers. The ioctl
 * defined below sends requests on a descriptor of a registered FIFO to answer(), which notes them,
 * and passes every other descriptor to the C library. The test reads written events back with
 * events() and a copy of the noted requests with requests().
 */
#include "support/input/FakeUinput.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plumo::test {

// The device and inode numbers identify the FIFO whatever path was used to open it; readEnd stays
// -1 when setup failed.
struct FakeUinputDevice::State {
    dev_t device = 0;
    ino_t inode = 0;
    int readEnd = -1;
    mutable std::mutex mutex;
    Requests requests;
};

namespace {

std::mutex registryMutex;
std::vector<std::shared_ptr<FakeUinputDevice::State>> registry;
// Lets ioctl skip the fstat and the registry lock while no fake device exists.
std::atomic<bool> anyDevice{false};

// Only FIFOs are looked up, and a descriptor opened on the node reports the same device and inode
// as the node itself.
std::shared_ptr<FakeUinputDevice::State> deviceOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))
        return nullptr;
    std::lock_guard lock(registryMutex);
    for (const auto& state : registry) {
        if (state->device == info.st_dev && state->inode == info.st_ino)
            return state;
    }
    return nullptr;
}

// Answers a uinput request on the fake device.
int answer(FakeUinputDevice::State& state, unsigned long request, void* argument) {
    std::lock_guard lock(state.mutex);
    auto& noted = state.requests;
    switch (request) {
        case UI_SET_EVBIT:
            // The event type arrives as a plain integer in the pointer argument and is cast back.
            noted.eventTypes.push_back(static_cast<int>(reinterpret_cast<std::uintptr_t>(argument)));
            return 0;
        case UI_SET_KEYBIT:
            ++noted.keys;
            return 0;
        case UI_DEV_SETUP: {
            const auto* setup = static_cast<const uinput_setup*>(argument);
            // strnlen keeps the copy within the fixed name array when the name fills it without a
            // terminating NUL.
            noted.name.assign(setup->name, ::strnlen(setup->name, sizeof setup->name));
            return 0;
        }
        case UI_DEV_CREATE:
            noted.created = true;
            return 0;
        case UI_DEV_DESTROY:
            noted.destroyed = true;
            return 0;
        default:
            // ENOTTY is the error for a request the descriptor does not support.
            errno = ENOTTY;
            return -1;
    }
}

}  // namespace

FakeUinputDevice::FakeUinputDevice() : state_(std::make_shared<State>()) {
    struct stat info {};
    // On failure readEnd stays -1, so ok() is false and the device is never registered.
    if (::mkfifo(path().c_str(), 0600) != 0 || ::stat(path().c_str(), &info) != 0)
        return;
    // Open before the writer comes, so that its non-blocking open finds a reader.
    state_->readEnd = ::open(path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    state_->device = info.st_dev;
    state_->inode = info.st_ino;
    std::lock_guard lock(registryMutex);
    registry.push_back(state_);
    anyDevice = true;
}

FakeUinputDevice::~FakeUinputDevice() {
    {
        std::lock_guard lock(registryMutex);
        // Removed by pointer identity; an ioctl that already found this device keeps the State
        // alive through its own shared_ptr.
        registry.erase(std::remove(registry.begin(), registry.end(), state_), registry.end());
        anyDevice = !registry.empty();
    }
    if (state_->readEnd >= 0)
        ::close(state_->readEnd);
}

bool FakeUinputDevice::ok() const {
    return state_->readEnd >= 0;
}

std::vector<input_event> FakeUinputDevice::events() {
    std::vector<input_event> events;
    input_event event;
    // The read end does not block, so the loop stops once the FIFO is empty or holds only part of
    // an event.
    while (::read(state_->readEnd, &event, sizeof event) == static_cast<ssize_t>(sizeof event))
        events.push_back(event);
    return events;
}

FakeUinputDevice::Requests FakeUinputDevice::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace plumo::test

// Takes the place of the C library's function in the test program (see the header).
// Like the C library's own, it reads the one optional argument as a pointer.
int ioctl(int fd, unsigned long request, ...) noexcept {
    using Ioctl = int (*)(int, unsigned long, ...);
    // Looked up on the first call only; RTLD_NEXT finds the next definition after this one, the C
    // library's.
    static const Ioctl real = [] {
        auto found = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
        if (!found) {
            std::fputs("FakeUinputDevice: the C library's ioctl was not found\n", stderr);
            std::abort();
        }
        return found;
    }();
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    // Checked first so that ordinary ioctls pay no fstat while no fake device exists.
    if (plumo::test::anyDevice) {
        if (auto device = plumo::test::deviceOf(fd))
            return plumo::test::answer(*device, request, argument);
    }
    return real(fd, request, argument);
}
