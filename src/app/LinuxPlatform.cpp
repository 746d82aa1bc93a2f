#include "app/LinuxPlatform.h"

#include "app/TrayStatusItem.h"
#include "core/OverlayWindow.h"
#include "platform/JsonFileDefaults.h"
#include "platform/PulseAudioEngine.h"
#include "platform/PulseAudioHardware.h"
#include "platform/PulseConnection.h"
#include "platform/PulseMicrophoneAuthorization.h"
#include "platform/QtClipboard.h"
#include "platform/QtScheduler.h"
#include "platform/Resources.h"
#include "platform/SoxrConverter.h"
#include "platform/X11AccessibilityTrust.h"
#include "platform/X11KeyFlagsMonitor.h"
#include "platform/XTestPasteKeystroke.h"
#include "platform/XdgAutostartLoginItem.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>

// The speech engine arrives from its own branch; until it is wired, a stand-in
// keeps the shell runnable.
#include "platform/fakes/FakeSpeechEngine.h"

namespace plumo {

namespace {

std::optional<std::filesystem::path> documentsFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        return std::nullopt;
    return std::filesystem::path(folder.toStdString());
}

std::filesystem::path executablePath() {
    return std::filesystem::path(QCoreApplication::applicationFilePath().toStdString());
}

}  // namespace

struct LinuxPlatform::Services {
    QtScheduler scheduler;
    JsonFileDefaults defaults{JsonFileDefaults::standardLocation()};
    XdgAutostartLoginItem loginItem{XdgAutostartLoginItem::standardLocation(), executablePath()};
    std::shared_ptr<PulseConnection> pulse = std::make_shared<PulseConnection>("com.plumo.pulse");
    PulseAudioHardware audioHardware{pulse};
    PulseMicrophoneAuthorization microphone;
    PulseAudioEngineFactory audioEngines;
    SoxrConverterFactory audioConverters;
    FakeSpeechEngineFactory speechEngines{scheduler};
    QtClipboard clipboard;
    XTestPasteKeystroke pasteKeystroke;
    OverlayManager overlay{scheduler};
    X11AccessibilityTrust accessibility;
    X11KeyFlagsMonitor keyMonitors;
    QNetworkAccessManager network;
};

LinuxPlatform::LinuxPlatform() : services_(std::make_unique<Services>()) {}

LinuxPlatform::~LinuxPlatform() = default;

AppDelegate::Dependencies LinuxPlatform::dependencies() {
    Services& s = *services_;
    return AppDelegate::Dependencies{
        s.scheduler,
        s.defaults,
        s.audioHardware,
        s.loginItem,
        s.microphone,
        s.audioEngines,
        s.audioConverters,
        s.speechEngines,
        s.clipboard,
        s.pasteKeystroke,
        s.overlay,
        s.accessibility,
        s.keyMonitors,
        s.network,
        [](const QUrl& url) { QDesktopServices::openUrl(url); },
        [](SystemSettingsPage page) { openSystemSettings(page); },
        documentsFolder,
        [](std::string_view name, std::string_view extension) { return resourceURL(name, extension); },
        [] { return std::make_unique<TrayStatusItem>(); },
        [] { terminateNow(); },
    };
}

void terminateNow() {
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
}

}  // namespace plumo
