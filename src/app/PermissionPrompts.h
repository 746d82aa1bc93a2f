#pragma once

#include "app/SystemSettings.h"
#include "platform/Lifetime.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace plumo {

class AccessibilityTrust;
class MicrophoneAuthorization;
class Scheduler;

inline constexpr const char* microphoneAlertTitle = "Microphone Access Required";
inline constexpr const char* microphoneAlertText =
    "Plumo needs microphone access to record your voice.\n\n"
    "Please enable it in your desktop's privacy or sound settings.";
inline constexpr const char* accessibilityPanelTitle = "Accessibility Access Required";
inline constexpr const char* accessibilityPanelText =
    "Plumo uses Accessibility to provide hands-free text input for people who cannot type or prefer "
    "not to type. When you finish recording, Plumo automatically inserts the transcribed text into the "
    "active text field.";

// The modal panel that explains why Plumo wants to watch keys and type. Its
// modal run ends through one of its buttons, or its close button, which counts as
// "Later". `body` replaces the general text when the platform can say exactly what
// is missing (Wayland: Plumo's input rule); the panel then has the heading
// "Keyboard Access Required" and only "Later", since no settings page can grant
// that rule, and grows downwards if the text needs it. Drawn in the popup's dark
// palette; with a `parent` window it stands in front of it.
class AccessibilityPanel final : public QDialog {
    Q_OBJECT
  public:
    explicit AccessibilityPanel(SystemSettingsOpener openSettings, const QString& body = {},
                                QWidget* parent = nullptr);

    QPushButton* laterButton() const { return later_; }
    // None where no settings page could grant what is missing.
    QPushButton* systemSettingsButton() const { return systemSettings_; }

    void openAccessibilitySettings();
    void dismissPanel();

  private:
    SystemSettingsOpener openSettings_;
    QPushButton* later_;
    QPushButton* systemSettings_ = nullptr;
};

// The permission chain of each launch: the microphone, then Accessibility,
// then the completion, whatever the answers. Main thread.
class PermissionPrompts {
  public:
    struct Dependencies {
        MicrophoneAuthorization& microphone;
        AccessibilityTrust& accessibility;
        Scheduler& scheduler;
        SystemSettingsOpener openSystemSettings;
        // The window the prompts stand in front of (Plumo's own where it is shown
        // without a tray); none puts them on their own.
        std::function<QWidget*()> window = {};
    };

    explicit PermissionPrompts(Dependencies dependencies);
    ~PermissionPrompts();

    // Runs the chain. Returns after the prompts unless the microphone decision is
    // still open, in which case the chain goes on once the user has answered.
    void requestPermissions(std::function<void()> completion);

    void handleMicrophoneAccessResult(bool granted, std::function<void()> completion);
    void showMicrophoneAccessAlert();
    void ensureAccessibility(std::function<void()> completion);
    void showAccessibilityPanel();

  private:
    // The system's answer to the microphone request; may run on any thread, so it
    // touches nothing but the queue and a weak handle on the prompts.
    static void deliverMicrophoneAccessResult(Lifetime<PermissionPrompts>::Watch prompts,
                                              Scheduler& scheduler, bool granted,
                                              std::function<void()> completion);

    Dependencies deps_;
    // Lets answers that arrive after the prompts are gone find nothing to call.
    Lifetime<PermissionPrompts> lifetime_{this};
};

}  // namespace plumo
