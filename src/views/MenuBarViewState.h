#pragma once

#include "core/TranscriptionManager.h"
#include "platform/Observable.h"
#include "platform/UrlOpener.h"

#include <QUrl>

#include <functional>
#include <optional>
#include <string>

namespace plumo {

class AccessibilityTrust;
class Clipboard;
class Scheduler;
class SettingsManager;
class UpdateManager;

// What the popup remembers between openings: it lives as long as the popup's
// root view, not as long as one showing of it. Main thread.
class MenuBarViewState final : public ObservableObject {
  public:
    enum Tab { transcribeTab = 0, historyTab = 1, settingsTab = 2 };

    Published<int> selectedTab{*this, transcribeTab};
    // The model whose deletion the user is asked to confirm; none while no question is open.
    Published<std::optional<TranscriptionManager::DownloadedModel>> modelPendingDeletion{*this, std::nullopt};
    // Refreshed from the trust query every time the popup is shown.
    Published<bool> accessibilityGranted{*this, true};
    // What is missing in the platform's own words (Wayland: Plumo's input rule), read
    // with the trust; empty where the platform has nothing more to say (X11).
    Published<std::string> accessibilityMissing{*this, std::string()};
    Published<bool> showClearHistoryConfirmation{*this, false};
    // The text of the last dictation whose paste was held back because Plumo's own
    // window had the keyboard: it waits on the clipboard, and the Transcribe tab
    // says so while that text is the one it shows.
    Published<std::optional<std::string>> pasteHeldBack{*this, std::nullopt};
};

// Everything a tab needs, handed to each tab when it is built. All references
// outlive the tabs.
struct ViewContext {
    TranscriptionManager& transcription;
    SettingsManager& settings;
    UpdateManager& updates;
    MenuBarViewState& state;
    Clipboard& clipboard;
    AccessibilityTrust& accessibility;
    UrlOpener openUrl;
    Scheduler& scheduler;
};

}  // namespace plumo
