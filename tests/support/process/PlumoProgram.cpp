/*
 * Runs the plumo program in a temporary home with a D-Bus session of its own. The constructor
 * starts dbus-run-session around a shell that writes the session's address into bus.log and then
 * sleeps. start() has to follow: it reads that address and launches plumo through env, with the
 * home's folders and the address set. texts() and press() run the accessibility driver against the
 * same bus and runtime folder, so they depend on start() having found the address.
 */
#include "support/process/PlumoProgram.h"

#include "support/Eventually.h"

#include <chrono>
#include <filesystem>
#include <sstream>

#ifndef PLUMO_PROGRAM
#error "PLUMO_PROGRAM must name the plumo program"
#endif
#ifndef PLUMO_ACCESSIBILITY_DRIVER
#error "PLUMO_ACCESSIBILITY_DRIVER must name the accessibility test driver"
#endif

namespace plumo::test {

namespace fs = std::filesystem;

PlumoProgram::PlumoProgram() {
    // The accessibility bus that the session starts puts its socket in the runtime
    // folder (else in the user's cache folder, which tests running side by side would
    // share) and would announce itself on an X display: a folder of its own, no display.
    const fs::path runtime = home_ / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // The shell prints the session's address for start() to read, and sleep keeps the session,
    // with the accessibility bus in it, alive for the test.
    bus_ = Process({"env", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + runtime.string(), "dbus-run-session", "--",
                    "sh", "-c", "echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 3600"},
                   (home_ / "bus.log").string());
}

PlumoProgram::~PlumoProgram() {
    // plumo ends first, while the bus it talks to still runs.
    plumo_.reset();
    bus_.terminate();
}

bool PlumoProgram::start(const std::vector<std::string>& environment) {
    // Polls bus.log every 10 ms for up to 10 s; the last "bus=" line wins, and a bus that exited
    // ends the wait early.
    eventually(
        [&] {
            std::istringstream lines(readFile(home_ / "bus.log"));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("bus=", 0) == 0)
                    busAddress_ = line.substr(4);
            }
            return !busAddress_.empty() || !bus_.running();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (busAddress_.empty())
        return false;
    const fs::path runtime = home_ / "runtime";
    fs::create_directories(home_ / "Documents");

    std::vector<std::string> command = {"env",
                                        "HOME=" + home_.path().string(),
                                        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                        "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                        "XDG_RUNTIME_DIR=" + runtime.string(),
                                        "XDG_CURRENT_DESKTOP=",
                                        "PLUMO_UPDATE_BASE_URL=http://127.0.0.1:1",
                                        "HF_ENDPOINT=http://127.0.0.1:1",
                                        "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
    for (const std::string& entry : environment) {
        // "-NAME" becomes "-u NAME" placed right after env, ahead of every assignment:
        // {"-DISPLAY", "A=1"} gives env -u DISPLAY HOME=... A=1 followed by the program.
        if (!entry.empty() && entry.front() == '-') {
            command.insert(command.begin() + 1, {"-u", entry.substr(1)});
        } else {
            command.push_back(entry);
        }
    }
    command.emplace_back(PLUMO_PROGRAM);
    plumo_.emplace(command, (home_ / "plumo.log").string());
    return true;
}

int PlumoProgram::logged(const std::string& line) const {
    int count = 0;
    std::istringstream lines(log());
    // Counts exact whole-line matches; a line that merely contains `line` does not count.
    for (std::string each; std::getline(lines, each);) count += each == line;
    return count;
}

std::string PlumoProgram::texts() const {
    std::string output;
    // The output includes the driver's standard error, since runCommand merges the two.
    runCommand({"env", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
                "DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "/usr/bin/python3", "-W", "ignore",
                PLUMO_ACCESSIBILITY_DRIVER, "texts"},
               &output);
    return output;
}

bool PlumoProgram::press(const std::string& name) const {
    return runCommand({"env", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
                       "DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "/usr/bin/python3", "-W", "ignore",
                       PLUMO_ACCESSIBILITY_DRIVER, "press", name}) == 0;
}

}  // namespace plumo::test
