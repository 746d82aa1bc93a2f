// The real tray item in a real tray: a private X display with a small tray
// host, Plumo started as a program, and the pointer driven by xdotool.

#include "app/TrayStatusItem.h"
#include "core/TranscriptionManager.h"
#include "platform/ModelStore.h"
#include "support/Eventually.h"
#include "support/ModelWriter.h"
#include "support/TempDir.h"
#include "support/process/Process.h"
#include "support/sound/PulseServer.h"
#include "support/x11/TrayHost.h"
#include "support/x11/XcbQtSuite.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QStyleHints>
#include <QWindow>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

namespace plumo {
namespace {

using namespace std::chrono_literals;

using test::click;
using test::plumoWindows;
using test::waitFor;
using test::Window;
using test::windowSized;
using test::windowTallerThan;

// A small window that is neither the icon, the popup nor the 160 x 40
// recording overlay: the context menu (one row).
std::optional<Window> menuWindow() {
    for (const auto& w : plumoWindows()) {
        if (w.height > 10 && w.height < 36 && w.width > 60 && w.width < 300)
            return w;
    }
    return std::nullopt;
}

// A private runtime folder, as the session gives each user.
std::filesystem::path runtimeFolder(const test::TempDir& home) {
    const auto folder = home / "runtime";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder;
}

std::vector<std::string> plumoCommand(const test::TempDir& home, const std::string& configHome = {},
                                      const std::string& pulseServer = {}) {
    return {"env", "QT_QPA_PLATFORM=xcb", "HOME=" + home.path().string(),
            "XDG_CONFIG_HOME=" + (configHome.empty() ? (home / ".config").string() : configHome),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_RUNTIME_DIR=" + runtimeFolder(home).string(),
            "XDG_CURRENT_DESKTOP=", "PLUMO_UPDATE_BASE_URL=http://127.0.0.1:1",
            // No sound server unless one is given: the shell must come up without one.
            "PULSE_SERVER=" + (pulseServer.empty() ? "unix:" + (home / "no-pulse").string() : pulseServer),
            std::string(PLUMO_BINARY_DIR) + "/bin/plumo"};
}

// Plumo in a tray with a real sound server (speakers and a microphone) and a small
// model that loads at once, where downloaded models live; started by start().
struct PlumoWithSound {
    test::PulseServer pulse;
    test::XvfbServer display;
    test::TempDir home;
    std::optional<test::TrayHost> tray;
    std::optional<test::Process> plumo;

