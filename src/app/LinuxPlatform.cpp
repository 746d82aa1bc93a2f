#include "app/LinuxPlatform.h"

#include "app/OverlaySurfaceChoice.h"
#include "app/OwnWindowPaste.h"
#include "app/SystemSettings.h"
#include "app/TextDelivery.h"
#include "app/TrayStatusItem.h"
#include "core/OverlayWindow.h"
#include "platform/ModelStore.h"
#include "platform/files/JsonFileDefaults.h"
#include "platform/files/Resources.h"
#include "platform/files/XdgAutostartLoginItem.h"
#include "platform/input/EvdevKeyFlagsMonitor.h"
#include "platform/input/SessionInputAccess.h"
#include "platform/input/UdevKeyboardDevices.h"
#include "platform/logind/LogindSession.h"
#include "platform/pulse/PulseAudioEngine.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseMicrophoneAuthorization.h"
#include "platform/pulse/SoxrConverter.h"
#include "platform/qt/QtScheduler.h"
#include "platform/wayland/WaylandAccessibilityTrust.h"
#include "platform/x11/TypedKeyLog.h"
#include "platform/x11/X11AccessibilityTrust.h"
#include "platform/x11/X11KeyFlagsMonitor.h"
#include "speech/WhisperEngine.h"
#include "speech/hub/ModelHubClient.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>

namespace plumo {

namespace {

std::optional<std::filesystem::path> documentsFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        return std::nullopt;
    return std::filesystem::path(folder.toStdString());
}

// The model hub fills the model store below Documents; without a Documents folder
// there is no store and nothing can be downloaded.
std::unique_ptr<ModelDownloader> makeModelDownloader() {
    auto documents = documentsFolder();
    if (!documents)
        return nullptr;
    return std::make_unique<ModelHubClient>(model_store::root(*documents));
}

// Views ask for the privacy pages by the links they were designed with; on this
// desktop they open its own settings pages.
bool openUrl(const QUrl& url) {
    if (url.scheme() == QStringLiteral("x-apple.systempreferences")) {
        const QString page = url.query();
        if (page == QStringLiteral("Privacy_Accessibility"))
            openSystemSettings(SystemSettingsPage::accessibility);
        if (page == QStringLiteral("Privacy_Microphone"))
            openSystemSettings(SystemSettingsPage::microphone);
        return true;
    }
    return QDesktopServices::openUrl(url);
}

std::filesystem::path executablePath() {
    return std::filesystem::path(QCoreApplication::applicationFilePath().toStdString());
}

TextDelivery::Options textDeliveryOptions(std::shared_ptr<TypedKeyLog> typedKeys,
                                          std::function<bool()> modifiersHeld) {
    TextDelivery::Options options;
    options.qtPlatform = QGuiApplication::platformName().toStdString();
    options.typedKeys = std::move(typedKeys);
    options.modifiersHeld = std::move(modifiersHeld);
    return options;
}

}  // namespace

struct LinuxPlatform::Services {
    QtScheduler scheduler;
    // Written on a queue of its own, so that no dictation waits for the disk; the
    // last writes are waited for (with a deadline) when Plumo quits.
    JsonFileDefaults defaults{JsonFileDefaults::standardLocation(), scheduler};
    XdgAutostartLoginItem loginItem{XdgAutostartLoginItem::standardLocation(), executablePath()};
    std::shared_ptr<PulseConnection> pulse = std::make_shared<PulseConnection>("com.plumo.pulse");
    PulseAudioHardware audioHardware{pulse};
    PulseMicrophoneAuthorization microphone;
    PulseAudioEngineFactory audioEngines;
    SoxrConverterFactory audioConverters;
    std::unique_ptr<ModelDownloader> modelDownloader = makeModelDownloader();
    WhisperSpeechEngineFactory speechEngines{scheduler, modelDownloader.get()};
    // What the paste types, so that the key monitor does not take it for the user's keys.
    std::shared_ptr<TypedKeyLog> typedKeys = std::make_shared<TypedKeyLog>();
    // The clipboard and the paste of this session, chosen once and logged.
    TextDelivery delivery;
    // The paste as the program types it: never into Plumo's own window.
    OwnWindowPasteGuard paste{delivery.pasteKeystroke()};
    // On native Wayland, the layer shell on the delivery's connection where offered.
    std::unique_ptr<OverlaySurface> overlaySurface;
    OverlayManager overlay;
    // Wayland: the kernel's keyboards, found through udev. X11: the X server.
    std::unique_ptr<KeyboardDevices> keyboards;
    std::unique_ptr<KeyFlagsMonitor> keyMonitors;
    std::unique_ptr<AccessibilityTrust> accessibility;
    QNetworkAccessManager network;

