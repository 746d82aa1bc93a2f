/*
 * Builds the contents of the preference cards: the plain cards are toggle rows with captions, and
 * the Keyboard Shortcut and Input cards are widgets that redraw from shared state. Each of those
 * two sections fills a PopupSelector, writes the user's choice into the settings, and passes its
 * own render() to a RenderScheduler that observes the settings (and, for Input, the transcription
 * manager). render() runs once at construction and shows the stored value through showValue, which
 * never reports a choice, so a redraw never writes back to the settings. Acknowledgement rows are
 * buttons that hand their link to the context's openUrl.
 */
#include "views/PreferenceSections.h"

#include "core/SettingsManager.h"
#include "platform/DesktopSession.h"
#include "update/Version.h"
#include "views/Glass.h"
#include "views/KeyLabels.h"
#include "views/Labels.h"
#include "views/SettingsTab.h"
#include "views/Style.h"
#include "views/Symbols.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

namespace plumo {
namespace {

// A string_view need not end in a null, so the length is passed explicitly instead of letting Qt
// scan for one.
QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "Label ........ [selector]" as the pickers of these sections are laid out.
QWidget* pickerRow(const QString& label, PopupSelector* selector) {
    // The stretch between label and selector pushes the selector to the trailing edge, whatever
    // the label's length.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeText(label, systemFont(13), palette::primaryText()));
    layout->addStretch(1);
    layout->addWidget(selector);
    return row;
}

// The four fields are drawn as title, detail ("publisher · licence") and the row's target.
struct Acknowledgement {
    const char* name;
    const char* publisher;
    const char* licence;
    const char* link;
};

// Every library the program links or loads: those it links (the package's
// dependencies follow from them), the X11 client library Qt's platform plugin
// loads, and yyjson and the Wayland protocol code, which are built into it.
constexpr std::array<Acknowledgement, 19> acknowledgements = {{
    {"Qt", "The Qt Company", "LGPL 3.0", "https://www.qt.io"},
    {"oneDNN", "Intel", "Apache 2.0", "https://github.com/uxlfoundation/oneDNN"},
    {"libcurl", "Daniel Stenberg", "curl", "https://curl.se/libcurl/"},
    {"PulseAudio", "freedesktop.org", "LGPL 2.1", "https://www.freedesktop.org/wiki/Software/PulseAudio/"},
    {"libsoxr", "Rob Sykes", "LGPL 2.1", "https://sourceforge.net/projects/soxr/"},
    {"yyjson", "YaoYuan", "MIT", "https://github.com/ibireme/yyjson"},
    {"libevdev", "freedesktop.org", "MIT", "https://www.freedesktop.org/wiki/Software/libevdev/"},
    {"Wayland", "freedesktop.org", "MIT", "https://wayland.freedesktop.org"},
    {"Wayland protocols", "freedesktop.org, wlroots", "MIT, HPND",
     "https://gitlab.freedesktop.org/wayland/wayland-protocols"},
    {"xkbcommon", "Daniel Stone, Ran Benita", "MIT", "https://xkbcommon.org"},
    {"ICU", "Unicode, Inc.", "Unicode", "https://icu.unicode.org"},
    {"zlib", "Jean-loup Gailly, Mark Adler", "zlib", "https://zlib.net"},
    {"libX11, libXi, libXtst, libXext", "X.Org Foundation", "MIT", "https://www.x.org"},
    {"libxcb", "X.Org Foundation", "MIT", "https://xcb.freedesktop.org"},
    {"libudev", "systemd", "LGPL 2.1", "https://systemd.io"},
    {"OpenMP runtime (libgomp)", "GNU Project", "GPL 3, runtime exception",
     "https://gcc.gnu.org/onlinedocs/libgomp/"},
    {"GNU C++ Library", "GNU Project", "GPL 3, runtime exception",
     "https://gcc.gnu.org/onlinedocs/libstdc++/"},
    {"GNU C Library", "GNU Project", "LGPL 2.1", "https://www.gnu.org/software/libc/"},
    {"D-Bus", "freedesktop.org", "AFL 2.1, GPL 2", "https://www.freedesktop.org/wiki/Software/dbus/"},
}};
}  // namespace

// Each card's content comes from sectionContent, which takes its rows in display order.
QWidget* audioSectionContent(ViewContext& context) {
    return sectionContent(
        {settingsToggleRow(QStringLiteral("Mute system audio while recording"),
                           context.settings.muteSystemAudioWhileRecording),
         makeCaption(QStringLiteral(
             "Silences all other sound on this computer during recording so speech recognition "
             "is cleaner."))});
}

QWidget* outputSectionContent(ViewContext& context) {
    return sectionContent(
        {settingsToggleRow(QStringLiteral("Auto-paste into focused field"),
                           context.settings.autoCopyToClipboard),
         makeCaption(
             QStringLiteral("Copies transcribed text to clipboard and pastes it into the active text field "
                            "automatically."))});
}

QWidget* generalSectionContent(ViewContext& context) {
    return sectionContent(
        {settingsToggleRow(QStringLiteral("Launch at login"), context.settings.launchAtLogin)});
}

QWidget* keyboardShortcutSectionContent(ViewContext& context) {
    return new KeyboardShortcutSection(context);
}

QWidget* inputSectionContent(ViewContext& context) {
    return new InputSection(context);
}

QWidget* aboutSectionContent() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(
        makeText(QStringLiteral("Plumo"), systemFont(13, QFont::Medium), palette::primaryText()));
    layout->addStretch(1);
    // The version is shown normalized and named "appVersion" so it can be found by object name.
    auto* version = makeText(QString::fromStdString(normalizedVersion(currentAppVersion())), systemFont(13),
                             palette::secondaryText());
    version->setObjectName(QStringLiteral("appVersion"));
    layout->addWidget(version);
    return sectionContent({row});
}

