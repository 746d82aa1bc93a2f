// One dictation from key press to pasted text, on the real components: a private
// X display (key events, clipboard, the target text field, the overlay window), a
// private sound server whose pipe source plays spoken words as the microphone,
// and the real speech engine on a generated model that answers a fixed text.

#include "app/OwnWindowPaste.h"
#include "app/Popover.h"
#include "core/DecodingSetup.h"
#include "core/HotkeyManager.h"
#include "core/OverlayWindow.h"
#include "core/ProblemDescription.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "fakes/FakeServices.h"
#include "platform/files/JsonFileDefaults.h"
#include "platform/pulse/PulseAudioEngine.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseMicrophoneAuthorization.h"
#include "platform/pulse/SoxrConverter.h"
#include "platform/qt/QtClipboard.h"
#include "platform/qt/QtScheduler.h"
#include "platform/x11/TypedKeyLog.h"
#include "platform/x11/X11KeyFlagsMonitor.h"
#include "platform/x11/XTestPasteKeystroke.h"
#include "speech/WhisperEngine.h"
#include "support/ModelWriter.h"
#include "support/OverlayOnScreen.h"
#include "support/process/Process.h"
#include "support/sound/CaptureProbe.h"
#include "support/sound/PulseServer.h"
#include "support/QtApplication.h"
#include "support/TempDir.h"
#include "support/x11/X11Clipboard.h"
#include "support/x11/X11Keys.h"
#include "support/x11/XInputVersionCap.h"
#include "support/x11/XcbQtSuite.h"
#include "support/x11/XvfbServer.h"
#include "update/UpdateManager.h"
#include "views/Buttons.h"
#include "views/MenuBarViewState.h"
#include "views/ProblemText.h"
#include "views/TranscribeTab.h"

#include "AppTestSupport.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace plumo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous, for a loaded machine; an idle one meets every condition far sooner.
constexpr auto kTimeout = seconds(30);
constexpr std::uint32_t kMicrophoneRate = 48000;
constexpr std::size_t kMargin = 8000;  // the silence the manager puts on either side

// Passes every call on to the real overlay and notes it with the text then shown.
class OverlaySpy final : public RecordingOverlay {
  public:
    explicit OverlaySpy(OverlayManager& overlay) : overlay_(overlay) {}
    std::vector<std::string> calls;

    void showRecording() override {
        overlay_.showRecording();
        note("showRecording");
    }
    void showTranscribing() override {
        overlay_.showTranscribing();
        note("showTranscribing");
    }
    void hide() override {
        overlay_.hide();
        calls.push_back("hide");
    }
    void showNotice(const std::string& text) override {
        overlay_.showNotice(text);
        calls.push_back("showNotice " + text);
    }

  private:
    void note(const std::string& call) {
        const OverlayLabel* label = OverlayOnScreen::find().label;
        calls.push_back(call + " " + (label ? label->text().toStdString() : "(no label)"));
    }
    OverlayManager& overlay_;
};

// What the manager handed to the engine.
struct EngineCall {
    std::vector<float> samples;
    SpeechDecodingOptions options;
};

class RecordingEngine final : public SpeechEngine {
  public:
    RecordingEngine(std::shared_ptr<SpeechEngine> engine, std::vector<EngineCall>& calls)
        : engine_(std::move(engine)), calls_(calls) {}
    Async<Result<std::vector<SpeechEngineResult>>> transcribeAudio(std::vector<float> samples,
                                                                   SpeechDecodingOptions options) override {
        calls_.push_back({samples, options});
        return engine_->transcribeAudio(std::move(samples), std::move(options));
    }

  private:
    std::shared_ptr<SpeechEngine> engine_;
    std::vector<EngineCall>& calls_;
};

// The real factory, whose engines note their calls.
class RecordingEngineFactory final : public SpeechEngineFactory {
  public:
    RecordingEngineFactory(Scheduler& scheduler, SpeechEngineFactory& factory)
        : scheduler_(scheduler), factory_(factory) {}
    std::vector<EngineCall> calls;

    Async<Result<std::shared_ptr<SpeechEngine>>> create(SpeechEngineConfiguration configuration) override {
        auto [async, resolver] = Async<Result<std::shared_ptr<SpeechEngine>>>::make(scheduler_);
        factory_.create(std::move(configuration))
            .then([this, resolver](Result<std::shared_ptr<SpeechEngine>> made) {
                if (made)
                    made =
                        std::shared_ptr<SpeechEngine>(std::make_shared<RecordingEngine>(made.value(), calls));
                resolver.resolve(std::move(made));
            });
        return async;
    }

