/*
 * Reads window geometry and simulates clicks on the X display through the xdotool command, and
 * starts a stalonetray tray host. windowsOfClass runs one search and then one geometry query per
 * window id; windowSized and windowTallerThan filter plumoWindows() and take the first match in
 * xdotool's order. TrayHost's constructor waits up to 15 seconds for the tray's window and keeps
 * the result in ok_.
 */
#include "support/x11/TrayHost.h"

#include <cstdlib>
#include <sstream>
#include <thread>

namespace plumo::test {

std::vector<Window> windowsOfClass(const std::string& windowClass) {
    std::string ids;
    runCommand({"xdotool", "search", "--onlyvisible", "--class", windowClass}, &ids);
    std::vector<Window> windows;
    std::istringstream lines(ids);
    // One window id per output line; a failed search yields no lines and an empty vector.
    for (std::string id; std::getline(lines, id);) {
        std::string shell;
        runCommand({"xdotool", "getwindowgeometry", "--shell", id}, &shell);
        Window w{id};
        std::istringstream fields(shell);
        for (std::string field; std::getline(fields, field);) {
            const auto eq = field.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = field.substr(0, eq);
            // Only the X, Y, WIDTH and HEIGHT keys are taken; any of these missing from the output
            // stays 0.
            const int value = std::atoi(field.c_str() + eq + 1);
            if (key == "X")
                w.x = value;
            if (key == "Y")
                w.y = value;
            if (key == "WIDTH")
                w.width = value;
            if (key == "HEIGHT")
                w.height = value;
        }
        windows.push_back(w);
    }
    return windows;
}

std::optional<Window> windowSized(int width, int height) {
    for (const auto& w : plumoWindows()) {
        if (w.width == width && w.height == height)
            return w;
    }
    return std::nullopt;
}

std::optional<Window> windowTallerThan(int width, int height) {
    for (const auto& w : plumoWindows()) {
        if (w.width == width && w.height > height)
            return w;
    }
    return std::nullopt;
}

void click(int x, int y, int button) {
    runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    // The pause lets the pointer motion be handled before the click, so the click lands at (x, y).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runCommand({"xdotool", "click", std::to_string(button)});
}

TrayHost::TrayHost(const std::string& logFile)
    : process_({"stalonetray", "--geometry", "1x1+0+0", "-i", "24", "-bg", "#202020"}, logFile) {
    // The search has no --onlyvisible, so the tray's window counts as soon as it exists.
    ok_ = waitFor(
        [] {
            std::string out;
            runCommand({"xdotool", "search", "--class", "stalonetray"}, &out);
            return !out.empty();
        },
        std::chrono::seconds(15));
}

}  // namespace plumo::test
