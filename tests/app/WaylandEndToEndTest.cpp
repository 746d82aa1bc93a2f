// One dictation on a Wayland desktop (Sway, headless) from a new user's empty
// configuration: the record button, a private sound server whose pipe source plays
// spoken words as the microphone, the real speech engine on a generated model that
// answers a fixed text, and the session's own text delivery, which puts the text
// on the Wayland clipboard and types the paste into the focused Wayland-native field.

#include "app/TextDelivery.h"
#include "core/ProblemDescription.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "fakes/FakeRecordingOverlay.h"
#include "fakes/FakeServices.h"
#include "platform/DesktopSession.h"
#include "platform/files/JsonFileDefaults.h"
#include "platform/pulse/PulseAudioEngine.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseMicrophoneAuthorization.h"
#include "platform/pulse/SoxrConverter.h"
#include "platform/qt/QtScheduler.h"
#include "speech/WhisperEngine.h"
#include "support/LogCapture.h"
#include "support/ModelWriter.h"
#include "support/TempDir.h"
#include "support/compositors/SeatKeyboard.h"
#include "support/compositors/SwayServer.h"
#include "support/compositors/WaylandTextField.h"
#include "support/process/Process.h"
#include "support/sound/CaptureProbe.h"
#include "support/sound/PulseServer.h"
#include "update/UpdateManager.h"
#include "views/Buttons.h"
#include "views/MenuBarViewState.h"
#include "views/TranscribeTab.h"

#include "AppTestSupport.h"

#include <QNetworkAccessManager>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace plumo::test {
namespace {

constexpr int kTimeoutMs = 30000;
constexpr std::uint32_t kMicrophoneRate = 48000;

TEST(WaylandEndToEndTest, ADictationByTheRecordButtonIsPastedIntoTheFocusedWaylandField) {
    application();
    TempDir folder;
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << "the private sound server did not start";
    ASSERT_TRUE(pulse.addSpeakersAndMicrophone(kMicrophoneRate));
    ASSERT_TRUE(writeFixedTextModel(folder / "Models.bundle" / TranscriptionManager::shippedModelName,
                                    " hello world"));

    // The desktop: Sway with the user's keyboard, and the application to receive the text.
    SwayServer sway;
    ASSERT_TRUE(sway.ok()) << sway.log();
    const char* display = std::getenv("DISPLAY");
    const std::string previousDisplay = display ? display : "";
    ::unsetenv("DISPLAY");  // a Wayland session whose X server is of no use here
    SeatKeyboard keyboard("us");
    ASSERT_TRUE(keyboard.ok());
    WaylandTextField field(sway.clientRuntimeDir());
    ASSERT_TRUE(processEventsUntil([&] { return field.reported("focus"); }, kTimeoutMs)) << field.output();

    // Plumo's services as the application builds them for this session.
    LogCapture log;
    QtScheduler scheduler;
    JsonFileDefaults defaults(folder / "config" / "defaults.json");
    FakeLoginItem loginItem;
    auto pulseConnection = std::make_shared<PulseConnection>("com.plumo.pulse");
    PulseAudioHardware audioHardware(pulseConnection);
    PulseMicrophoneAuthorization microphone;
    PulseAudioEngineFactory audioEngines;
    SoxrConverterFactory audioConverters;
    CaptureProbe capture(audioEngines, audioConverters);  // counts what the recording takes in
    WhisperSpeechEngineFactory speechEngines(scheduler);
    FakeRecordingOverlay overlay;
    TextDelivery::Options options;
    options.qtPlatform = "offscreen";
    TextDelivery delivery(DesktopSession::detect(), options);
    EXPECT_EQ(delivery.description(),
              "clipboard through wlr-data-control-unstable-v1, paste through the virtual-keyboard protocol");
    EXPECT_TRUE(delivery.canType());

    SettingsManager settings(defaults, audioHardware, loginItem);
    ASSERT_TRUE(settings.autoCopyToClipboard()) << "auto-paste is on for a new user";
    auto manager = TranscriptionManager::create(
        settings,
        TranscriptionManager::Dependencies{
            scheduler, defaults, audioHardware, microphone, capture.engines(), capture.converters(),
            speechEngines, delivery.clipboard(), delivery.pasteKeystroke(), overlay,
            [&]() -> std::optional<std::filesystem::path> { return folder / "Documents"; },
            [&](std::string_view name, std::string_view extension) -> std::optional<std::filesystem::path> {
                auto path = folder / (std::string(name) + "." + std::string(extension));
                if (!std::filesystem::exists(path))
                    return std::nullopt;
                return path;
            }});
    using ModelKind = TranscriptionManager::ModelState::Kind;
    ASSERT_TRUE(processEventsUntil(
        [&] { return manager->isAuthorized() && manager->modelState().kind == ModelKind::ready; },
        kTimeoutMs))
        << "the model did not load: " << manager->modelState().message;

    QNetworkAccessManager network;
    UpdateManager updates(scheduler, network);
    MenuBarViewState state;
    FakeAccessibilityTrust trust;
    ViewContext context{
        *manager, settings, updates, state, delivery.clipboard(), trust, [](const QUrl&) { return true; },
        scheduler};
    TranscribeTab tab(context);
    tab.resize(360, 480);
    tab.show();
    auto* button = tab.findChild<GlassButton*>(QStringLiteral("recordButton"));
    ASSERT_NE(button, nullptr);

    std::vector<float> speech = spokenHelloWorld();
    ASSERT_GT(speech.size(), kMicrophoneRate / 2) << "espeak-ng and sox gave no speech";
    const std::size_t before = capture.samples();  // nothing is converted before the recording
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    ASSERT_TRUE(processEventsUntil([&] { return manager->isRecording(); }, kTimeoutMs));
    ASSERT_TRUE(pulse.feed("microphone", speech));
    const std::size_t speechAt16k = speech.size() / 3;
    ASSERT_TRUE(
        processEventsUntil([&] { return capture.samples() - before + 2000 >= speechAt16k; }, kTimeoutMs));
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));

    ASSERT_TRUE(processEventsUntil([&] { return !manager->transcribedText().empty(); }, kTimeoutMs))
        << "error: " << describe(manager->problem());
    EXPECT_EQ(manager->transcribedText(), "hello world");

    // In the focused Wayland-native field, and on the clipboard for any other client.
    EXPECT_TRUE(processEventsUntil([&] { return field.text() == "hello world"; }, kTimeoutMs))
        << field.output();
    const auto pasted = folder / "pasted";
    Process paste({"sh", "-c", "exec wl-paste --no-newline > '" + pasted.string() + "'"},
                  (folder / "wl-paste.log").string());
    ASSERT_TRUE(processEventsUntil([&] { return !paste.running(); }, kTimeoutMs));
    EXPECT_EQ(readFile(pasted), "hello world");

    // The choice was written once in the log.
    int choices = 0;
    for (const auto& line : log.lines())
        choices += line.find("Text delivery on Wayland") != std::string::npos;
    EXPECT_EQ(choices, 1);

    processEventsUntil([] { return false; }, 20);
    manager.reset();
    if (display)
        ::setenv("DISPLAY", previousDisplay.c_str(), 1);
}