  private:
    Scheduler& scheduler_;
    SpeechEngineFactory& factory_;
};

// The paste the manager types, sent on to whichever keystroke the test chose (the
// XTest one unless a test puts the program's own-window guard in front of it).
class PasteThrough final : public PasteKeystroke {
  public:
    explicit PasteThrough(PasteKeystroke& to) : target(&to) {}
    void postPasteKeystrokes() override { target->postPasteKeystrokes(); }
    PasteKeystroke* target;
};

// Another program's text field on the test's X display: the Qt field program
// (plumo_wayland_field) on Qt's X11 platform. Its reports are read from its output.
class OtherProgramsField {
  public:
    explicit OtherProgramsField(const TempDir& folder)
        : log_((folder / "field.log").string()),
          process_({"env", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb", PLUMO_WAYLAND_FIELD}, log_) {}
    bool reported(const std::string& line) const {
        std::istringstream lines(output());
        for (std::string l; std::getline(lines, l);)
            if (l == line)
                return true;
        return false;
    }
    std::string text() const {
        std::istringstream lines(output());
        std::string latest;
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("text:", 0) == 0)
                latest = l.substr(5);
        return latest;
    }
    std::string output() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    std::string log_;
    Process process_;
};

class EndToEndTest : public XcbQtSuite {
  protected:
    void SetUp() override {
        XcbQtSuite::SetUp();
        if (setUpFailedOrSkipped())
            return;
        ASSERT_TRUE(pulse_.ok()) << "the private sound server did not start";
        ASSERT_TRUE(pulse_.addSpeakersAndMicrophone(kMicrophoneRate));

        ASSERT_TRUE(writeFixedTextModel(folder_ / "Models.bundle" / TranscriptionManager::shippedModelName,
                                        " hello world"));

        // The application that should receive the text.
        ASSERT_TRUE(field_.show()) << "the field did not get the keyboard focus";

        services_ = std::make_unique<Services>(folder_);
        Services& s = *services_;
        settings_ = std::make_unique<SettingsManager>(s.defaults, s.audioHardware, s.loginItem);
        manager_ = TranscriptionManager::create(
            *settings_,
            TranscriptionManager::Dependencies{
                s.scheduler, s.defaults, s.audioHardware, s.microphone, s.capture.engines(),
                s.capture.converters(), s.speechEngines, s.clipboard, s.paste, s.overlay,
                [this]() -> std::optional<std::filesystem::path> { return folder_ / "Documents"; },
                [this](std::string_view name,
                       std::string_view extension) -> std::optional<std::filesystem::path> {
                    auto path = folder_ / (std::string(name) + "." + std::string(extension));
                    if (!std::filesystem::exists(path))
                        return std::nullopt;
                    return path;
                }});
        ASSERT_TRUE(processEventsUntil(
            [&] { return manager_->isAuthorized() && manager_->modelState().kind == ModelKind::ready; },
            kTimeout))
            << "the model did not load: " << manager_->modelState().message;

        // A new user: nothing stored, so the key is the default one, Right Ctrl.
        ASSERT_EQ(s.defaults.objectForKey("hotkeyModifier"), std::nullopt);
        ASSERT_EQ(settings_->hotkeyModifier(), HotkeyModifier::rightControl);
        // As the application wires push to talk.
        hotkeys_ = std::make_unique<HotkeyManager>(s.keyMonitors);
        hotkeys_->modifier = settings_->hotkeyModifier();
        hotkeys_->onKeyDown = [this] {
            if (!manager_->isRecording())
                manager_->startRecording();
        };
        hotkeys_->onKeyUp = [this] {
            if (manager_->isRecording())
                manager_->stopRecording();
        };
        hotkeys_->onDiscard = [this] {
            if (manager_->isRecording())
                manager_->discardRecording();
        };
        hotkeys_->startMonitoring();
        ASSERT_TRUE(s.keyMonitors.rawKeyEventsActive()) << "XInput2 raw key events are not available";
    }

