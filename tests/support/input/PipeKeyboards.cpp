/*
 * Fakes the keyboards of the evdev key monitor with one pipe per keyboard, kept in a map from node
 * name to Device. The monitor reads a copy of a pipe's read end that open() hands out, and the
 * test pushes input_event records into the write end with write(). Plugging in and out is reported
 * through the callbacks that watch() stored. Each handed-out descriptor is remembered per device,
 * so heldKeys() can find its keyboard and openDescriptors() can count the copies still open.
 */
#include "support/input/PipeKeyboards.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace plumo::test {

// Closes only the two pipe ends made here; descriptors duplicated by open() are left to whoever
// holds them.
PipeKeyboards::~PipeKeyboards() {
    for (auto& [node, device] : devices_) {
        if (device.readFd >= 0)
            ::close(device.readFd);
        if (device.writeFd >= 0)
            ::close(device.writeFd);
    }
}

std::string PipeKeyboards::make(const std::string& name, std::vector<std::uint16_t> held) {
    // Nodes are numbered in creation order, event0, event1 and so on, so no two keyboards of one
    // object share a node.
    const std::string node = "/dev/input/event" + std::to_string(next_++);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // Room for a burst of recorded events without the writer waiting on the reader.
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    devices_[node] = Device{name, fds[0], fds[1], {}, std::move(held), false, {}};
    return node;
}

std::string PipeKeyboards::add(const std::string& name, std::vector<std::uint16_t> held) {
    return make(name, std::move(held));
}

std::string PipeKeyboards::addUnreadable(const std::string& name, const std::string& error) {
    std::string node = make(name, {});
    devices_[node].openError = error;
    return node;
}

std::string PipeKeyboards::plugIn(const std::string& name, std::vector<std::uint16_t> held) {
    std::string node = make(name, std::move(held));
    if (changes_.added)
        changes_.added(KeyboardDevice{node, name});
    return node;
}

void PipeKeyboards::unplug(const std::string& node) {
    closeWriteEnd(node);
    if (changes_.removed)
        changes_.removed(node);
}

void PipeKeyboards::closeWriteEnd(const std::string& node) {
    Device& device = devices_.at(node);
    if (device.writeFd >= 0)
        ::close(device.writeFd);
    device.writeFd = -1;
}

void PipeKeyboards::write(const std::string& node, const std::vector<input_event>& events,
                          std::size_t split) {
    const Device& device = devices_.at(node);
    const auto* bytes = reinterpret_cast<const char*>(events.data());
    const std::size_t size = events.size() * sizeof(input_event);
    std::size_t done = 0;
    while (done < size) {
        // With 48 bytes and split 10, the first pass writes bytes 0 to 10 and the second, once
        // done is 10, bytes 10 to 48. A split of 0, or at or past the end, gives one write, and a
        // short write just loops on from where it stopped.
        const std::size_t end = (split > done && split < size) ? split : size;
        const ssize_t written = ::write(device.writeFd, bytes + done, end - done);
        if (written <= 0)
            throw std::runtime_error("writing to the keyboard pipe failed");
        done += static_cast<std::size_t>(written);
    }
}

std::vector<KeyboardDevice> PipeKeyboards::keyboards() {
    std::vector<KeyboardDevice> list;
    for (const auto& [node, device] : devices_) {
        // A keyboard whose write end was closed by unplug() or closeWriteEnd() is no longer
        // listed; one made by addUnreadable() still is.
        if (device.writeFd >= 0)
            list.push_back({node, device.name});
    }
    return list;
}

bool PipeKeyboards::watch(Changes changes) {
    if (refuseWatch)
        return false;
    changes_ = std::move(changes);
    return true;
}

Result<OpenKeyboard> PipeKeyboards::open(const KeyboardDevice& keyboard) {
    auto found = devices_.find(keyboard.node);
    if (found == devices_.end())
        return Error::make("No such device");
    Device& device = found->second;
    // An unreadable keyboard fails before opens_ is counted.
    if (!device.openError.empty())
        return Error::make(device.openError);
    ++opens_;
    // Each opening gets a descriptor of its own, as opening a device node does.
    const int fd = ::fcntl(device.readFd, F_DUPFD_CLOEXEC, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A number the monitor closed may come back for another device.
    for (auto& [node, other] : devices_) other.handedOut.erase(fd);
    // The O_NONBLOCK set above lives in the open file description this copy shares with readFd and
    // every other copy, so all of them become non-blocking.
    device.handedOut.insert(fd);
    return OpenKeyboard{fd};
}

int PipeKeyboards::openDescriptors(const std::string& node) const {
    const Device& device = devices_.at(node);
    struct stat pipe {};
    if (::fstat(device.readFd, &pipe) != 0)
        return 0;
    int open = 0;
    for (int fd : device.handedOut) {
        // A number that was closed may have been taken by anything since.
        struct stat now {};
        // A descriptor counts only while it still refers to this very pipe, with the same device
        // and inode as the read end.
        if (::fstat(fd, &now) == 0 && now.st_dev == pipe.st_dev && now.st_ino == pipe.st_ino)
            ++open;
    }
    return open;
}

std::optional<std::vector<std::uint16_t>> PipeKeyboards::heldKeys(int fd) {
    for (const auto& [node, device] : devices_) {
        if (device.handedOut.count(fd))
            return device.heldFails ? std::nullopt : std::optional(device.held);
    }
    return std::nullopt;
}

input_event keyEvent(std::uint16_t code, std::int32_t value) {
    input_event event;
    // Zeroing first leaves the timestamp fields at zero, so only type, code and value are set.
    std::memset(&event, 0, sizeof(event));
    event.type = EV_KEY;
    event.code = code;
    event.value = value;
    return event;
}

input_event synReport() {
    input_event event;
    std::memset(&event, 0, sizeof(event));
    event.type = EV_SYN;
    event.code = SYN_REPORT;
    return event;
}

input_event synDropped() {
    input_event event = synReport();
    event.code = SYN_DROPPED;
    return event;
}

std::vector<input_event> keyFrame(std::uint16_t code, std::int32_t value) {
    return {keyEvent(code, value), synReport()};
}

}  // namespace plumo::test