    // Shift, Alt or Super held on any keyboard would change the paste shortcut.
    bool modifiersHeld() const {
        using namespace modifier_flags;
        return evdevMonitor && (evdevMonitor->flags() & (shift | alt | super)) != 0;
    }
    // The Wayland key monitor, which also tells the paste which modifiers the user holds.
    EvdevKeyFlagsMonitor* evdevMonitor = nullptr;
    // Wayland: the keyboards and the uinput keyboard are held only while this login
    // session is the active one (without logind, for as long as Plumo runs).
    std::unique_ptr<LogindSession> loginSession;
    std::unique_ptr<SessionInputAccess> inputAccess;

    explicit Services(const DesktopSession& session)
        : delivery(session, textDeliveryOptions(typedKeys, [this] { return modifiersHeld(); })),
          overlaySurface(chooseOverlaySurface(session, QGuiApplication::platformName().toStdString(),
                                              delivery.waylandConnection())),
          overlay(scheduler, overlaySurface.get()) {
        if (session.wayland) {
            keyboards = std::make_unique<UdevKeyboardDevices>();
            auto evdev = std::make_unique<EvdevKeyFlagsMonitor>(*keyboards);
            evdevMonitor = evdev.get();
            keyMonitors = std::move(evdev);
            accessibility = std::make_unique<WaylandAccessibilityTrust>(
                [devices = keyboards.get()] { return anyKeyboardReadable(*devices); },
                [this] { return delivery.canType(); });
            loginSession = LogindSession::connect(QDBusConnection::systemBus());
            if (loginSession)
                inputAccess =
                    std::make_unique<SessionInputAccess>(*loginSession, evdevMonitor, delivery.uinputPaste());
        } else {
            keyMonitors = std::make_unique<X11KeyFlagsMonitor>(typedKeys);
            accessibility = std::make_unique<X11AccessibilityTrust>();
        }
    }
    // The monitor goes before the paste that asks it.
    ~Services() {
        inputAccess.reset();
        evdevMonitor = nullptr;
    }
};

LinuxPlatform::LinuxPlatform(const DesktopSession& session)
    : services_(std::make_unique<Services>(session)) {}

LinuxPlatform::~LinuxPlatform() = default;

AppDelegate::Dependencies LinuxPlatform::dependencies() {
    Services& s = *services_;
    return AppDelegate::Dependencies{
        DictationServices{
            s.scheduler,
            s.defaults,
            s.audioHardware,
            s.microphone,
            s.audioEngines,
            s.audioConverters,
            s.speechEngines,
            s.delivery.clipboard(),
            s.paste,
            s.overlay,
            documentsFolder,
            [](std::string_view name, std::string_view extension) { return resourcePath(name, extension); },
        },
        s.loginItem,
        *s.accessibility,
        *s.keyMonitors,
        s.network,
        openUrl,
        [](SystemSettingsPage page) { openSystemSettings(page); },
        [] { return std::make_unique<TrayStatusItem>(); },
        [] { terminateNow(); },
        TabFactory::standard(),
        &s.paste.heldBack,
    };
}

void terminateNow() {
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
}

}  // namespace plumo