    void TearDown() override {
        if (hotkeys_)
            hotkeys_->stopMonitoring();
        hotkeys_.reset();
        // Let the work still queued on the main thread end before its owners go.
        processEventsFor(milliseconds(20));
        manager_.reset();
        settings_.reset();
        processEventsFor(milliseconds(20));
        services_.reset();
        field_.close();
    }

    using ModelKind = TranscriptionManager::ModelState::Kind;

    // Whether the overlay's window is on screen.
    static bool overlayShown() {
        const OverlayPanel* panel = OverlayOnScreen::find().panel;
        return panel && panel->isVisible();
    }

    // The real platform services, as the application builds them.
    struct Services {
        explicit Services(const TempDir& folder) : defaults(folder / "defaults.json") {}
        QtScheduler scheduler;
        JsonFileDefaults defaults;
        FakeLoginItem loginItem;
        std::shared_ptr<PulseConnection> pulse = std::make_shared<PulseConnection>("com.plumo.pulse");
        PulseAudioHardware audioHardware{pulse};
        PulseMicrophoneAuthorization microphone;
        PulseAudioEngineFactory audioEngines;
        SoxrConverterFactory audioConverters;
        CaptureProbe capture{audioEngines, audioConverters};  // counts what the recording takes in
        WhisperSpeechEngineFactory whisper{scheduler};
        RecordingEngineFactory speechEngines{scheduler, whisper};
        QtClipboard clipboard;
        std::shared_ptr<TypedKeyLog> typedKeys = std::make_shared<TypedKeyLog>();
        XTestPasteKeystroke pasteKeystroke{typedKeys};
        PasteThrough paste{pasteKeystroke};
        OverlayManager overlayManager{scheduler};
        OverlaySpy overlay{overlayManager};
        X11KeyFlagsMonitor keyMonitors{typedKeys};
    };

    TempDir folder_;
    PulseServer pulse_;
    FocusedField field_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<SettingsManager> settings_;
    std::shared_ptr<TranscriptionManager> manager_;
    std::unique_ptr<HotkeyManager> hotkeys_;

    // Holds Right Ctrl while "hello world" plays into the microphone, then lets go.
    // Returns the number of samples the speech makes at 16 kHz.
    std::size_t holdTheKeyAndSpeak() {
        std::vector<float> speech = spokenHelloWorld();
        EXPECT_GT(speech.size(), kMicrophoneRate / 2) << "espeak-ng and sox gave no speech";
        // A quiet speaker, so that the manager has to raise the level.
        float loudest = 0;
        for (float x : speech) loudest = std::max(loudest, std::fabs(x));
        for (float& x : speech) x *= 0.2f / loudest;
        const std::size_t speechAt16k = speech.size() / 3;

        // Nothing is converted between recordings: what the count gains from here is the recording's.
        const std::size_t before = services_->capture.samples();
        auto captured = [&] { return services_->capture.samples() - before; };
        EXPECT_TRUE(pressKey(XK_Control_R, true));
        EXPECT_TRUE(processEventsUntil([&] { return manager_->isRecording(); }, kTimeout));
        EXPECT_TRUE(pulse_.feed("microphone", speech));
        // The resampler may hold back a little of the end.
        EXPECT_TRUE(processEventsUntil([&] { return captured() + 2000 >= speechAt16k; }, kTimeout))
            << "captured " << captured() << " of " << speechAt16k;
        EXPECT_TRUE(pressKey(XK_Control_R, false));
        return speechAt16k;
    }

