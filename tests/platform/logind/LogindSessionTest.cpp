// Plumo's input devices follow its login session: a stand-in logind on a private
// bus switches the session's Active property, the keyboards are recorded streams
// through pipes and /dev/uinput is a FIFO.

#include "platform/input/EvdevKeyFlagsMonitor.h"
#include "platform/input/SessionInputAccess.h"
#include "platform/input/UinputPasteKeystroke.h"
#include "platform/logind/LogindSession.h"
#include "support/FakeUinput.h"
#include "support/LogCapture.h"
#include "support/LogindStandIn.h"
#include "support/PipeKeyboards.h"
#include "support/QtApplication.h"

#include <QDBusConnection>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace plumo::test {
namespace {

using namespace modifier_flags;

// Descriptors of this process open on `path`.
int descriptorsOn(const std::filesystem::path& path) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == path)
            ++count;
    }
    return count;
}

class SessionFollowing : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(app_.ok()) << app_.error(); }
    void TearDown() override {
        for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
    }

    // A connection of Plumo's to the private bus, in place of the system bus.
    QDBusConnection bus(const LogindStandIn& logind) {
        names_.push_back(QStringLiteral("plumo-session-test-%1").arg(names_.size()));
        return QDBusConnection::connectToBus(QString::fromStdString(logind.address()), names_.back());
    }
    int logLines(const std::string& text) const {
        const auto lines = log_.lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& l) { return l.find(text) != l.npos; }));
    }

    QtApplication app_{"offscreen"};
    LogCapture log_;
    std::vector<QString> names_;
};

constexpr const char* closedLine = "The session is no longer the active one";
constexpr const char* openedLine = "The session is active again";

TEST_F(SessionFollowing, InputDevicesAreHeldOnlyWhileTheSessionIsActive) {
    for (auto mode : {LogindStandIn::Mode::values, LogindStandIn::Mode::invalidate}) {
        SCOPED_TRACE(mode == LogindStandIn::Mode::values ? "the signal carries the value"
                                                         : "the signal only names the property");
        LogindStandIn logind(mode);
        ASSERT_TRUE(logind.ok());
        PipeKeyboards keyboards;
        const std::string laptop = keyboards.add("AT Translated Set 2 keyboard");
        const std::string usb = keyboards.add("USB keyboard");
        FakeUinputDevice uinput;
        ASSERT_TRUE(uinput.ok());
        auto paste = UinputPasteKeystroke::open(uinput.path(), {});
        if (paste)
            paste->setDeviceSeenCheck([] { return true; });
        ASSERT_TRUE(paste);
        EvdevKeyFlagsMonitor monitor(keyboards);
        auto session = LogindSession::connect(bus(logind));
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->active());
        SessionInputAccess access(*session, &monitor, paste.get());
        std::vector<std::uint64_t> seen;
        ASSERT_TRUE(
            monitor.addGlobalMonitor([&](const FlagsChangedEvent& e) { seen.push_back(e.modifierFlags); }));
        ASSERT_EQ(keyboards.openDescriptors(laptop) + keyboards.openDescriptors(usb), 2);
        ASSERT_EQ(descriptorsOn(uinput.path()), 2) << "the test's reading end and the paste's device";
        const int closedBefore = logLines(closedLine), openedBefore = logLines(openedLine);

        // The key is held when another user's session takes the screen.
        keyboards.write(laptop, keyFrame(KEY_RIGHTCTRL, 1));
        ASSERT_TRUE(processEventsUntil([&] { return !seen.empty(); }));
        ASSERT_TRUE(logind.setActive(false));
        ASSERT_TRUE(processEventsUntil([&] { return !session->active(); }));
        EXPECT_EQ(keyboards.openDescriptors(laptop) + keyboards.openDescriptors(usb), 0);
        EXPECT_TRUE(monitor.openNodes().empty());
        EXPECT_EQ(descriptorsOn(uinput.path()), 1) << "the device is closed";
        EXPECT_TRUE(uinput.requests().destroyed);
        EXPECT_EQ(seen.back(), 0u) << "what was held counts as released: the recording ends";
        EXPECT_EQ(logLines(closedLine), closedBefore + 1) << "said once";

        // Back at the screen: everything is opened again and works.
        ASSERT_TRUE(logind.setActive(true));
        ASSERT_TRUE(processEventsUntil([&] { return session->active(); }));
        EXPECT_EQ(keyboards.openDescriptors(laptop) + keyboards.openDescriptors(usb), 2);
        EXPECT_EQ(descriptorsOn(uinput.path()), 2);
        EXPECT_EQ(logLines(openedLine), openedBefore + 1);
        const std::size_t before = seen.size();
        keyboards.write(usb, keyFrame(KEY_RIGHTCTRL, 1));
        keyboards.write(usb, keyFrame(KEY_RIGHTCTRL, 0));
        ASSERT_TRUE(processEventsUntil([&] { return seen.size() >= before + 2; }));
        EXPECT_EQ(seen[before], control | rightControl);
        uinput.events();
        paste->postPasteKeystrokes();
        EXPECT_EQ(uinput.events().size(),
                  UinputPasteKeystroke::pasteEvents({KEY_LEFTSHIFT, KEY_INSERT}).size());
    }
}

// Push to talk armed while another session is at the screen opens nothing until this one is.
TEST_F(SessionFollowing, StartedInAnInactiveSessionNothingIsOpenedUntilItIsActive) {
    LogindStandIn logind;
    ASSERT_TRUE(logind.ok());
    ASSERT_TRUE(logind.setActive(false));
    PipeKeyboards keyboards;
    const std::string keyboard = keyboards.add("keyboard");
    EvdevKeyFlagsMonitor monitor(keyboards);
    auto session = LogindSession::connect(bus(logind));
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->active());
    SessionInputAccess access(*session, &monitor, nullptr);
    EXPECT_TRUE(monitor.addGlobalMonitor([](const FlagsChangedEvent&) {})) << "armed, for later";
    EXPECT_EQ(keyboards.opens(), 0);
    EXPECT_EQ(logLines(closedLine), 1);

    ASSERT_TRUE(logind.setActive(true));
    ASSERT_TRUE(processEventsUntil([&] { return keyboards.openDescriptors(keyboard) == 1; }));
    EXPECT_EQ(logLines(openedLine), 1);
}

// Without logind (a container, a session without it) input stays open as before.
TEST_F(SessionFollowing, WithoutLogindOrASessionNothingIsFollowed) {
    const std::pair<const char*, LogindStandIn::Mode> cases[] = {
        {"no logind on the bus", LogindStandIn::Mode::noLogind},
        {"no session of this process", LogindStandIn::Mode::noSession},
    };
    for (const auto& [name, mode] : cases) {
        SCOPED_TRACE(name);
        LogindStandIn logind(mode);
        ASSERT_TRUE(logind.ok());
        const int before = logLines("The login session cannot be followed");
        EXPECT_FALSE(LogindSession::connect(bus(logind), std::chrono::milliseconds(2000)));
        EXPECT_EQ(logLines("The login session cannot be followed"), before + 1);
    }
    EXPECT_FALSE(LogindSession::connect(QDBusConnection(QStringLiteral("never connected"))));
}

}  // namespace
}  // namespace plumo::test
