#include "app/AppDelegate.h"

#include "app/AssetImages.h"
#include "app/Popover.h"
#include "app/StatusIcon.h"
#include "core/HotkeyManager.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "platform/Log.h"
#include "platform/Scheduler.h"
#include "update/UpdateManager.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSvgRenderer>

namespace plumo {

AppDelegate::AppDelegate(Dependencies dependencies)
    : deps_(std::move(dependencies)), self_(std::make_shared<AppDelegate*>(this)) {}

AppDelegate::~AppDelegate() = default;

std::function<void()> AppDelegate::weakly(void (AppDelegate::*action)()) {
    return [weak = std::weak_ptr(self_), action] {
        if (auto self = weak.lock())
            ((*self)->*action)();
    };
}

void AppDelegate::applicationDidFinishLaunching() {
    // 1. No window of our own: closing the popup or a prompt never ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // 2-5. The managers, in this order.
    settingsManager_ =
        std::make_unique<SettingsManager>(deps_.defaults, deps_.audioHardware, deps_.loginItem);
    updateManager_ = std::make_shared<UpdateManager>(deps_.scheduler, deps_.network, deps_.openUrl);
    transcriptionManager_ = TranscriptionManager::create(
        *settingsManager_,
        TranscriptionManager::Dependencies{deps_.scheduler, deps_.defaults, deps_.audioHardware,
                                           deps_.microphone, deps_.audioEngines, deps_.audioConverters,
                                           deps_.speechEngines, deps_.clipboard, deps_.pasteKeystroke,
                                           deps_.overlay, deps_.documentsFolder, deps_.resourceURL});
    hotkeyManager_ = std::make_unique<HotkeyManager>(deps_.keyMonitors);

    // 6. The launch check runs when the main thread is next free; nothing waits for it.
    deps_.scheduler.post([weak = std::weak_ptr(updateManager_)] {
        if (auto updates = weak.lock())
            updates->checkForUpdates();
    });
    // 7.
    updateManager_->startPeriodicChecks();
    // 8-9.
    setupStatusItem();
    setupContextMenu();
    // 10. May run modal prompts before it returns; push to talk waits for its end.
    prompts_ = std::make_unique<PermissionPrompts>(PermissionPrompts::Dependencies{
        deps_.microphone, deps_.accessibility, deps_.scheduler, deps_.openSystemSettings});
    prompts_->requestPermissions(weakly(&AppDelegate::permissionsFinished));
}

void AppDelegate::setupStatusItem() {
    menuBarIcon_ = assetImage("MenuBarIcon");
    statusItem_ = deps_.makeStatusItem();
    statusItem_->setImage(statusIcon(false));
    statusItem_->setClickHandler([weak = std::weak_ptr(self_)](StatusItem::Click click) {
        if (auto self = weak.lock())
            (*self)->statusItemClicked(click);
    });

    auto* view = new MenuBarView(
        MenuBarView::Dependencies{*transcriptionManager_, *settingsManager_, *updateManager_, deps_.clipboard,
                                  deps_.accessibility, deps_.openUrl, deps_.scheduler},
        deps_.tabs);
    menuBarView_ = view;
    popover_ = std::make_unique<Popover>(view);

    // Every value, the current one included, reaches the icon on a later turn of the main queue.
    cancellables_.push_back(transcriptionManager_->isRecording.subscribe(
        [weak = std::weak_ptr(self_), &scheduler = deps_.scheduler](const bool& recording) {
            scheduler.post([weak, recording] {
                if (auto self = weak.lock())
                    (*self)->isRecordingChanged(recording);
            });
        }));

    if (!statusItem_->isHosted()) {
        // Without a tray the user could not reach the program at all: show the popup once.
        systemLog("No system tray is available; showing the Plumo window once instead of a tray icon.");
        deps_.scheduler.post([weak = std::weak_ptr(self_)] {
            if (auto self = weak.lock())
                (*self)->popover_->showRelativeTo({});
        });
    }
}

void AppDelegate::setupContextMenu() {
    contextMenu_ = std::make_unique<QMenu>();
    auto* quit = contextMenu_->addAction(QStringLiteral("Quit Plumo"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(quit, &QAction::triggered, contextMenu_.get(), weakly(&AppDelegate::quitApp));
    // The shortcut also works while the popup has the keyboard.
    popover_->addAction(quit);
}

void AppDelegate::statusItemClicked(StatusItem::Click click) {
    if (!statusItem_)
        return;
    if (click == StatusItem::Click::right) {
        statusItem_->popUpMenu(*contextMenu_);
        return;
    }
    if (popover_->isShown()) {
        popover_->performClose();
    } else if (!popover_->justClosedByOutsideClick()) {
        // (A click on the item while the popup was open has already closed it.)
        popover_->showRelativeTo(statusItem_->geometry());
    }
}

void AppDelegate::quitApp() {
    deps_.terminate();
}

QIcon AppDelegate::statusIcon(bool recording) const {
    return makeStatusIcon(menuBarIcon_.get(), recording ? StatusIconLook::recording : StatusIconLook::idle,
                          panelTextColour());
}

void AppDelegate::updateStatusIcon(bool recording) {
    if (!statusItem_)
        return;
    statusItem_->setImage(statusIcon(recording));
}

void AppDelegate::isRecordingChanged(bool recording) {
    updateStatusIcon(recording);
}

void AppDelegate::permissionsFinished() {
    setupHotkey();
}

void AppDelegate::setupHotkey() {
    hotkeyManager_->onKeyDown = weakly(&AppDelegate::handleHotkeyDown);
    hotkeyManager_->onKeyUp = weakly(&AppDelegate::handleHotkeyUp);
    hotkeyManager_->modifier = settingsManager_->hotkeyModifier();
    hotkeyManager_->isHeld = false;
    // Only later changes; delivered where the setting is written.
    cancellables_.push_back(settingsManager_->hotkeyModifier.subscribeToChanges(
        [weak = std::weak_ptr(self_)](const HotkeyModifier& modifier) {
            if (auto self = weak.lock())
                (*self)->hotkeyModifierChanged(modifier);
        }));
    hotkeyManager_->startMonitoring();
}

void AppDelegate::handleHotkeyDown() {
    if (!transcriptionManager_->isRecording())
        transcriptionManager_->startRecording();
}

void AppDelegate::handleHotkeyUp() {
    if (transcriptionManager_->isRecording())
        transcriptionManager_->stopRecording();
}

void AppDelegate::hotkeyModifierChanged(HotkeyModifier modifier) {
    if (transcriptionManager_->isRecording())
        transcriptionManager_->stopRecording();
    hotkeyManager_->modifier = modifier;
    hotkeyManager_->isHeld = false;
    hotkeyManager_->stopMonitoring();
    hotkeyManager_->startMonitoring();
}

}  // namespace plumo