QWidget* acknowledgementsSectionContent(ViewContext& context) {
    // The rows sit in their own column with tighter spacing (6) and are passed to sectionContent
    // as one item under the caption.
    auto* rows = new QWidget;
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    for (const auto& item : acknowledgements) {
        auto* row =
            new AcknowledgementRow(QString::fromUtf8(item.name), QString::fromUtf8(item.publisher),
                                   QString::fromUtf8(item.licence), QUrl(QString::fromUtf8(item.link)));
        // The lambda keeps a reference to the context, so the context must outlive every row; a
        // context without openUrl makes the rows do nothing when clicked.
        QObject::connect(row, &QAbstractButton::clicked, row, [&context, row] {
            if (context.openUrl)
                context.openUrl(row->link());
        });
        column->addWidget(row);
    }
    return sectionContent(
        {makeCaption(QStringLiteral("Plumo is built on these open-source projects:")), rows});
}

// ---- Keyboard Shortcut ----

KeyboardShortcutSection::KeyboardShortcutSection(ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), renderer_(context.scheduler, [this] { render(); }) {
    // Entries follow the order of allHotkeyModifiers: the label is the modifier's display name and
    // the value its raw value, which is what the settings store.
    selector_ = new PopupSelector;
    selector_->setObjectName(QStringLiteral("hotkeySelector"));
    for (HotkeyModifier modifier : allHotkeyModifiers) {
        selector_->addEntry(fromUtf8(displayName(modifier)), fromUtf8(rawValue(modifier)));
    }
    connect(selector_, &PopupSelector::chosen, this, [this](const QString& raw) {
        // A raw value with no matching modifier is ignored and leaves the setting unchanged.
        if (auto modifier = hotkeyModifierFromRawValue(raw.toStdString()))
            context_.settings.hotkeyModifier.set(*modifier);
    });
    hint_ = makeCaption({});
    hint_->setObjectName(QStringLiteral("hotkeyHint"));
    sectionContent({pickerRow(QStringLiteral("Hold to record"), selector_), hint_}, this);
    // Observation starts only after the selector and hint exist, because render() uses both.
    renderer_.observe(context_.settings);
    render();
}

void KeyboardShortcutSection::render() {
    // The selector and the hint always show the stored modifier, not what was last clicked. The
    // hint's second sentence depends on the desktop session, which is detected on every render.
    const HotkeyModifier key = context_.settings.hotkeyModifier();
    selector_->showValue(fromUtf8(rawValue(key)));
    hint_->setText(QStringLiteral("Hold the %1 key to record, release to stop. %2")
                       .arg(fromUtf8(shortLabel(key)), keyAccessText(DesktopSession::detect())));
}

// Only the session's wayland flag is read; any other session gets the X11 sentence.
QString keyAccessText(const DesktopSession& session) {
    // What the key and the paste need on this desktop: the X server lets every
    // client see keys and type; on Wayland the keyboards are read from the kernel.
    if (session.wayland)
        return QStringLiteral(
            "On Wayland this needs Plumo's input rule, which lets the user at this computer "
            "read the keyboards.");
    return QStringLiteral("On X11 nothing else is needed.");
}

// ---- Input ----

