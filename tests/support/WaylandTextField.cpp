/*
 * Starts the field program, whose path the build defines, through env with its own Qt platform and
 * runtime folder, and sends its output to a log in a temporary folder. Every query rereads the
 * whole log, so it sees all lines written so far.
 */
#include "support/WaylandTextField.h"

#include <sstream>

#ifndef PLUMO_WAYLAND_FIELD
#error "PLUMO_WAYLAND_FIELD must name the text field program"
#endif

namespace plumo::test {

WaylandTextField::WaylandTextField(const std::string& runtimeDir, const std::string& qtPlatform) {
    process_ = Process({"env", "QT_QPA_PLATFORM=" + qtPlatform, "XDG_RUNTIME_DIR=" + runtimeDir,
                        // No desktop theme or input method to look for.
                        "QT_QPA_PLATFORMTHEME=", "QT_IM_MODULE=", PLUMO_WAYLAND_FIELD},
                       (dir_ / "field.log").string());
}

std::string WaylandTextField::output() const {
    return readFile(dir_ / "field.log");
}

bool WaylandTextField::reported(const std::string& line) const {
    std::istringstream lines(output());
    for (std::string each; std::getline(lines, each);) {
        if (each == line)
            return true;
    }
    return false;
}

// Keeps the last matching line, so the newest report wins; nullopt when no line has the prefix.
std::optional<std::string> WaylandTextField::latest(const std::string& prefix) const {
    std::optional<std::string> found;
    std::istringstream lines(output());
    for (std::string each; std::getline(lines, each);) {
        if (each.rfind(prefix, 0) != 0)
            continue;
        std::string text;
        for (std::size_t i = prefix.size(); i < each.size(); ++i) {
            // A backslash followed by n becomes a newline; before any other character it yields
            // that character, so two backslashes give one. A lone trailing backslash is kept as
            // is.
            if (each[i] == '\\' && i + 1 < each.size()) {
                text += each[i + 1] == 'n' ? '\n' : each[i + 1];
                ++i;
            } else {
                text += each[i];
            }
        }
        found = text;
    }
    return found;
}

}  // namespace plumo::test
