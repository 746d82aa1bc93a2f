#pragma once

// The application delegate on stand-ins of every platform service: a
// virtual-time main queue, fakes for sound, keys and trust, a tray item with no
// host, and a network that records the requests it is given.

#include "app/AppDelegate.h"

#include "core/ManagerHarness.h"
#include "fakes/FakeAudioEngine.h"
#include "fakes/FakeAudioHardware.h"
#include "fakes/FakeKeyFlagsMonitor.h"
#include "fakes/FakeRecordingOverlay.h"
#include "fakes/FakeServices.h"
#include "fakes/FakeSpeechEngine.h"
#include "fakes/MemoryDefaults.h"
#include "fakes/VirtualScheduler.h"
#include "support/TempDir.h"

#include "AppTestSupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace plumo::test {

// Sees every request and refuses it at once (nothing leaves the machine).
class RecordingNetwork final : public QNetworkAccessManager {
  public:
    std::vector<QUrl> requests;

  protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
        requests.push_back(request.url());
        QNetworkRequest refused(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        return QNetworkAccessManager::createRequest(op, refused, data);
    }
};

struct ShellHarness : CoreFakes {
    FakeAccessibilityTrust accessibility;
    FakeKeyFlagsMonitor keyMonitors;
    RecordingNetwork network;
    std::vector<QUrl> openedUrls;
    std::vector<SystemSettingsPage> openedPages;
    int terminations = 0;
    FakeStatusItem* statusItem = nullptr;  // owned by the delegate
    bool trayHosted = true;
    // When set, the delegate talks to this sound server instead of the fake.
    AudioHardware* realAudioHardware = nullptr;
    // When set, the delegate watches keys and asks for trust through these instead of the fakes.
    AccessibilityTrust* realAccessibility = nullptr;
    KeyFlagsMonitor* realKeyMonitors = nullptr;
    // Called when the delegate asks for its tray item, to look at the launch midway.
    std::function<void()> onMakeStatusItem;
    std::unique_ptr<AppDelegate> delegate;

    ShellHarness() {
        application();
        qputenv("PLUMO_UPDATE_BASE_URL", "http://127.0.0.1:1");
    }

    AppDelegate::Dependencies dependencies(TabFactory tabs = TabFactory::standard()) {
        return AppDelegate::Dependencies{
            DictationServices{
                scheduler,
                defaults,
                realAudioHardware ? *realAudioHardware : static_cast<AudioHardware&>(audioHardware),
                microphone,
                audioEngines,
                audioConverters,
                speechEngines,
                clipboard,
                pasteKeystroke,
                overlay,
                documentsLookup(),
                resourceLookup(),
            },
            loginItem,
            realAccessibility ? *realAccessibility : static_cast<AccessibilityTrust&>(accessibility),
            realKeyMonitors ? *realKeyMonitors : static_cast<KeyFlagsMonitor&>(keyMonitors),
            network,
            [this](const QUrl& url) {
                openedUrls.push_back(url);
                return true;
            },
            [this](SystemSettingsPage page) { openedPages.push_back(page); },
            [this] {
                if (onMakeStatusItem)
                    onMakeStatusItem();
                auto item = std::make_unique<FakeStatusItem>();
                item->hosted = trayHosted;
                statusItem = item.get();
                return item;
            },
            [this] { ++terminations; },
            std::move(tabs),
        };
    }

    // A shipped speech model, so that the manager's start-up makes the model ready.
    void makeShippedModel() {
        audioEngines.shared->format = {16000, 1};
        writeFile(shippedModelFolder() / "model.safetensors", std::string(100, 'm'));
    }

    AppDelegate& launch() {
        delegate = std::make_unique<AppDelegate>(dependencies());
        delegate->applicationDidFinishLaunching();
        return *delegate;
    }

    ~ShellHarness() {
        scheduler.runUntilIdle();
        delegate.reset();
        scheduler.runUntilIdle();
    }
};

}  // namespace plumo::test