InputSection::InputSection(ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), renderer_(context.scheduler, [this] { render(); }) {
    // With no devices the selector shows the empty text in place of an empty list.
    selector_ = new PopupSelector;
    selector_->setObjectName(QStringLiteral("microphoneSelector"));
    selector_->setEmptyText(QStringLiteral("No microphone found"));
    connect(selector_, &PopupSelector::chosen, this,
            [this](const QString& id) { context_.settings.selectedInputDeviceUID.set(id.toStdString()); });
    sectionContent(
        {pickerRow(QStringLiteral("Microphone"), selector_),
         makeCaption(QStringLiteral("Defaults to this computer's built-in microphone and stays pinned "
                                    "there even if a Bluetooth headset connects. Change it here if you "
                                    "want to use a different input device."))},
        this);
    renderer_.observe(context_.settings);
    // Both objects are observed, so the list follows device changes and the chosen entry follows
    // the setting.
    renderer_.observe(context_.transcription);
    render();
}

void InputSection::render() {
    // Pairs are built in the same (id, name) form as listed_, so the comparison below sees a
    // change in either field or in their order.
    std::vector<std::pair<std::string, std::string>> devices;
    for (const auto& device : context_.transcription.availableInputDevices())
        devices.emplace_back(device.id, device.name);
    // The selector is rebuilt only when the list differs, so a redraw caused by a settings change
    // leaves its entries untouched.
    if (devices != listed_) {
        // Blocks every signal the selector emits while it is cleared and refilled, so the rebuild
        // cannot look like a user's choice.
        const QSignalBlocker blocker(selector_);
        selector_->clear();
        for (const auto& [id, name] : devices)
            selector_->addEntry(QString::fromStdString(name), QString::fromStdString(id));
        listed_ = std::move(devices);
    }
    // Nothing to choose: the selector says so rather than opening an empty list.
    selector_->setEnabled(!listed_.empty());
    // showValue runs after any rebuild, so it finds the stored id among the new entries, or shows
    // nothing when that id is not among them.
    const std::string& uid = context_.settings.selectedInputDeviceUID();
    // No placeholder: a device that is not listed leaves the selector without a choice.
    selector_->showValue(QString::fromStdString(uid));
}

// ---- Acknowledgements ----

AcknowledgementRow::AcknowledgementRow(const QString& name, const QString& publisher, const QString& licence,
                                       QUrl link, QWidget* parent)
    : QAbstractButton(parent), link_(std::move(link)) {
    // The object name carries the project name, so each row can be found by it.
    setObjectName(QStringLiteral("acknowledgement:") + name);
    setText(name);
    setCursor(Qt::PointingHandCursor);
    // Tab focus only: the row can be reached from the keyboard, but a mouse click does not give it
    // focus.
    setFocusPolicy(Qt::TabFocus);
    setToolTip(link_.toString());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(6);
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    auto* title = makeText(name, systemFont(12, QFont::DemiBold), palette::primaryText());
    auto* detail = makeText(QStringLiteral("%1 \u00B7 %2").arg(publisher, licence), systemFont(10),
                            palette::secondaryText());
    detail->setObjectName(QStringLiteral("acknowledgementDetail"));
    column->addWidget(title);
    column->addWidget(detail);
    row->addLayout(column);
    row->addStretch(1);
    auto* arrow = new SymbolView(QStringLiteral("arrow.up.right.square"), 11, palette::secondaryText());
    row->addWidget(arrow, 0, Qt::AlignTop);
    for (QWidget* child :
         {static_cast<QWidget*>(title), static_cast<QWidget*>(detail), static_cast<QWidget*>(arrow)}) {
        // The labels and the arrow let mouse events through to the button, so hover, press and
        // click are handled by the whole row and not by its children.
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
}

void AcknowledgementRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The glass background follows the hover flag and the button's pressed state; the focus ring
    // is drawn over it with the same radius (10).
    paintGlass(painter, rect(), GlassStyle{10, {}, 0, true}, hovered_, isDown());
    if (hasFocus())
        paintFocusRing(painter, rect(), 10);
}

void AcknowledgementRow::keyPressEvent(QKeyEvent* event) {
    // Return is turned into a click when clickOnReturn handles it; every other key takes the
    // button's usual handling.
    if (!clickOnReturn(*this, *event))
        QAbstractButton::keyPressEvent(event);
}

void AcknowledgementRow::enterEvent(QEnterEvent* event) {
    // The hover flag is only read by paintEvent, so update() is needed to redraw the row.
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void AcknowledgementRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace plumo