// The program itself, started on Sway from a new user's empty folders as a native
// Wayland client (Sway's XWayland admits only the compositor's own user here),
// chooses the compositor's data-control and virtual keyboard, says so once, and
// keeps running.
TEST(WaylandStartupTest, TheProgramTakesTheCompositorsClipboardAndKeyboard) {
    application();
    SwayServer sway;
    ASSERT_TRUE(sway.ok()) << sway.log();
    TempDir home;
    Process plumo({"env", "-u", "DISPLAY", "-u", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE=wayland",
                   "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                   "XDG_DATA_HOME=" + (home / ".local/share").string(),
                   "XDG_RUNTIME_DIR=" + sway.clientRuntimeDir(), "PLUMO_UPDATE_BASE_URL=http://127.0.0.1:1",
                   "HF_ENDPOINT=http://127.0.0.1:1", PLUMO_BINARY_DIR "/bin/plumo"},
                  (home / "plumo.log").string());
    const std::string line =
        "[Plumo] Text delivery on Wayland: clipboard through wlr-data-control-unstable-v1, "
        "paste through the virtual-keyboard protocol.";
    ASSERT_TRUE(processEventsUntil(
        [&] { return readFile(home / "plumo.log").find(line) != std::string::npos; }, kTimeoutMs))
        << readFile(home / "plumo.log");
    processEventsUntil([] { return false; }, 500);
    EXPECT_TRUE(plumo.running()) << readFile(home / "plumo.log");
    const std::string log = readFile(home / "plumo.log");
    EXPECT_EQ(log.find(line), log.rfind(line)) << "the choice is written once";
}

}  // namespace
}  // namespace plumo::test