    void start() {
        ASSERT_TRUE(pulse.ok());
        ASSERT_TRUE(pulse.addSpeakersAndMicrophone());
        ASSERT_TRUE(display.ok());
        ASSERT_TRUE(writeFixedTextModel(model_store::modelFolder(model_store::root(home / "Documents"),
                                                                 TranscriptionManager::shippedModelName),
                                        " hello world"));
        tray.emplace((home / "tray.log").string());
        ASSERT_TRUE(tray->ok());
        plumo.emplace(plumoCommand(home, {}, pulse.serverAddress()), (home / "plumo.log").string());
        ASSERT_TRUE(waitFor([] { return windowSized(24, 24).has_value(); })) << log();
    }
    // A recording mutes the speakers: the sign, seen from outside, that one runs.
    bool speakersMuted() { return pulse.sinkMuted("speakers"); }
    std::string log() const { return test::readFile(home / "plumo.log"); }
    // Sends SIGTERM and waits for the end; expects the quit path's clean exit.
    void terminate() {
        ::kill(plumo->pid(), SIGTERM);
        int status = -1;
        ASSERT_TRUE(waitFor([&] { return ::waitpid(plumo->pid(), &status, WNOHANG) == plumo->pid(); }, 10s))
            << "SIGTERM did not end Plumo";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "ended by the quit path, not the signal";
    }
};

TEST(Tray, ClicksOnTheRealTrayIconOpenThePopupAndTheQuitMenu) {
    test::XvfbServer display;
    ASSERT_TRUE(display.ok());
    test::TempDir home;
    test::TrayHost tray((home / "tray.log").string());
    ASSERT_TRUE(tray.ok());

    test::Process plumo(plumoCommand(home), (home / "plumo.log").string());
    // The icon is embedded in the tray host's top-left slot.
    ASSERT_TRUE(waitFor([] { return windowSized(24, 24).has_value(); }))
        << test::readFile(home / "plumo.log");

    click(12, 12, 1);
    const auto popup = [] { return windowSized(340, 520); };
    ASSERT_TRUE(waitFor([&] { return popup().has_value(); }));
    EXPECT_EQ(popup()->y, 24 + 4) << "under the icon";

    click(12, 12, 1);
    EXPECT_TRUE(waitFor([&] { return !popup().has_value(); })) << "a second click closes it";

    // Only one Plumo per user: a second start brings up the running one's popup and leaves.
    {
        test::Process second(plumoCommand(home), (home / "second.log").string());
        ASSERT_TRUE(waitFor([&] { return popup().has_value(); })) << test::readFile(home / "second.log");
        EXPECT_EQ(popup()->y, 24 + 4) << "under the icon";
        EXPECT_TRUE(waitFor([&] { return !second.running(); }));
        EXPECT_NE(test::readFile(home / "second.log").find("Plumo is already running; showing its window."),
                  std::string::npos);
        EXPECT_TRUE(plumo.running());
    }

    // A right click on the icon while the popup is open: the popup goes and the
    // menu comes, in one click.
    click(12, 12, 3);
    ASSERT_TRUE(waitFor([] { return menuWindow().has_value(); })) << "the menu in one click";
    EXPECT_FALSE(popup().has_value());
    test::runCommand({"xdotool", "key", "Escape"});
    ASSERT_TRUE(waitFor([] { return !menuWindow().has_value(); }));

    // Each click right after Escape closed the menu or the popup counts.
    click(12, 12, 1);
    ASSERT_TRUE(waitFor([&] { return popup().has_value(); })) << "the popup right after the menu";
    test::runCommand({"xdotool", "key", "Escape"});
    ASSERT_TRUE(waitFor([&] { return !popup().has_value(); }));
    click(12, 12, 1);
    ASSERT_TRUE(waitFor([&] { return popup().has_value(); })) << "the popup right after Escape closed it";
    test::runCommand({"xdotool", "key", "Escape"});
    ASSERT_TRUE(waitFor([&] { return !popup().has_value(); }));

    click(12, 12, 3);
    ASSERT_TRUE(waitFor([] { return menuWindow().has_value(); }));
    EXPECT_FALSE(popup().has_value());
    const Window menu = *menuWindow();
    click(menu.x + menu.width / 2, menu.y + menu.height / 2, 1);
    EXPECT_TRUE(waitFor([&] { return !plumo.running(); }, 5s)) << "Quit Plumo ends the process";
}

// The tray item itself in this process, clicked through the X server. Qt's X11
// tray item gets a press that follows the last one of the same button within the
// double-click interval only as a double click; the interval is made long here so
// that every second press is one, however slow the machine.
class TrayItem : public test::XcbQtSuite {};

TEST_F(TrayItem, EveryPressIsAClickAlsoTheSecondOfADoubleClick) {
    XcbQtSuite::SetUp();
    if (setUpFailedOrSkipped())
        return;
    test::TempDir home;
    test::TrayHost host((home / "tray.log").string());
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(test::processEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(60000);

    std::vector<StatusItem::Click> clicks;
    {
        TrayStatusItem item;
        item.setClickHandler([&](StatusItem::Click c) { clicks.push_back(c); });
        QPixmap image(24, 24);
        image.fill(Qt::red);
        item.setImage(QIcon(image));
        // Clickable once the tray host has embedded and shown Qt's item in its first
        // slot: until the host has reparented it, the item's geometry is where Qt first
        // made it, and clicks there reach nothing (seen on a loaded machine).
        const auto embedded = [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->inherits("QSystemTrayIconSys") && widget->windowHandle() &&
                    widget->windowHandle()->isExposed())
                    return item.geometry().contains(QPoint(12, 12));
            }
            return false;
        };
        ASSERT_TRUE(test::processEventsUntil(embedded))
            << "Qt's X11 tray item was not shown in the tray's first slot; its geometry: "
            << item.geometry().x() << "," << item.geometry().y() << " " << item.geometry().width() << "x"
            << item.geometry().height();
        const QPoint centre = item.geometry().center();

        using Click = StatusItem::Click;
        const std::vector<Click> pressed{Click::left, Click::left, Click::left, Click::right, Click::right};
        for (std::size_t i = 0; i < pressed.size(); ++i) {
            const std::size_t before = clicks.size();
            click(centre.x(), centre.y(), pressed[i] == Click::left ? 1 : 3);
            EXPECT_TRUE(test::processEventsUntil([&] { return clicks.size() > before; }))
                << "press " << i + 1 << " lost";
        }
        EXPECT_EQ(clicks, pressed);
    }
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(interval);
}

TEST(Tray, WithoutATrayTheWindowStaysAndASecondStartBringsItBack) {
    test::XvfbServer display;
    ASSERT_TRUE(display.ok());
    test::TempDir home;
    test::Process plumo(plumoCommand(home), (home / "plumo.log").string());
    const auto window = [] { return windowTallerThan(340, 520); };
    ASSERT_TRUE(waitFor([&] { return window().has_value(); })) << test::readFile(home / "plumo.log");

    // A click elsewhere on the screen does not take it away.
    click(1200, 760, 1);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(window().has_value()) << "a click outside must not lose the only window";

    // A second start reaches the running Plumo, which shows (and raises) its window.
    test::Process second(plumoCommand(home), (home / "second.log").string());
    EXPECT_TRUE(waitFor([&] { return !second.running(); }));
    EXPECT_NE(test::readFile(home / "second.log").find("Plumo is already running; showing its window."),
              std::string::npos)
        << test::readFile(home / "second.log");
    EXPECT_TRUE(window().has_value());
    EXPECT_TRUE(plumo.running());
}

// Mouse-wheel turns in the running program, through the window system: over the
// Settings page's pickers they scroll the page or do nothing, and change no setting.
TEST(Tray, WheelTurnsOverTheSettingsPickersChangeNoSetting) {
    test::XvfbServer display;
    ASSERT_TRUE(display.ok());
    test::TempDir home;
    test::Process plumo(plumoCommand(home), (home / "plumo.log").string());
    const auto window = [] { return windowTallerThan(340, 520); };
    ASSERT_TRUE(waitFor([&] { return window().has_value(); })) << test::readFile(home / "plumo.log");
    const Window w = *window();
    click(w.x + 278, w.y + 34, 1);  // the Settings tab
    std::this_thread::sleep_for(1500ms);

    const auto defaults = home / ".config" / "plumo" / "defaults.json";
    const auto stored = [&defaults] {
        const QJsonObject all =
            QJsonDocument::fromJson(QByteArray::fromStdString(test::readFile(defaults))).object();
        QStringList values;
        for (const char* key :
             {"hotkeyModifier", "whisperModelName", "selectedInputDeviceUID", "sourceLanguage"})
            values << QString::fromLatin1(key) + QLatin1Char('=') +
                          QString::fromUtf8(
                              QJsonDocument(QJsonArray{all.value(QLatin1String(key))}).toJson());
        return values.join(QLatin1Char(' ')).toStdString();
    };
    // Nothing the program writes by itself is due now; any write below is a changed setting.
    const auto written = [&defaults] {
        std::error_code error;
        const auto time = std::filesystem::last_write_time(defaults, error);
        return error ? std::string("never") : std::to_string(time.time_since_epoch().count());
    };
    const std::string before = stored();
    const std::string writtenBefore = written();

    // Screen by screen down the page, a turn down and a turn back up at every few
    // points of the pickers' column: the page returns to where it was, a picker
    // would have changed its setting and changed it back, and the file shows it.
    const auto sweep = [&w] {
        std::vector<std::string> command = {"xdotool"};
        for (int y = w.y + 90; y < w.y + 512; y += 12) {
            for (const std::string& part :
                 {std::string("mousemove"), std::to_string(w.x + 270), std::to_string(y),
                  std::string("click"), std::string("5"), std::string("click"), std::string("4")})
                command.push_back(part);
        }
        test::runCommand(command);
    };
    const auto scroll = [&w](int notches, int button) {
        // Over the labels' column, which holds no picker.
        test::runCommand({"xdotool", "mousemove", std::to_string(w.x + 30), std::to_string(w.y + 300),
                          "click", "--repeat", std::to_string(notches), "--delay", "20",
                          std::to_string(button)});
    };
    for (int screen = 0; screen < 6; ++screen) {
        sweep();
        scroll(5, 5);
    }
    std::this_thread::sleep_for(1s);

    EXPECT_EQ(written(), writtenBefore) << "the settings file was written";
    EXPECT_EQ(stored(), before) << test::readFile(home / "plumo.log");
    EXPECT_TRUE(window().has_value());
    EXPECT_TRUE(plumo.running());
}

TEST(Tray, ALockFileThatCannotBeMadeIsReportedAsSuch) {
    test::XvfbServer display;
    ASSERT_TRUE(display.ok());
    test::TempDir home;
    // The settings folder's parent is a file: no folder, no lock file.
    test::writeFile(home / "not-a-folder", "x");
    const std::string config = (home / "not-a-folder" / "config").string();
    test::Process plumo(plumoCommand(home, config), (home / "plumo.log").string());
    ASSERT_TRUE(
        waitFor([&] { return test::readFile(home / "plumo.log").find("lock file") != std::string::npos; }));
    const std::string log = test::readFile(home / "plumo.log");
    EXPECT_NE(log.find(config + "/plumo/plumo.lock"), std::string::npos) << log;
    EXPECT_NE(log.find("Not a directory"), std::string::npos) << log;
    EXPECT_EQ(log.find("already running"), std::string::npos) << log;
}

// Quitting while a recording runs, with a real sound server: the speakers the
// recording muted are unmuted before the process ends, by the menu and by SIGTERM.
TEST(Tray, QuittingMidRecordingUnmutesTheSpeakers) {
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "Quit Plumo");
        PlumoWithSound run;
        ASSERT_NO_FATAL_FAILURE(run.start());
        const auto speakersMuted = [&] { return run.speakersMuted(); };
        click(12, 12, 1);
        const auto popup = [] { return windowSized(340, 520); };
        ASSERT_TRUE(waitFor([&] { return popup().has_value(); }));

