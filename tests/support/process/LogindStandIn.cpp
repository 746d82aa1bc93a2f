#include "support/process/LogindStandIn.h"

#include "support/Eventually.h"

#include <signal.h>

#include <filesystem>

namespace plumo::test {
namespace {

// Only lines ended by a newline count, so a half-written line is never matched; a missing log
// counts as zero.
int linesStartingWith(const std::filesystem::path& log, const std::string& start) {
    std::error_code ec;
    if (!std::filesystem::exists(log, ec))
        return 0;
    const std::string text = readFile(log);
    int count = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        if (text.compare(at, start.size(), start) == 0)
            ++count;
        at = end + 1;
    }
    return count;
}

}  // namespace

LogindStandIn::LogindStandIn(Mode mode) {
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    bus_ = Process({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                   (dir_ / "bus.log").string());
    // Waits for the bus socket or the daemon's exit; a dead daemon leaves ok_ false.
    if (!eventually([&] { return std::filesystem::exists(socket) || !bus_.running(); }) || !bus_.running())
        return;
    if (mode == Mode::noLogind) {
        ok_ = true;
        return;
    }
    const char* modeName = mode == Mode::invalidate  ? "invalidate"
                           : mode == Mode::noSession ? "no-session"
                                                     : "values";
    logind_ = Process({PLUMO_LOGIND_STANDIN, address_, modeName}, (dir_ / "logind.log").string());
    ok_ = eventually(
              [&] { return linesStartingWith(dir_ / "logind.log", "ready") == 1 || !logind_.running(); }) &&
          logind_.running();
}

bool LogindStandIn::setActive(bool active) {
    // changes_ counts the requests, so the nth call waits until at least n "active " lines are
    // logged.
    ++changes_;
    logind_.signal(active ? SIGUSR2 : SIGUSR1);
    return eventually([&] { return linesStartingWith(dir_ / "logind.log", "active ") >= changes_; });
}

}  // namespace plumo::test