    // Dictates while Plumo's own popup is open: a Qt popup grabs the keyboard.
    void dictateWithThePopupOpen() {
        Popover popover(new QWidget);
        popover.showRelativeTo(QRect());
        ASSERT_TRUE(
            processEventsUntil([&] { return QApplication::activePopupWidget() == &popover; }, kTimeout));
        ASSERT_TRUE(processEventsUntil(
            [&] { return QWidget::keyboardGrabber() == &popover || popover.isActiveWindow(); }, kTimeout));

        holdTheKeyAndSpeak();
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(processEventsUntil([&] { return !manager_->transcribedText().empty(); }, kTimeout))
            << "error: " << describe(manager_->problem());
        EXPECT_EQ(manager_->transcribedText(), "hello world");
        ASSERT_EQ(manager_->transcriptionHistory().size(), 1u);
        EXPECT_EQ(services_->speechEngines.calls.size(), 1u);

        // One recording, ended when the key went up: the popup's own key events and
        // the paste shortcut (typed into the popup, which has the keyboard) started none.
        EXPECT_TRUE(processEventsUntil([&] { return !overlayShown(); }, kTimeout));
        processEventsFor(milliseconds(300));
        EXPECT_FALSE(manager_->isRecording());
        EXPECT_EQ(
            services_->overlay.calls,
            (std::vector<std::string>{"showRecording Recording", "showTranscribing Transcribing", "hide"}));
        EXPECT_TRUE(popover.isVisible());
    }
};

TEST_F(EndToEndTest, SpokenWordsHeldUnderTheKeyArriveInTheFocusedField) {
    const std::size_t speechAt16k = holdTheKeyAndSpeak();
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(processEventsUntil([&] { return !manager_->transcribedText().empty(); }, kTimeout))
        << "error: " << describe(manager_->problem());
    const std::string text = manager_->transcribedText();
    EXPECT_EQ(text, "hello world");
    EXPECT_EQ(manager_->problem(), std::nullopt);

    // The engine got the recording with half a second of silence on either side,
    // loudness normalised, and the options of the chosen model.
    auto& calls = services_->speechEngines.calls;
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<float>& samples = calls[0].samples;
    ASSERT_GT(samples.size(), 2 * kMargin);
    const std::size_t recorded = samples.size() - 2 * kMargin;
    EXPECT_GE(recorded + 2000, speechAt16k);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + kMargin, [](float x) { return x == 0.0f; }));
    EXPECT_TRUE(std::all_of(samples.end() - kMargin, samples.end(), [](float x) { return x == 0.0f; }));
    float peak = 0;
    for (std::size_t i = kMargin; i < kMargin + recorded; ++i) peak = std::max(peak, std::fabs(samples[i]));
    EXPECT_NEAR(peak, 0.6f, 0.01f);
    EXPECT_EQ(calls[0].options,
              DecodingSetup(manager_->currentModelName(), settings_->sourceLanguage()).options());
    // The shipped model is English-only: no language is fixed or detected.
    EXPECT_EQ(calls[0].options.language, std::nullopt);
    EXPECT_FALSE(calls[0].options.detectLanguage);
    EXPECT_FALSE(calls[0].options.usePrefillPrompt);

    // Kept in the history, and in the stored defaults.
    ASSERT_EQ(manager_->transcriptionHistory().size(), 1u);
    EXPECT_EQ(manager_->transcriptionHistory()[0].text, text);
    auto stored = JsonFileDefaults(folder_ / "defaults.json").dataForKey("transcriptionHistory");
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(std::string(stored->begin(), stored->end()).find(text), std::string::npos);

    // Delivered: on the clipboard for other programs, and typed into the focused field.
    EXPECT_TRUE(processEventsUntil([&] { return field_.text().toStdString() == text; }, kTimeout))
        << "field shows: " << field_.text().toStdString();
    EXPECT_EQ(clipboardAsSeenByAnotherProgram(), text);

    // The overlay showed both states, then faded out.
    EXPECT_TRUE(processEventsUntil([&] { return !overlayShown(); }, kTimeout));
    EXPECT_EQ(services_->overlay.calls,
              (std::vector<std::string>{"showRecording Recording", "showTranscribing Transcribing", "hide"}));
}

TEST_F(EndToEndTest, WhileThePopupHoldsTheKeyboardTheKeyStillWorks) {
    dictateWithThePopupOpen();
    EXPECT_TRUE(services_->typedKeys->empty()) << "the paste's own keys came back as raw events";
}

// A server that sends raw events to nobody but the grabbing client during a grab (what
// a client of XInput 2.0 gets): the popup's own key events carry push to talk.
TEST_F(EndToEndTest, WithoutRawEventsDuringTheGrabThePopupsKeyEventsCarryTheKey) {
    hotkeys_->stopMonitoring();
    XInputVersionCap xinput20(2, 0);
    hotkeys_->startMonitoring();
    ASSERT_EQ(services_->keyMonitors.xinputVersion(), (std::pair{2, 0}));
    dictateWithThePopupOpen();
}

