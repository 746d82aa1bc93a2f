/*
 * Builds the modal Accessibility panel and runs the permission chain of a launch.
 * requestPermissions reads the microphone status: a refusal shows the microphone alert at once, an
 * open decision asks the system and goes on once the answer is posted back through the scheduler,
 * and each answered path ends in ensureAccessibility. That method shows the panel only while the
 * trust is missing, then calls the completion. Both dialogs run their own modal loop with exec, so
 * each step returns only once the user has answered. The panel places its widgets by fixed
 * geometry from the constants below instead of a layout.
 */
#include "app/PermissionPrompts.h"

#include "app/AssetImages.h"
#include "app/Popover.h"
#include "platform/AccessibilityTrust.h"
#include "platform/MicrophoneAuthorization.h"
#include "platform/Scheduler.h"
#include "views/Symbols.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

#include <algorithm>

namespace plumo {

namespace {
// Fixed panel geometry in pixels; the height is only a minimum and grows with a longer body text.
constexpr int panelWidth = 340;
constexpr int panelHeight = 280;
constexpr int iconSize = 64;
constexpr int bodyWidth = 280;
constexpr int buttonWidth = 140;
constexpr int buttonHeight = 30;
}  // namespace

// ---- AccessibilityPanel

AccessibilityPanel::AccessibilityPanel(SystemSettingsOpener openSettings, const QString& bodyText,
                                       QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      openSettings_(std::move(openSettings)) {
    setObjectName(QStringLiteral("AccessibilityPanel"));
    // Plumo's look, not the desktop theme's, as the popup it belongs to.
    setPalette(Popover::darkPalette());
    // Without it the dark palette's Window colour would not be painted behind the labels.
    setAutoFillBackground(true);
    // The platform's own words say what is missing and the one step that grants it.
    const bool specific = !bodyText.isEmpty();
    setWindowTitle(QString());
    setModal(true);
    setFixedSize(panelWidth, panelHeight);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("panelIcon"));
    // A request for the keyboard shows a keyboard; the general one, Plumo's icon.
    QPixmap image = specific ? symbolPixmap(QStringLiteral("keyboard"), iconSize,
                                            palette().color(QPalette::WindowText), devicePixelRatioF())
                             : assetPixmap("PlumoIcon", {iconSize, iconSize});
    // Falls back from the chosen image to the app icon, then to the application's window icon, so
    // the label always gets the best image available.
    if (image.isNull())
        image = assetPixmap("AppIcon", {iconSize, iconSize});
    if (image.isNull())
        image = QApplication::windowIcon().pixmap(iconSize, iconSize);
    icon->setPixmap(image);
    icon->setAlignment(Qt::AlignCenter);
    // Centred: (340 - 64) / 2 = 138 from the left, 24 from the top.
    icon->setGeometry((panelWidth - iconSize) / 2, 24, iconSize, iconSize);

    auto* title =
        new QLabel(QString::fromUtf8(specific ? keyboardAccessTitle : accessibilityPanelTitle), this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(15);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    // Capped at 300 so a long title cannot run past the 340-pixel panel.
    const int titleWidth = std::min(title->sizeHint().width(), 300);
    // 24 + 64 + 14 = 102: 14 pixels below the icon's bottom edge.
    const int titleTop = 24 + iconSize + 14;
    title->setGeometry((panelWidth - titleWidth) / 2, titleTop, titleWidth, title->sizeHint().height());

    auto* body = new QLabel(specific ? bodyText : QString::fromUtf8(accessibilityPanelText), this);
    QFont bodyFont = body->font();
    bodyFont.setPixelSize(12);
    body->setFont(bodyFont);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QPalette bodyPalette = body->palette();
    QColor secondary = bodyPalette.color(QPalette::WindowText);
    secondary.setAlphaF(0.6f);
    bodyPalette.setColor(QPalette::WindowText, secondary);
    body->setPalette(bodyPalette);
    // bottom() is the last pixel row, so + 1 gives the row below it, then an 8-pixel gap; the
    // height is what the wrapped text needs at 280 pixels, centred at x = 30.
    body->setGeometry((panelWidth - bodyWidth) / 2, title->geometry().bottom() + 1 + 8, bodyWidth,
                      body->heightForWidth(bodyWidth));

    // A longer text than the general one moves the buttons down, never under the text.
    const int height = std::max(panelHeight, body->geometry().bottom() + 1 + 8 + buttonHeight + 20);
    // Example: a body ending at row 199 needs 200 + 8 + 30 + 20 = 258, so 280 stays; one ending at
    // row 239 needs 298 and the panel grows to that.
    setFixedSize(panelWidth, height);

    later_ = new QPushButton(QStringLiteral("Later"), this);
    connect(later_, &QPushButton::clicked, this, &AccessibilityPanel::dismissPanel);
    if (specific) {
        // No settings page grants an input rule: "Later" alone, in the middle.
        later_->setDefault(true);
        // Centred: x = (340 - 140) / 2 = 100, and 20 pixels above the bottom edge.
        later_->setGeometry((panelWidth - buttonWidth) / 2, height - 20 - buttonHeight, buttonWidth,
                            buttonHeight);
        return;
    }
    later_->setAutoDefault(false);
    // The two buttons sit 6 pixels either side of the middle: "Later" at 170 - 6 - 140 = 24,
    // "Settings" at 176.
    later_->setGeometry(panelWidth / 2 - 6 - buttonWidth, height - 20 - buttonHeight, buttonWidth,
                        buttonHeight);

    systemSettings_ = new QPushButton(QStringLiteral("Settings"), this);
    // Return presses it.
    systemSettings_->setDefault(true);
    systemSettings_->setGeometry(panelWidth / 2 + 6, height - 20 - buttonHeight, buttonWidth, buttonHeight);
    connect(systemSettings_, &QPushButton::clicked, this, &AccessibilityPanel::openAccessibilitySettings);
}

void AccessibilityPanel::openAccessibilitySettings() {
    if (openSettings_)
        openSettings_(SystemSettingsPage::accessibility);
    hide();
    // Ends the exec loop in showAccessibilityPanel; the chain then goes on to the completion.
    done(QDialog::Accepted);
}

void AccessibilityPanel::dismissPanel() {
    hide();
    done(QDialog::Rejected);
}

// ---- PermissionPrompts

PermissionPrompts::PermissionPrompts(Dependencies dependencies) : deps_(std::move(dependencies)) {}

PermissionPrompts::~PermissionPrompts() = default;

void PermissionPrompts::requestPermissions(std::function<void()> completion) {
    // Every enumerator is handled and returns, so no status falls past the switch.
    switch (deps_.microphone.status()) {
        case MicrophoneAuthorizationStatus::restricted:
        case MicrophoneAuthorizationStatus::denied:
            showMicrophoneAccessAlert();
            ensureAccessibility(std::move(completion));
            return;
        case MicrophoneAuthorizationStatus::notDetermined:
            // requestAccess may answer on any thread, so the callback holds only a watch, the
            // scheduler and the completion, and hands them on to be posted to the main thread.
            deps_.microphone.requestAccess([watch = lifetime_.watch(), &scheduler = deps_.scheduler,
                                            completion = std::move(completion)](bool granted) {
                deliverMicrophoneAccessResult(watch, scheduler, granted, completion);
            });
            return;
        case MicrophoneAuthorizationStatus::authorized:
        // Unknown statuses are treated as granted: no alert, straight on to Accessibility.
        case MicrophoneAuthorizationStatus::other:
            ensureAccessibility(std::move(completion));
            return;
    }
}

void PermissionPrompts::deliverMicrophoneAccessResult(Lifetime<PermissionPrompts>::Watch prompts,
                                                      Scheduler& scheduler, bool granted,
                                                      std::function<void()> completion) {
    // If the prompts are destroyed before this task runs, the watch yields null and neither the
    // alert nor the completion runs.
    scheduler.post([prompts = std::move(prompts), granted, completion = std::move(completion)] {
        if (PermissionPrompts* self = prompts.get())
            self->handleMicrophoneAccessResult(granted, completion);
    });
}

void PermissionPrompts::handleMicrophoneAccessResult(bool granted, std::function<void()> completion) {
    if (!granted)
        showMicrophoneAccessAlert();
    ensureAccessibility(std::move(completion));
}

void PermissionPrompts::showMicrophoneAccessAlert() {
    // Without a window getter or with a null window the alert stands on its own.
    QMessageBox alert(deps_.window ? deps_.window() : nullptr);
    alert.setObjectName(QStringLiteral("MicrophoneAccessAlert"));
    alert.setPalette(Popover::darkPalette());
    alert.setWindowTitle(QStringLiteral("Plumo"));
    alert.setText(QString::fromUtf8(microphoneAlertTitle));
    alert.setInformativeText(QString::fromUtf8(microphoneAlertText));
    const QPixmap icon = assetPixmap("AppIcon", {64, 64});
    if (icon.isNull()) {
        alert.setIcon(QMessageBox::NoIcon);
    } else {
        alert.setIconPixmap(icon);
    }
    QPushButton* open = alert.addButton(QStringLiteral("Open Settings"), QMessageBox::AcceptRole);
    QPushButton* later = alert.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    alert.setDefaultButton(open);
    alert.setEscapeButton(later);
    alert.exec();
    // With "Later" as the escape button, Escape or the close button reports it as clicked, so only
    // "Open Settings" opens the microphone page.
    if (alert.clickedButton() == open && deps_.openSystemSettings) {
        deps_.openSystemSettings(SystemSettingsPage::microphone);
    }
}

void PermissionPrompts::ensureAccessibility(std::function<void()> completion) {
    // There is no system prompt to ask for here; the panel explains what is missing.
    if (!deps_.accessibility.isTrusted())
        showAccessibilityPanel();
    // Runs whether the panel was shown or not, and only after its modal loop has ended.
    if (completion)
        completion();
}

void PermissionPrompts::showAccessibilityPanel() {
    // On Wayland the trust knows exactly what is missing and how to grant it.
    AccessibilityPanel panel(deps_.openSystemSettings,
                             QString::fromStdString(deps_.accessibility.whatIsMissing()),
                             deps_.window ? deps_.window() : nullptr);
    // Shown, raised and activated before exec so the panel comes to the front even without a
    // parent window.
    panel.show();
    panel.raise();
    panel.activateWindow();
    panel.exec();
}

}  // namespace plumo
