#include "support/compositors/KWinServer.h"

#include "support/Eventually.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <vector>

#ifndef PLUMO_COMPOSITOR_SCREENSHOT
#error "PLUMO_COMPOSITOR_SCREENSHOT must name the screenshot test driver"
#endif

namespace plumo::test {

namespace fs = std::filesystem;

int runOnCompositorBus(const CompositorSetup& setup, const std::string& bus, std::vector<std::string> argv,
                       std::string* output) {
    std::vector<std::string> command = setup.asCompositorUser();
    command.insert(command.end(), {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus});
    command.insert(command.end(), argv.begin(), argv.end());
    return runCommand(command, output);
}

fs::path compositorWritableFolder(const TempDir& dir, const std::string& name) {
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    if (::geteuid() == 0) {
        if (const passwd* nobody = ::getpwnam("nobody"))
            (void)::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid);
    }
    return folder;
}

fs::path compositorReadableCopy(const TempDir& dir, const fs::path& file) {
    const fs::path copy = dir / file.filename();
    if (!fs::exists(copy)) {
        fs::copy_file(file, copy);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    }
    return copy;
}

std::string busAddressFromLog(const std::string& log) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("bus=", 0) == 0)
            return line.substr(4);
    }
    return {};
}

bool waylandAnswers(const std::string& socket) {
    return runCommand(
               {"env", "WAYLAND_DISPLAY=" + socket, "sh", "-c", "exec wayland-info >/dev/null 2>&1"}) == 0;
}

KWinServer::KWinServer() {
    if (!setup_.ok())
        return;
    const fs::path& runtime = setup_.runtime();
    // A plain copy drops the file capability that a container may not grant.
    const fs::path kwin = dir_ / "kwin_wayland";
    std::error_code error;
    fs::copy_file("/usr/bin/kwin_wayland", kwin, error);
    if (error)
        return;
    const fs::path home = compositorWritableFolder(dir_, "home");

    std::vector<std::string> argv = setup_.asCompositorUser();
    const std::string script = "echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"; exec '" + kwin.string() +
                               "' --virtual --no-lockscreen --socket plumo-kwin --width " +
                               std::to_string(width) + " --height " + std::to_string(height);
    for (const std::string& part :
         {std::string("env"), std::string("-i"), std::string("PATH=/usr/local/bin:/usr/bin:/bin"),
          "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
          // The tests' screenshots; a desktop asks whether the caller may take them.
          std::string("KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1"), std::string("dbus-run-session"),
          std::string("--"), std::string("sh"), std::string("-c"), script})
        argv.push_back(part);
    process_ = Process(argv, (dir_ / "kwin.log").string());

    const std::string socket = (runtime / "plumo-kwin").string();
    ok_ = eventually(
        [&] {
            if (!process_.running())
                return true;
            if (bus_.empty())
                bus_ = busAddressFromLog(log());
            return !bus_.empty() && fs::exists(socket) && waylandAnswers(socket);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    ok_ = ok_ && process_.running();
    if (ok_) {
        socket_ = socket;
        setup_.exportDisplay(socket_);
    }
}

KWinServer::~KWinServer() {
    // SIGTERM to the group: KWin, and the D-Bus session it runs in.
    process_.terminate();
}

std::string KWinServer::log() const {
    return readFile(dir_ / "kwin.log");
}

QImage KWinServer::screenshot() const {
    const fs::path folder = compositorWritableFolder(dir_, "shots");
    const fs::path raw = folder / "screen.raw";
    std::string output;
    if (runOnCompositorBus(
            setup_, bus_,
            {"/usr/bin/python3", compositorReadableCopy(dir_, PLUMO_COMPOSITOR_SCREENSHOT).string(), "kwin",
             raw.string()},
            &output) != 0)
        return {};
    std::istringstream words(output);
    std::string kind;
    int shotWidth = 0, shotHeight = 0, stride = 0, format = 0;
    words >> kind >> shotWidth >> shotHeight >> stride >> format;
    const std::string pixels = readFile(raw);
    if (kind != "raw" || shotWidth <= 0 || shotHeight <= 0 || stride < shotWidth * 4 || format <= 0 ||
        format >= QImage::NImageFormats || pixels.size() < static_cast<std::size_t>(stride) * shotHeight)
        return {};
    return QImage(reinterpret_cast<const uchar*>(pixels.data()), shotWidth, shotHeight, stride,
                  static_cast<QImage::Format>(format))
        .copy()
        .convertToFormat(QImage::Format_ARGB32);
}

}  // namespace plumo::test
