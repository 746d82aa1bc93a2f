#include "app/AppDelegate.h"

#include "app/AssetImages.h"
#include "app/Popover.h"
#include "app/StatusIcon.h"
#include "core/HotkeyManager.h"
#include "core/PushToTalk.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "platform/Log.h"
#include "platform/Scheduler.h"
#include "update/UpdateManager.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSessionManager>
#include <QSvgRenderer>

#include <utility>

namespace plumo {

AppDelegate::AppDelegate(Dependencies dependencies) : deps_(std::move(dependencies)) {}

AppDelegate::~AppDelegate() = default;

std::function<void()> AppDelegate::weakly(void (AppDelegate::*action)()) {
    return [watch = lifetime_.watch(), action] {
        if (AppDelegate* self = watch.get())
            (self->*action)();
    };
}

void AppDelegate::applicationDidFinishLaunching() {
    // First, before any window exists: closing the popup or a prompt never ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // The managers, each before what uses it: the transcription manager reads the
    // settings as it is built; the hotkey manager only listens, and is armed at the end.
    settingsManager_ =
        std::make_unique<SettingsManager>(deps_.core.defaults, deps_.core.audioHardware, deps_.loginItem);
    updateManager_ = std::make_shared<UpdateManager>(deps_.core.scheduler, deps_.network, deps_.openUrl);
    transcriptionManager_ = TranscriptionManager::create(*settingsManager_, deps_.core);
    pushToTalk_ = std::make_unique<PushToTalk>(*transcriptionManager_);
    hotkeyManager_ = std::make_unique<HotkeyManager>(deps_.keyMonitors);

    // The launch check runs when the main thread is next free; nothing waits for it.
    deps_.core.scheduler.post([weak = std::weak_ptr(updateManager_)] {
        if (auto updates = weak.lock())
            updates->checkForUpdates();
    });
    // The first periodic check comes one interval after this, not with the launch check.
    updateManager_->startPeriodicChecks();
    // The tray item, the popup and the menu observe the managers, so they come after them.
    setupStatusItem();
    setupContextMenu();
    // Leaving the session ends the process too: the output comes back first.
    watchForSessionEnd();
    // Without a tray the window comes up before the prompts, so that they can stand
    // in front of it (a compositor stacks a dialog over its parent only).
    if (!statusItem_->isHosted())
        showFromAnotherStart();
    // Last: the prompts may run modal loops before they return, and push to talk is
    // armed only when the chain ends, so no recording starts while one is open.
    prompts_ = std::make_unique<PermissionPrompts>(PermissionPrompts::Dependencies{
        deps_.core.microphone, deps_.accessibility, deps_.core.scheduler, deps_.openSystemSettings,
        [watch = lifetime_.watch()]() -> QWidget* {
            AppDelegate* self = watch.get();
            if (!self || !self->popover_ || !self->popover_->isWindowMode() || !self->popover_->isVisible())
                return nullptr;
            return self->popover_.get();
        }});
    prompts_->requestPermissions(weakly(&AppDelegate::permissionsFinished));
}

void AppDelegate::setupStatusItem() {
    menuBarIcon_ = assetImage("MenuBarIcon");
    statusItem_ = deps_.makeStatusItem();
    statusItem_->setImage(statusIcon(false));
    statusItem_->setClickHandler([watch = lifetime_.watch()](StatusItem::Click click) {
        if (AppDelegate* self = watch.get())
            self->statusItemClicked(click);
    });

    auto* view =
        new MenuBarView(MenuBarView::Dependencies{*transcriptionManager_, *settingsManager_, *updateManager_,
                                                  deps_.core.clipboard, deps_.accessibility, deps_.openUrl,
                                                  deps_.core.scheduler},
                        deps_.tabs);
    menuBarView_ = view;
    popover_ = std::make_unique<Popover>(view);
    if (deps_.pasteHeldBack) {
        pasteHeldBack_ = deps_.pasteHeldBack->subscribe([watch = lifetime_.watch()] {
            if (AppDelegate* self = watch.get())
                self->menuBarView_->state().pasteHeldBack.set(self->transcriptionManager_->transcribedText());
        });
    }

    // Every value, the current one included, reaches the icon on a later turn of the main queue.
    cancellables_.push_back(transcriptionManager_->isRecording.subscribe(
        [watch = lifetime_.watch(), &scheduler = deps_.core.scheduler](const bool& recording) {
            scheduler.post([watch, recording] {
                if (AppDelegate* self = watch.get())
                    self->isRecordingChanged(recording);
            });
        }));

    if (!statusItem_->isHosted()) {
        // Without a tray the user could not reach the program at all: the popup
        // comes up as an ordinary window, and starting Plumo again brings it back.
        systemLog("No system tray is available; showing the Plumo window instead of a tray icon.");
    }
}

void AppDelegate::setupContextMenu() {
    contextMenu_ = std::make_unique<QMenu>();
    // Where Plumo draws the menu itself (a tray without its own menus), it is as dark as the popup.
    contextMenu_->setPalette(Popover::darkPalette());
    auto* quit = contextMenu_->addAction(QStringLiteral("Quit Plumo"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(quit, &QAction::triggered, contextMenu_.get(), weakly(&AppDelegate::quitApp));
    // The shortcut also works while the popup has the keyboard.
    popover_->addAction(quit);
    // Without a tray the window itself offers the way out.
    popover_->onQuit = weakly(&AppDelegate::quitApp);
    // A right click on the item while the popup is open closes the popup (the
    // popup takes that click) and opens the menu, in one click.
    popover_->onClosedByOutsideClick = [watch = lifetime_.watch()](Qt::MouseButton button, QPoint where) {
        AppDelegate* self = watch.get();
        if (!self)
            return;
        AppDelegate& delegate = *self;
        const QRect item = delegate.statusItem_->geometry();
        if (button == Qt::RightButton && !item.isEmpty() && item.contains(where))
            delegate.statusItem_->popUpMenu(*delegate.contextMenu_);
    };
}

void AppDelegate::watchForSessionEnd() {
    sessionWatch_ = std::make_unique<QObject>();
    const auto willTerminate = weakly(&AppDelegate::applicationWillTerminate);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, sessionWatch_.get(), willTerminate);
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, sessionWatch_.get(),
                     [willTerminate](QSessionManager&) { willTerminate(); });
}

void AppDelegate::showFromAnotherStart() {
    if (!popover_)
        return;
    if (!statusItem_->isHosted()) {
        popover_->showAsWindow();
    } else if (!popover_->isShown()) {
        popover_->showRelativeTo(statusItem_->geometry());
    } else {
        popover_->raise();
        popover_->activateWindow();
    }
}

void AppDelegate::statusItemClicked(StatusItem::Click click) {
    if (!statusItem_)
        return;
    if (click == StatusItem::Click::right) {
        if (popover_->isShown())
            popover_->performClose();
        statusItem_->popUpMenu(*contextMenu_);
        return;
    }
    if (popover_->isShown() && !popover_->isWindowMode()) {
        popover_->performClose();
    } else if (!popover_->justClosedByOutsideClick()) {
        // (A click on the item while the popup was open has already closed it.)
        popover_->showRelativeTo(statusItem_->geometry());
    }
}

void AppDelegate::quitApp() {
    applicationWillTerminate();
    deps_.terminate();
}

void AppDelegate::applicationWillTerminate() {
    // A recording cut short by quitting is not transcribed, but the output it
    // muted must not stay muted after Plumo is gone.
    if (transcriptionManager_)
        transcriptionManager_->prepareForQuit();
}

QIcon AppDelegate::statusIcon(bool recording) const {
    return makeStatusIcon(menuBarIcon_.get(), recording ? StatusIconLook::recording : StatusIconLook::idle);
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
    // The key's rules are the push-to-talk object's; it lives as long as the monitor.
    hotkeyManager_->onKeyDown = [&key = *pushToTalk_] { key.keyDown(); };
    hotkeyManager_->onKeyUp = [&key = *pushToTalk_] { key.keyUp(); };
    hotkeyManager_->onDiscard = [&key = *pushToTalk_] { key.keyChord(); };
    hotkeyManager_->modifier = settingsManager_->hotkeyModifier();
    hotkeyManager_->isHeld = false;
    // Only later changes; delivered where the setting is written.
    cancellables_.push_back(settingsManager_->hotkeyModifier.subscribeToChanges(
        [watch = lifetime_.watch()](const HotkeyModifier& modifier) {
            if (AppDelegate* self = watch.get())
                self->hotkeyModifierChanged(modifier);
        }));
    hotkeyManager_->startMonitoring();
}

void AppDelegate::hotkeyModifierChanged(HotkeyModifier modifier) {
    pushToTalk_->keyChanged();
    hotkeyManager_->modifier = modifier;
    hotkeyManager_->isHeld = false;
    hotkeyManager_->stopMonitoring();
    hotkeyManager_->startMonitoring();
}

}  // namespace plumo
