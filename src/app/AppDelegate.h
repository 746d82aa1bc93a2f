#pragma once

#include "core/DictationServices.h"
#include "platform/Lifetime.h"
#include "platform/Observable.h"
#include "views/MenuBarView.h"

#include "app/PermissionPrompts.h"
#include "app/StatusItem.h"
#include "app/SystemSettings.h"

#include <QUrl>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class QMenu;
class QObject;
class QNetworkAccessManager;
class QSvgRenderer;

namespace plumo {

class AccessibilityTrust;
class AudioConverterFactory;
class AudioEngineFactory;
class AudioHardware;
class Clipboard;
class HotkeyManager;
class KeyFlagsMonitor;
class LoginItem;
class MicrophoneAuthorization;
class PasteKeystroke;
class Popover;
class PushToTalk;
class RecordingOverlay;
class Scheduler;
class SettingsManager;
class SpeechEngineFactory;
class TranscriptionManager;
class UpdateManager;
class UserDefaults;
enum class HotkeyModifier;

// The application's delegate: builds the managers, the tray item with its popup
// and menu, runs the permission prompts and arms push to talk, once, at launch.
// Lives as long as the process. Main thread only.
class AppDelegate {
  public:
    // The platform services the program runs on; all outlive the delegate.
    struct Dependencies {
        // The dictation core's services; the delegate uses them too.
        DictationServices core;
        LoginItem& loginItem;
        AccessibilityTrust& accessibility;
        KeyFlagsMonitor& keyMonitors;
        QNetworkAccessManager& network;
        UrlOpener openUrl;
        SystemSettingsOpener openSystemSettings;
        std::function<std::unique_ptr<StatusItem>()> makeStatusItem;
        // Ends the process at once, after the delegate's own way out has run.
        std::function<void()> terminate;
        TabFactory tabs = TabFactory::standard();
        // Sent when a dictation's paste was not typed because Plumo's own window
        // had the keyboard; the popup then says the text is on the clipboard.
        Signal<>* pasteHeldBack = nullptr;
    };

    explicit AppDelegate(Dependencies dependencies);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence; run once, when the event loop has started.
    void applicationDidFinishLaunching();

    void setupStatusItem();
    void setupContextMenu();
    void statusItemClicked(StatusItem::Click click);
    // "Quit Plumo" and Ctrl+Q; also what a termination signal runs. Gives back
    // the output a recording muted, then ends the process.
    void quitApp();
    // The way out when the process is ending: stops a recording without
    // transcribing it and restores the output it muted. Runs on quit, when the
    // event loop is told to quit and when the desktop session ends.
    void applicationWillTerminate();
    // A second start of Plumo asks this one to show its window: the popup under
    // the tray item, or without a tray the ordinary window.
    void showFromAnotherStart();
    void updateStatusIcon(bool recording);
    void setupHotkey();

    StatusItem* statusItem() const { return statusItem_.get(); }
    Popover* popover() const { return popover_.get(); }
    MenuBarView* menuBarView() const { return menuBarView_; }
    QMenu* contextMenu() const { return contextMenu_.get(); }
    TranscriptionManager* transcriptionManager() const { return transcriptionManager_.get(); }
    SettingsManager* settingsManager() const { return settingsManager_.get(); }
    HotkeyManager* hotkeyManager() const { return hotkeyManager_.get(); }
    UpdateManager* updateManager() const { return updateManager_.get(); }

  private:
    void hotkeyModifierChanged(HotkeyModifier modifier);
    void isRecordingChanged(bool recording);
    void permissionsFinished();
    void watchForSessionEnd();
    QIcon statusIcon(bool recording) const;
    // Runs `action` on the delegate if it still exists when the call comes.
    std::function<void()> weakly(void (AppDelegate::*action)());

    Dependencies deps_;

    // Declared so that they go in the reverse order of need: the popup and its
    // views first, then the key monitor, then the managers they all observe.
    std::unique_ptr<SettingsManager> settingsManager_;
    std::shared_ptr<UpdateManager> updateManager_;
    std::shared_ptr<TranscriptionManager> transcriptionManager_;
    // Before the key monitor, whose callbacks reach it.
    std::unique_ptr<PushToTalk> pushToTalk_;
    std::unique_ptr<HotkeyManager> hotkeyManager_;
    std::unique_ptr<PermissionPrompts> prompts_;
    std::unique_ptr<StatusItem> statusItem_;
    std::unique_ptr<QMenu> contextMenu_;
    std::unique_ptr<Popover> popover_;
    MenuBarView* menuBarView_ = nullptr;  // inside the popover
    std::shared_ptr<QSvgRenderer> menuBarIcon_;
    std::vector<Subscription> cancellables_;
    Subscription pasteHeldBack_;
    std::unique_ptr<QObject> sessionWatch_;  // receiver of the application's quit signals
    Lifetime<AppDelegate> lifetime_{this};   // last: callbacks see the delegate gone first
};

}  // namespace plumo