// Right Ctrl+C pressed after seconds of speech under the held key: the user copies,
// and the recording is dropped at C. The speakers are unmuted at once, the overlay
// goes, nothing is transcribed, kept or typed, and no error shows.
TEST_F(EndToEndTest, AShortcutLateInALongHoldDiscardsTheRecording) {
    std::vector<float> speech = spokenHelloWorld();
    ASSERT_GT(speech.size(), kMicrophoneRate / 2) << "espeak-ng and sox gave no speech";
    const std::size_t before = services_->capture.samples();
    ASSERT_TRUE(pressKey(XK_Control_R, true));
    ASSERT_TRUE(processEventsUntil([&] { return manager_->isRecording(); }, kTimeout));
    EXPECT_TRUE(pulse_.sinkMuted("speakers"));
    ASSERT_TRUE(pulse_.feed("microphone", speech));
    ASSERT_TRUE(pulse_.feed("microphone", speech));
    ASSERT_TRUE(processEventsUntil(
        [&] { return services_->capture.samples() - before + 4000 >= 2 * speech.size() / 3; }, kTimeout));

    ASSERT_TRUE(pressKey(XK_c, true));
    ASSERT_TRUE(processEventsUntil([&] { return !manager_->isRecording(); }, kTimeout));
    EXPECT_TRUE(processEventsUntil([&] { return !pulse_.sinkMuted("speakers"); }, kTimeout));
    EXPECT_TRUE(processEventsUntil([&] { return !overlayShown(); }, kTimeout));
    ASSERT_TRUE(pressKey(XK_c, false));
    ASSERT_TRUE(pressKey(XK_Control_R, false));
    ASSERT_TRUE(processEventsUntil([&] { return !hotkeys_->isHeld; }, kTimeout));
    // Give a stray transcription the chance to arrive before judging.
    processEventsFor(milliseconds(300));
    EXPECT_FALSE(manager_->isRecording());
    EXPECT_TRUE(services_->speechEngines.calls.empty());
    EXPECT_TRUE(manager_->transcriptionHistory().empty());
    EXPECT_EQ(manager_->problem(), std::nullopt);
    EXPECT_EQ(field_.text(), QString());
    EXPECT_EQ(services_->overlay.calls, (std::vector<std::string>{"showRecording Recording", "hide"}));
}

TEST_F(EndToEndTest, KeyTappedTooBrieflyGivesNothing) {
    ASSERT_TRUE(pressKey(XK_Control_R, true));
    ASSERT_TRUE(processEventsUntil([&] { return manager_->isRecording(); }, kTimeout));
    ASSERT_TRUE(pressKey(XK_Control_R, false));

    ASSERT_TRUE(processEventsUntil([&] { return !overlayShown(); }, kTimeout));
    // Give a stray transcription the chance to arrive before judging.
    processEventsFor(milliseconds(300));
    EXPECT_FALSE(manager_->isRecording());
    EXPECT_TRUE(services_->speechEngines.calls.empty());
    EXPECT_TRUE(manager_->transcribedText().empty());
    EXPECT_TRUE(manager_->transcriptionHistory().empty());
    EXPECT_EQ(manager_->problem(), std::nullopt);
    EXPECT_EQ(field_.text(), QString());
    EXPECT_EQ(services_->overlay.calls,
              (std::vector<std::string>{"showRecording Recording", "showTranscribing Transcribing", "hide"}));
}