        // The record button, once the model is ready (until then a click only says to wait).
        const Window at = *popup();
        ASSERT_TRUE(waitFor(
            [&] {
                click(at.x + at.width / 2, at.y + 88, 1);
                return waitFor(speakersMuted, 1s);
            },
            30s))
            << run.log();

        if (bySignal) {
            ASSERT_NO_FATAL_FAILURE(run.terminate());
        } else {
            // The popup is open: a right click on the icon brings the menu in one click.
            click(12, 12, 3);
            ASSERT_TRUE(waitFor([] { return menuWindow().has_value(); }));
            const Window menu = *menuWindow();
            click(menu.x + menu.width / 2, menu.y + menu.height / 2, 1);
            ASSERT_TRUE(waitFor([&] { return !run.plumo->running(); }, 10s));
        }
        EXPECT_FALSE(speakersMuted()) << run.log();
    }
}

// A sound server that stops answering (SIGSTOP) while the key is held: the tray
// and the popup keep working and SIGTERM still ends Plumo. The bounds are far
// below a hang and far above what is needed; bench/sound_server_faults_bench measures.
TEST(Tray, AStoppedSoundServerLeavesThePopupAndQuittingResponsive) {
    PlumoWithSound run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    const auto speakersMuted = [&] { return run.speakersMuted(); };
    const auto popup = [] { return windowSized(340, 520); };

    // Push to talk works while the server answers (the model may still be loading at first).
    ASSERT_TRUE(waitFor(
        [&] {
            test::runCommand({"xdotool", "keydown", "Control_R"});
            bool recording = waitFor(speakersMuted, 1s);
            test::runCommand({"xdotool", "keyup", "Control_R"});
            return recording;
        },
        30s))
        << run.log();
    ASSERT_TRUE(waitFor([&] { return !speakersMuted(); }));

    run.pulse.pause();
    // Held twice: the first finds out within the deadline, the second is told at once.
    for (int i = 0; i < 2; ++i) {
        test::runCommand({"xdotool", "keydown", "Control_R"});
        std::this_thread::sleep_for(300ms);
        test::runCommand({"xdotool", "keyup", "Control_R"});
    }
    test::runCommand({"xdotool", "keydown", "Control_R"});
    const auto clicked = std::chrono::steady_clock::now();
    click(12, 12, 1);
    ASSERT_TRUE(waitFor([&] { return popup().has_value(); }, 5s)) << run.log();
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, 2s) << "the popup waited for the sound server";
    test::runCommand({"xdotool", "keyup", "Control_R"});

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(run.terminate()) << "while the sound server was stopped";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
    run.pulse.resume();
}

}  // namespace
}  // namespace plumo
