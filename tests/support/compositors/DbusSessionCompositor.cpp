/*
 * Runs a compositor's start script inside dbus-run-session with a scrubbed environment, logging to
 * a file in the compositor's folder. start() launches it; awaitStart() then polls that log, the
 * socket and wayland-info until the compositor is ready, and on success exports WAYLAND_DISPLAY.
 * The bus address parsed from the log is kept for runScreenshotDriver(), so that call needs a
 * successful awaitStart() first.
 */
#include "support/compositors/DbusSessionCompositor.h"

#include "support/Eventually.h"

#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <utility>

#ifndef PLUMO_COMPOSITOR_SCREENSHOT
#error "PLUMO_COMPOSITOR_SCREENSHOT must name the screenshot test driver"
#endif

namespace plumo::test {

namespace fs = std::filesystem;

namespace {

// The session bus address the start script printed as "bus=<address>".
std::string busAddressFromLog(const std::string& log) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // Starts-with test: a log line "bus=unix:path=/run/x" yields "unix:path=/run/x"; the
        // result is empty until the script has printed it.
        if (line.rfind("bus=", 0) == 0)
            return line.substr(4);
    }
    return {};
}

// Whether `socket` answers as a Wayland compositor (`wayland-info` exits 0).
bool waylandAnswers(const std::string& socket) {
    return runCommand(
               {"env", "WAYLAND_DISPLAY=" + socket, "sh", "-c", "exec wayland-info >/dev/null 2>&1"}) == 0;
}

}  // namespace

DbusSessionCompositor::DbusSessionCompositor(std::string logName) : logName_(std::move(logName)) {}

DbusSessionCompositor::~DbusSessionCompositor() {
    process_.terminate();
}

std::string DbusSessionCompositor::log() const {
    return readFile(dir_ / logName_);
}

void DbusSessionCompositor::start(const std::string& script, const std::vector<std::string>& environment) {
    std::vector<std::string> argv = setup_.asCompositorUser();
    // env -i drops everything inherited, so only these variables and the extra ones appended next
    // reach dbus-run-session and the script.
    argv.insert(argv.end(),
                {"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + writableFolder("home").string(),
                 "XDG_RUNTIME_DIR=" + setup_.runtime().string()});
    argv.insert(argv.end(), environment.begin(), environment.end());
    // The echo runs inside the new session before the script, so the bus address is the script's
    // first output.
    argv.insert(argv.end(),
                {"dbus-run-session", "--", "sh", "-c", "echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"; " + script});
    process_ = Process(argv, (dir_ / logName_).string());
}

void DbusSessionCompositor::awaitStart(const std::string& name,
                                       const std::function<bool(const std::string& log)>& ready,
                                       std::chrono::seconds timeout) {
    const std::string socket = (setup_.runtime() / name).string();
    bool started = false;
    eventually(
        [&] {
            // Ends the wait early when the script has died; started stays false.
            if (!process_.running())
                return true;
            const std::string text = log();
            // The address is parsed once and then kept.
            if (bus_.empty())
                bus_ = busAddressFromLog(text);
            // && short-circuits, so wayland-info, which spawns a process, runs only after the
            // cheaper checks pass.
            started = !bus_.empty() && ready(text) && fs::exists(socket) && waylandAnswers(socket);
            return started;
        },
        timeout, std::chrono::milliseconds(50));
    // The process must still be running after the wait, so a compositor that exited right after
    // answering is not ok.
    ok_ = started && process_.running();
    if (ok_) {
        socket_ = socket;
        setup_.exportDisplay(socket_);
    }
}

int DbusSessionCompositor::runScreenshotDriver(const std::string& kind, const fs::path& out,
                                               std::string* output) const {
    std::vector<std::string> command = setup_.asCompositorUser();
    command.insert(command.end(), {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_, "/usr/bin/python3",
                                   readableCopy(PLUMO_COMPOSITOR_SCREENSHOT).string(), kind, out.string()});
    return runCommand(command, output);
}

fs::path DbusSessionCompositor::writableFolder(const std::string& name) const {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    // Under root the compositor runs as "nobody", so the folder is handed to that user; a failed
    // chown is ignored.
    if (::geteuid() == 0) {
        if (const passwd* nobody = ::getpwnam("nobody"))
            (void)::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid);
    }
    return folder;
}

fs::path DbusSessionCompositor::readableCopy(const fs::path& file) const {
    const fs::path copy = dir_ / file.filename();
    // Copied only once; later calls reuse the existing copy, which is made world-readable (0644).
    if (!fs::exists(copy)) {
        fs::copy_file(file, copy);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    }
    return copy;
}

}  // namespace plumo::test