// The user works in another program's field, opens Plumo's popup and dictates with
// the record button. The popup has the keyboard when the text arrives: a paste
// typed now would land in Plumo itself. Nothing is typed; the text waits on the
// clipboard, and the popup says so beside it.
TEST_F(EndToEndTest, ADictationFromTheRecordButtonIsNeverPastedIntoPlumosOwnWindow) {
    // Another program's field has the keyboard before the popup opens.
    field_.close();
    OtherProgramsField field(folder_);
    ASSERT_TRUE(processEventsUntil([&] { return field.reported("shown"); }, kTimeout)) << field.output();
    // No window manager here: the input focus is given as a click on the window would.
    ASSERT_EQ(
        runCommand({"xdotool", "search", "--sync", "--name", "plumo-test-field", "windowfocus", "--sync"}),
        0);
    ASSERT_TRUE(processEventsUntil([&] { return field.reported("focus"); }, kTimeout)) << field.output();

    // The paste as the program types it.
    OwnWindowPasteGuard guard(services_->pasteKeystroke);
    services_->paste.target = &guard;
    QNetworkAccessManager network;
    UpdateManager updates(services_->scheduler, network);
    MenuBarViewState state;
    FakeAccessibilityTrust trust;
    ViewContext context{*manager_,
                        *settings_,
                        updates,
                        state,
                        services_->clipboard,
                        trust,
                        [](const QUrl&) { return true; },
                        services_->scheduler};
    // As the delegate wires it: a held-back paste is told to the popup with its text.
    Subscription told =
        guard.heldBack.subscribe([&] { state.pasteHeldBack.set(manager_->transcribedText()); });
    auto* tab = new TranscribeTab(context);
    Popover popover(tab);
    popover.showRelativeTo(QRect(600, 0, 24, 24));
    ASSERT_TRUE(processEventsUntil([&] { return QApplication::activePopupWidget() == &popover; }, kTimeout));
    // The paste's V reaching Plumo's own windows from here on.
    struct KeyCount final : QObject {
        int presses = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (auto* key = dynamic_cast<QKeyEvent*>(event))
                presses += key->key() == Qt::Key_V;
            return false;
        }
    } keys;
    qApp->installEventFilter(&keys);

    auto* button = tab->findChild<GlassButton*>(QStringLiteral("recordButton"));
    ASSERT_NE(button, nullptr);
    std::vector<float> speech = spokenHelloWorld();
    ASSERT_GT(speech.size(), kMicrophoneRate / 2) << "espeak-ng and sox gave no speech";
    const std::size_t before = services_->capture.samples();
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    ASSERT_TRUE(processEventsUntil([&] { return manager_->isRecording(); }, kTimeout));
    ASSERT_TRUE(pulse_.feed("microphone", speech));
    ASSERT_TRUE(processEventsUntil(
        [&] { return services_->capture.samples() - before + 2000 >= speech.size() / 3; }, kTimeout));
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    ASSERT_TRUE(processEventsUntil([&] { return !manager_->transcribedText().empty(); }, kTimeout))
        << "error: " << (manager_->problem() ? problemText(*manager_->problem()) : std::string("none"));
    EXPECT_EQ(manager_->transcribedText(), "hello world");
    ASSERT_TRUE(processEventsUntil([&] { return state.pasteHeldBack().has_value(); }, kTimeout));
    processEventsFor(milliseconds(300));
    qApp->removeEventFilter(&keys);

    // Nothing typed into the popup, and so nothing anywhere; the text is on the clipboard.
    EXPECT_EQ(keys.presses, 0) << "the paste was typed into Plumo's own window";
    EXPECT_TRUE(services_->typedKeys->empty());
    EXPECT_EQ(field.text(), "");
    EXPECT_EQ(clipboardAsSeenByAnotherProgram(), "hello world");
    EXPECT_EQ(state.pasteHeldBack(), std::optional<std::string>("hello world"));
    auto* notice = tab->findChild<QLabel*>(QStringLiteral("copyNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("Copied \u2014 paste it with Ctrl+V"));
    saveScreenshot(popover, qApp->devicePixelRatio() > 1 ? "x11-record-button-paste-held-back@2x"
                                                         : "x11-record-button-paste-held-back");

    // The user goes back to the field (a click; no window manager here) and pastes it with Ctrl+V.
    popover.performClose();
    ASSERT_TRUE(processEventsUntil([&] { return !popover.isVisible(); }, kTimeout));
    ASSERT_EQ(runCommand({"xdotool", "search", "--name", "plumo-test-field", "windowfocus", "--sync"}), 0);
    ASSERT_TRUE(processEventsUntil(
        [&] {
            const std::string out = field.output();
            const auto focus = out.rfind("focus\n");
            const auto blur = out.rfind("blur\n");
            return focus != std::string::npos && (blur == std::string::npos || focus > blur);
        },
        kTimeout))
        << field.output();
    ASSERT_TRUE(pressKey(XK_Control_L, true));
    ASSERT_TRUE(pressKey(XK_v, true));
    ASSERT_TRUE(pressKey(XK_v, false));
    ASSERT_TRUE(pressKey(XK_Control_L, false));
    EXPECT_TRUE(processEventsUntil([&] { return field.text() == "hello world"; }, kTimeout))
        << field.output();

    // With the other program's field focused, the paste goes through as before.
    services_->paste.target = &services_->pasteKeystroke;
}

}  // namespace
}  // namespace plumo::test
