#include "platform/input/UinputPasteKeystroke.h"

#include "platform/Log.h"
#include "platform/input/UinputDeviceSeen.h"
#include "platform/input/VirtualKeyboardName.h"
#include "platform/input/XkbKeymap.h"

#include <linux/uinput.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plumo {

namespace {

void append(std::vector<input_event>& events, std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    events.push_back(event);
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the uinput device a keyboard with every ordinary key, so that whichever key
// gives "v" in the session's layout can be typed, and so that udev and the
// compositor take it for a keyboard.
bool createKeyboard(int fd) {
    if (::ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ::ioctl(fd, UI_SET_EVBIT, EV_SYN) < 0)
        return false;
    for (int key = KEY_ESC; key <= KEY_MICMUTE; ++key) {
        if (::ioctl(fd, UI_SET_KEYBIT, key) < 0)
            return false;
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1;
    setup.id.product = 0x1;
    std::strncpy(setup.name, virtualKeyboardName, UINPUT_MAX_NAME_SIZE - 1);
    return ::ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
}

// The device at `devicePath` made a keyboard: its descriptor, or -1 with errno set.
int openKeyboard(const std::string& devicePath) {
    const int fd = ::open(devicePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && !createKeyboard(fd)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<UinputPasteKeystroke> UinputPasteKeystroke::open(const std::string& devicePath,
                                                                 KeymapSource keymap,
                                                                 ModifiersHeld modifiersHeld,
                                                                 std::chrono::milliseconds modifierWait) {
    const int fd = openKeyboard(devicePath);
    if (fd < 0) {
        const int error = errno;
        printLine("[Paste] " + devicePath + " cannot be used (" + std::strerror(error) +
                  "); paste is off, dictated text is left on the clipboard.");
        return nullptr;
    }
    return std::unique_ptr<UinputPasteKeystroke>(
        new UinputPasteKeystroke(devicePath, fd, std::move(keymap), std::move(modifiersHeld), modifierWait));
}

UinputPasteKeystroke::UinputPasteKeystroke(std::string devicePath, int fd, KeymapSource keymap,
                                           ModifiersHeld modifiersHeld,
                                           std::chrono::milliseconds modifierWait)
    : devicePath_(std::move(devicePath)),
      fd_(fd),
      keymap_(std::move(keymap)),
      modifiersHeld_(std::move(modifiersHeld)),
      retry_(modifierWait) {
    watchNewDevice();
}

void UinputPasteKeystroke::watchNewDevice() {
    char name[64] = {};
    std::string sysname;
    if (::ioctl(fd_, UI_GET_SYSNAME(sizeof name - 1), name) >= 0)
        sysname.assign(name, ::strnlen(name, sizeof name - 1));
    auto seen = std::make_shared<UinputDeviceSeen>(sysname, std::chrono::steady_clock::now());
    deviceSeen_ = [seen] { return seen->check(std::chrono::steady_clock::now()); };
}

UinputPasteKeystroke::~UinputPasteKeystroke() {
    closeDevice();
}

void UinputPasteKeystroke::closeDevice() {
    if (fd_ < 0)
        return;
    ::ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
    fd_ = -1;
}

void UinputPasteKeystroke::setSessionActive(bool active) {
    if (!active) {
        closeDevice();
        return;
    }
    if (fd_ >= 0)
        return;
    fd_ = openKeyboard(devicePath_);
    const int error = errno;
    if (fd_ >= 0)
        watchNewDevice();
    if (fd_ < 0)
        printLine("[Paste] " + devicePath_ + " cannot be used again (" + std::strerror(error) +
                  "); dictated text is left on the clipboard.");
}

void UinputPasteKeystroke::postPasteKeystrokes() {
    retry_.start([this] { return typeUnlessModifiersHeld(); });
}

bool UinputPasteKeystroke::typeUnlessModifiersHeld() {
    if (modifiersHeld_ && modifiersHeld_())
        return false;
    if (fd_ < 0) {
        printLine(
            "[Paste] The virtual keyboard is closed while the session is not active; the text is on the "
            "clipboard but was not pasted.");
        return true;
    }
    const auto& seen = deviceSeenOverride_ ? deviceSeenOverride_ : deviceSeen_;
    if (seen && !seen())
        return false;  // the compositor has not taken the keyboard yet
    const FocusedWindow window = focusedWindow_ ? focusedWindow_() : FocusedWindow{};
    const PasteChoice choice = choosePasteShortcut(window);
    const std::string text = keymap_ ? keymap_() : std::string();
    std::unique_ptr<XkbKeymap> keymap;
    if (!text.empty()) {
        keymap = XkbKeymap::fromText(text);
    } else {
        // No keymap from the compositor: the layout it was configured with.
        const KeyboardLayoutNames names = sessionKeyboardLayout(layoutSources_);
        const std::string told = names.layout + "(" + names.variant + ") " + names.source;
        if (told != toldLayout_) {
            toldLayout_ = told;
            printLine(names.source.empty()
                          ? std::string("[Paste] The session's keyboard layout was not found; the paste keys "
                                        "are typed as on a US layout.")
                          : "[Paste] The compositor sent no keymap; the paste keys follow the layout \"" +
                                names.layout + "\" (variant \"" + names.variant + "\") from " + names.source +
                                ".");
        }
        keymap = XkbKeymap::fromNames(names.layout, names.variant);
    }
    const auto keys =
        keymap ? keymap->pasteKeys(choice.shortcut, 0) : XkbKeymap::usLayoutPasteKeys(choice.shortcut);
    const auto events = pasteEvents(keys);
    if (!writeAll(fd_, events.data(), events.size() * sizeof(input_event))) {
        printLine(std::string("[Paste] The virtual keyboard refused the keys (") + std::strerror(errno) +
                  "); the text is on the clipboard but was not pasted.");
        return true;
    }
    printLine(pasteLogLine(choice, window, "a uinput keyboard"));
    return true;
}

std::vector<input_event> UinputPasteKeystroke::pasteEvents(const std::vector<std::uint32_t>& keys) {
    std::vector<input_event> events;
    for (std::uint32_t key : keys) {
        append(events, EV_KEY, static_cast<std::uint16_t>(key), 1);
        append(events, EV_SYN, SYN_REPORT, 0);
    }
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        append(events, EV_KEY, static_cast<std::uint16_t>(*key), 0);
        append(events, EV_SYN, SYN_REPORT, 0);
    }
    return events;
}

}  // namespace plumo
