/*
 * Widget tests for the popup's settings page. Each test builds a ViewHarness with fake managers,
 * shows SettingsTab and drives it through published values, clicks, key presses and synthetic
 * wheel events. It then checks labels, visibility, colours and what the settings and the
 * transcription manager end up holding. Helpers read labels whole, find the page's scroll area and
 * check that no visible child reaches past the viewport's right edge. MicrophoneFixture adds two
 * devices and records relists beside the fake audio engine's own events so their order can be
 * checked, and LongTexts supplies oversized strings for the layout checks.
 */
#include "ViewHarness.h"

#include "core/SettingsManager.h"
#include "fakes/FakeAudioEngine.h"
#include "platform/DesktopSession.h"
#include "update/Version.h"
#include "views/Buttons.h"
#include "views/ConfirmationSheet.h"
#include "views/Indicators.h"
#include "views/Labels.h"
#include "views/PopupSelector.h"
#include "views/PreferenceSections.h"
#include "views/SettingsTab.h"
#include "views/SoftwareUpdateSection.h"
#include "views/SpeechModelSection.h"
#include "views/Style.h"

#include <gtest/gtest.h>

#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>

namespace plumo::test {
namespace {

using namespace std::chrono_literals;
using Model = TranscriptionManager::DownloadedModel;
using ModelState = TranscriptionManager::ModelState;

// A thin wrapper so that every test shows the same tab type and gets the page back for layout
// checks.
SettingsTab& showSettings(ViewHarness& h) {
    return h.show<SettingsTab>();
}

// The whole text of a label, also of one that wraps or shortens what it shows.
QString labelText(ViewHarness& h, const char* name) {
    // The label is looked up by object name; the wrapping and eliding label types are tried first
    // because their text() may hold less than the full string.
    auto* label = h.find<QLabel>(QString::fromLatin1(name));
    if (auto* wrapping = qobject_cast<LineLimitedLabel*>(label))
        return wrapping->fullText();
    if (auto* elided = qobject_cast<ElidedLabel*>(label))
        return elided->fullText();
    return label->text();
}

QScrollArea* pageScroll(ViewHarness& h) {
    // tabContent() is cast to QScrollArea; a null result means the content is not a scroll area,
    // which expectPageInsideItsView asserts against.
    return qobject_cast<QScrollArea*>(h.view->tabContent());
}

// Everything on the page lies within the width of its view.
void expectPageInsideItsView(ViewHarness& h) {
    QScrollArea* scroll = pageScroll(h);
    ASSERT_NE(scroll, nullptr);
    QWidget* viewport = scroll->viewport();
    QWidget* page = scroll->widget();
    // The page itself is checked first, then each of its descendants in turn.
    EXPECT_LE(page->width(), viewport->width()) << "the page is wider than its view";
    for (auto* child : page->findChildren<QWidget*>()) {
        // Only children that would be drawn along with the page are measured.
        if (!child->isVisibleTo(page))
            continue;
        // The child's top-right corner mapped into page coordinates gives its right edge; for
        // example, a child 100 wide at x 250 yields 350, which must not exceed the viewport's
        // width.
        const int right = child->mapTo(page, QPoint(child->width(), 0)).x();
        EXPECT_LE(right, viewport->width())
            << child->metaObject()->className() << " " << child->objectName().toStdString()
            << " reaches past the view's right edge";
    }
}

TEST(SettingsPage, TenSectionsInOrderWithTitlesInCapitalsOnFullWidthCards) {
    ViewHarness h;
    auto& page = showSettings(h);
    const QStringList titles = {"Software Update", "Speech Model",    "Downloaded Models", "Audio",
                                "Output",          "General",         "Keyboard Shortcut", "Input",
                                "About",           "Acknowledgements"};
    auto* layout = page.layout();
    // The layout holds one widget per section plus a trailing stretch item, so the count is 10 + 1
    // = 11.
    ASSERT_EQ(layout->count(), titles.size() + 1);  // and the closing stretch
    for (int i = 0; i < titles.size(); ++i) {
        QWidget* section = layout->itemAt(i)->widget();
        ASSERT_NE(section, nullptr);
        // Sections are named "section:" followed by the title, the same names the later tests
        // search for.
        EXPECT_EQ(section->objectName(), QStringLiteral("section:") + titles[i]);
        EXPECT_EQ(section->findChild<QLabel*>(QStringLiteral("sectionTitle"))->text(), titles[i].toUpper());
        // Every card must be exactly 28 pixels narrower than the page, so all cards share one
        // width.
        EXPECT_EQ(section->findChild<QWidget*>(QStringLiteral("sectionCard"))->width(), page.width() - 28)
            << "every card spans the page";
    }
}

TEST(SettingsPage, CaptionsSpeakOfThisComputer) {
    ViewHarness h;
    showSettings(h);
    QStringList texts;
    // Searches the whole frame using text() as written; each caption must appear as one whole
    // string.
    for (auto* label : h.frame->findChildren<QLabel*>()) texts << label->text();
    for (const char* caption : {
             "Silences all other sound on this computer during recording so speech recognition is cleaner.",
             "Defaults to this computer's built-in microphone and stays pinned there even if a Bluetooth "
             "headset connects. Change it here if you want to use a different input device.",
             "English models are more accurate for English speech. Pick a multilingual model if you want to "
             "transcribe other languages. Audio never leaves this computer.",
         }) {
        EXPECT_TRUE(texts.contains(QString::fromUtf8(caption))) << caption;
    }
}

TEST(SettingsPage, ShowingThePageRelistsModelsThenDevices) {
    ViewHarness h;
    std::vector<std::string> calls;
    // The subscriptions are kept in locals so both callbacks stay attached until the test ends;
    // each callback appends a tag on every change.
    auto models =
        h.manager().downloadedModels.subscribeToChanges([&](const auto&) { calls.push_back("models"); });
    auto devices = h.manager().availableInputDevices.subscribeToChanges(
        [&](const auto&) { calls.push_back("devices"); });
    h.managers.makeStoreModel("openai_whisper-base", 1000);
    h.managers.addInputDevice(7, "usb-mic", "USB Mic", false);
    showSettings(h);
    // Showing the page must publish the model list before the device list, each exactly once.
    EXPECT_EQ(calls, (std::vector<std::string>{"models", "devices"}));
    EXPECT_NE(h.find(QStringLiteral("modelRow:openai_whisper-base")), nullptr);
    // One added device gives exactly one microphone entry, and the store model gets its own row.
    EXPECT_EQ(h.find<PopupSelector>(QStringLiteral("microphoneSelector"))->count(), 1);
}

TEST(SettingsPage, SwitchRowsWriteTheirSettingsAtOnce) {
    ViewHarness h;
    showSettings(h);
    auto& s = h.settings();
    // Each row title is paired with the Published<bool> it edits, and the row is found under
    // "toggleRow:" followed by that title.
    const std::pair<const char*, Published<bool>*> rows[] = {
        {"Mute system audio while recording", &s.muteSystemAudioWhileRecording},
        {"Auto-paste into focused field", &s.autoCopyToClipboard},
        {"Launch at login", &s.launchAtLogin},
    };
    for (const auto& [title, setting] : rows) {
        SCOPED_TRACE(title);
        auto* row = h.find<SettingsToggleRow>(QStringLiteral("toggleRow:") + QString::fromUtf8(title));
        ASSERT_NE(row, nullptr);
        // (*setting)() reads the current value; the click must flip it at once, with no settle()
        // in between.
        const bool before = (*setting)();
        EXPECT_EQ(row->toggle()->isChecked(), before);
        QTest::mouseClick(row->toggle(), Qt::LeftButton);
        EXPECT_EQ((*setting)(), !before);
        // Setting it back from the model side checks the other direction: the switch follows the
        // setting.
        setting->set(before);
        EXPECT_EQ(row->toggle()->isChecked(), before) << "the switch follows the setting";
    }
}

TEST(SettingsPage, KeySelectorWritesTheKeyAndTheHintFollows) {
    ViewHarness h;
    showSettings(h);
    auto* selector = h.find<PopupSelector>(QStringLiteral("hotkeySelector"));
    EXPECT_EQ(selector->count(), 9);
    // Nothing stored: Right Ctrl.
    EXPECT_EQ(selector->currentText(), QStringLiteral("Right Ctrl"));
    EXPECT_EQ(labelText(h, "hotkeyHint"), QStringLiteral("Hold the R Ctrl key to record, release to stop. ") +
                                              keyAccessText(DesktopSession::detect()));
    // Emitting activated with the index of leftShift's raw value acts as a user pick; the setting
    // is read right away, while the shown text and the hint are checked after settle().
    emit selector->activated(
        selector->indexOfValue(QString::fromUtf8(rawValue(HotkeyModifier::leftShift).data())));
    EXPECT_EQ(h.settings().hotkeyModifier(), HotkeyModifier::leftShift);
    h.settle();
    EXPECT_EQ(selector->currentText(), QStringLiteral("Left Shift"));
    EXPECT_EQ(labelText(h, "hotkeyHint"),
              QStringLiteral("Hold the L Shift key to record, release to stop. ") +
                  keyAccessText(DesktopSession::detect()));
}

// The caption says what the key needs on this desktop, never a permission Linux has not.
TEST(SettingsPage, KeyCaptionSaysWhatTheSessionNeeds) {
    // keyAccessText is first checked as a pure function of DesktopSession; the two sessions differ
    // only in the first of their two braced fields.
    const struct {
        const char* what;
        DesktopSession session;
        const char* text;
    } cases[] = {
        {"X11", {false, true}, "On X11 nothing else is needed."},
        {"Wayland",
         {true, true},
         "On Wayland this needs Plumo's input rule, which lets the user at this computer read the "
         "keyboards."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keyAccessText(c.session), QString::fromUtf8(c.text));
    }
    // The real page is then built under each session type, set through WAYLAND_DISPLAY and
    // XDG_SESSION_TYPE; an empty WAYLAND_DISPLAY goes with the x11 session type.
    for (const char* wayland : {"", "wayland-1"}) {
        SCOPED_TRACE(wayland);
        // The earlier XDG_SESSION_TYPE is saved so that it can be restored afterwards, or unset
        // again if it was not set, leaving the environment as later tests expect it.
        const QByteArray sessionType = qgetenv("XDG_SESSION_TYPE");
        qputenv("WAYLAND_DISPLAY", wayland);
        qputenv("XDG_SESSION_TYPE", *wayland ? "wayland" : "x11");
        ViewHarness h;
        showSettings(h);
        const QString caption = labelText(h, "hotkeyHint");
        // The hint must not mention Accessibility and must end with the caption for the session
        // set above.
        EXPECT_FALSE(caption.contains(QStringLiteral("Accessibility")));
        EXPECT_TRUE(caption.endsWith(QString::fromUtf8(*wayland ? cases[1].text : cases[0].text)));
        qunsetenv("WAYLAND_DISPLAY");
        if (sessionType.isNull())
            qunsetenv("XDG_SESSION_TYPE");
        else
            qputenv("XDG_SESSION_TYPE", sessionType);
    }
}

// The microphone selector's change action: relist, rebuild, prepare, in that order.
struct MicrophoneFixture {
    ViewHarness h;
    // Bound to the shared fake audio engine's event log; the fixture appends "relist" to it, so
    // relists, rebuilds and prepares land in one ordered list.
    std::vector<std::string>& events;
    // Holds the relist subscription for as long as the fixture lives.
    Subscription relisted;

    // Members initialise in declaration order, so h is built before events binds to its event log.
    MicrophoneFixture() : events(h.managers.audioEngines.shared->events) {
        h.managers.addInputDevice(1, "builtin-mic", "Built-in Microphone", true);
        h.managers.addInputDevice(2, "usb-mic", "USB Mic", false);
        // The built-in microphone starts chosen, so picking the USB one is a real change.
        h.settings().selectedInputDeviceUID.set("builtin-mic");
        relisted = h.manager().availableInputDevices.subscribeToChanges(
            [this](const auto&) { events.push_back("relist"); });
    }
    // Looked up afresh on each call, because tests show the page only after the fixture is built.
    PopupSelector* selector() { return h.find<PopupSelector>(QStringLiteral("microphoneSelector")); }
    void choose(const char* uid) {
        // Emitting activated with the entry whose value is the uid acts as a user pick; settle()
        // lets the core react before the events are read.
        emit selector()->activated(selector()->indexOfValue(QString::fromLatin1(uid)));
        h.settle();
    }
};

TEST(SettingsPage, ChoosingAnotherMicrophoneRelistsRebuildsAndPreparesInOrder) {
    MicrophoneFixture f;
    showSettings(f.h);
    EXPECT_EQ(f.selector()->currentText(), QStringLiteral("Built-in Microphone"));
    // Events from building and showing are cleared, so only those caused by the choice are
    // counted.
    f.events.clear();

    f.choose("usb-mic");
    EXPECT_EQ(f.h.settings().selectedInputDeviceUID(), "usb-mic");
    // prepare is searched from rebuild onward, so it must follow the new engine; relist must come
    // before newEngine and appear exactly once.
    const auto relist = std::find(f.events.begin(), f.events.end(), "relist");
    const auto rebuild = std::find(f.events.begin(), f.events.end(), "newEngine");
    const auto prepare = std::find(rebuild, f.events.end(), "prepare");
    ASSERT_NE(relist, f.events.end());
    ASSERT_NE(rebuild, f.events.end());
    ASSERT_NE(prepare, f.events.end()) << "the new engine is prepared";
    EXPECT_LT(relist, rebuild);
    EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "relist"), 1) << "once per change";

    // Choosing the device already chosen runs nothing.
    f.events.clear();
    // Choosing the device that is already selected must leave the log empty: no relist, rebuild or
    // prepare.
    f.choose("usb-mic");
    EXPECT_TRUE(f.events.empty());
}

TEST(SettingsPage, ShowingThePageRebuildsNothingAndTheRefreshFallbackIsFollowed) {
    MicrophoneFixture f;
    // The choice is made before the page exists, so the core's reaction happens first and is then
    // cleared away.
    f.h.settings().selectedInputDeviceUID.set("usb-mic");
    f.h.settle();  // the core has followed the choice
    f.events.clear();
    showSettings(f.h);
    // Only the page's own refresh relisted; no engine was rebuilt for the showing.
    EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "relist"), 1);
    EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "newEngine"), 0);

    // The USB microphone goes away; the next refresh falls back to the built-in one,
    // which the core follows like any other choice: once.
    f.events.clear();
    // Removing device 2 and refreshing makes the selection fall back to the built-in device, which
    // the core follows with one rebuild; the log then holds two relists, one from the refresh and
    // one from following the choice.
    f.h.managers.audioHardware.devices.erase(2);
    f.h.manager().refreshInputDevices();
    f.h.settle();
    EXPECT_EQ(f.h.settings().selectedInputDeviceUID(), "builtin-mic");
    EXPECT_EQ(f.selector()->currentText(), QStringLiteral("Built-in Microphone"));
    EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "relist"), 2) << "the refresh's, the follow's";
    EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "newEngine"), 1);
}

TEST(SettingsPage, MicrophoneSelectorNeverWritesAnIdentifierItCannotShow) {
    MicrophoneFixture f;
    // The stored identifier matches no device and there is nothing to fall back to: the selector
    // stays empty with index -1, and the stored identifier is left unchanged.
    f.h.settings().selectedInputDeviceUID.set("vanished-mic");
    f.h.managers.audioHardware.devices.clear();  // nothing to fall back to
    showSettings(f.h);
    EXPECT_EQ(f.selector()->count(), 0);
    EXPECT_EQ(f.selector()->currentIndex(), -1);
    EXPECT_EQ(f.h.settings().selectedInputDeviceUID(), "vanished-mic");
    // The Input section stays shown even when there are no devices.
    EXPECT_TRUE(f.h.find(QStringLiteral("section:Input"))->isVisible());
}

TEST(SettingsPage, AboutShowsTheNormalisedVersionAndAcknowledgementsOpenTheirPages) {
    ViewHarness h;
    showSettings(h);
    // The About label must show exactly what normalizedVersion returns for the running version.
    EXPECT_EQ(labelText(h, "appVersion").toStdString(), normalizedVersion(currentAppVersion()));
    // Every library Plumo links or loads, each opening its own page (AcknowledgementsTest
    // holds them against the built program's own list).
    const struct {
        const char* name;
        const char* licence;
        const char* page;
    } expected[] = {
        {"Qt", "LGPL 3.0", "https://www.qt.io"},
        {"oneDNN", "Apache 2.0", "https://github.com/uxlfoundation/oneDNN"},
        {"libcurl", "curl", "https://curl.se/libcurl/"},
        {"PulseAudio", "LGPL 2.1", "https://www.freedesktop.org/wiki/Software/PulseAudio/"},
        {"libsoxr", "LGPL 2.1", "https://sourceforge.net/projects/soxr/"},
        {"yyjson", "MIT", "https://github.com/ibireme/yyjson"},
        {"libevdev", "MIT", "https://www.freedesktop.org/wiki/Software/libevdev/"},
        {"Wayland", "MIT", "https://wayland.freedesktop.org"},
        {"Wayland protocols", "MIT, HPND", "https://gitlab.freedesktop.org/wayland/wayland-protocols"},
        {"xkbcommon", "MIT", "https://xkbcommon.org"},
        {"ICU", "Unicode", "https://icu.unicode.org"},
        {"zlib", "zlib", "https://zlib.net"},
        {"libX11, libXi, libXtst, libXext", "MIT", "https://www.x.org"},
        {"libxcb", "MIT", "https://xcb.freedesktop.org"},
        {"libudev", "LGPL 2.1", "https://systemd.io"},
        {"OpenMP runtime (libgomp)", "GPL 3, runtime exception", "https://gcc.gnu.org/onlinedocs/libgomp/"},
        {"GNU C++ Library", "GPL 3, runtime exception", "https://gcc.gnu.org/onlinedocs/libstdc++/"},
        {"GNU C Library", "LGPL 2.1", "https://www.gnu.org/software/libc/"},
        {"D-Bus", "AFL 2.1, GPL 2", "https://www.freedesktop.org/wiki/Software/dbus/"},
    };
    // Rows are matched to the table by index in findChildren order, so the table's order must
    // equal the order in which the rows are found.
    const auto rows = h.frame->findChildren<AcknowledgementRow*>();
    ASSERT_EQ(rows.size(), std::size(expected));
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const auto labels = rows[i]->findChildren<QLabel*>();
        // Some label in the row must carry the name exactly, and the detail label must end with a
        // middle dot followed by the licence.
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](QLabel* label) {
            return label->text() == QString::fromUtf8(expected[i].name);
        }));
        EXPECT_TRUE(rows[i]
                        ->findChild<QLabel*>(QStringLiteral("acknowledgementDetail"))
                        ->text()
                        .endsWith(QStringLiteral(" \u00B7 ") + QString::fromUtf8(expected[i].licence)));
        // A click in the empty middle of the row opens it too.
        QTest::mouseClick(rows[i], Qt::LeftButton, {}, QPoint(rows[i]->width() / 2, rows[i]->height() / 2));
        ASSERT_EQ(h.openedUrls.size(), static_cast<std::size_t>(i + 1));
        EXPECT_EQ(h.openedUrls.back(), QUrl(QString::fromUtf8(expected[i].page)));
    }
}

// One harness takes the cases in turn. Each case sets the download amount and the state, settles,
// and checks the status text, that only one of spinner and dot shows, the dot's colour when it
// shows, and the loading note.
TEST(SpeechModelSection, StatusRowFollowsTheModelState) {
    struct Case {
        ModelState state;
        DownloadAmount amount;
        bool spinner;
        QColor dot;
        const char* text;
        bool loadingNote;
    };
    // With only a received count, 2'480'000 bytes reads "2.5 MB"; with a total, both figures are
    // in MB, so 45'300'000 of 153'710'000 reads "45 of 154 MB". A failure with an empty reason
    // still shows "Failed: " with its trailing space.
    const Case cases[] = {
        {ModelState::notLoaded(), {}, false, palette::gray(), "Not loaded", false},
        {ModelState::downloading(), {}, true, {}, "Downloading model\u2026", false},
        // How much has arrived, in the whole's unit; the whole once the hub has said it.
        {ModelState::downloading(),
         {2'480'000, std::nullopt},
         true,
         {},
         "Downloading model\u2026 2.5 MB",
         false},
        {ModelState::downloading(),
         {45'300'000, 153'710'000},
         true,
         {},
         "Downloading model\u2026 45 of 154 MB",
         false},
        {ModelState::loading(), {}, true, {}, "Loading model\u2026", true},
        {ModelState::ready(), {}, false, palette::green(), "Ready", false},
        {ModelState::failed("disk full"), {}, false, palette::red(), "Failed: disk full", false},
        {ModelState::failed(""), {}, false, palette::red(), "Failed: ", false},
    };
    ViewHarness h;
    showSettings(h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        h.manager().modelDownloadAmount.set(c.amount);
        h.manager().modelState.set(c.state);
        h.settle();
        EXPECT_EQ(labelText(h, "modelStatusText"), QString::fromUtf8(c.text));
        EXPECT_EQ(h.find(QStringLiteral("modelStateSpinner"))->isVisible(), c.spinner);
        auto* dot = h.find<Dot>(QStringLiteral("modelStateDot"));
        // Spinner and dot never show together; the dot's colour is checked only where the dot
        // should show, since the spinner cases leave the expected colour at its default.
        EXPECT_EQ(dot->isVisible(), !c.spinner);
        if (!c.spinner) {
            EXPECT_EQ(dot->colour(), c.dot);
        }
        EXPECT_EQ(h.find(QStringLiteral("loadingNote"))->isVisible(), c.loadingNote);
    }
}

TEST(SpeechModelSection, PickerOffersSixModelsInTwoGroupsAndSwitches) {
    ViewHarness h;
    showSettings(h);
    auto* picker = h.find<PopupSelector>(QStringLiteral("modelPicker"));
    // Eight entries: two group titles, each followed by three models; the fast English model is
    // current by default.
    const QStringList expected = {"English (recommended)",
                                  "Fast (English) \u2014 152 MB",
                                  "Balanced (English) \u2014 290 MB",
                                  "Accurate (English) \u2014 967 MB",
                                  "Multilingual",
                                  "Fast (Multilingual) \u2014 152 MB",
                                  "Balanced (Multilingual) \u2014 290 MB",
                                  "Accurate (Multilingual) \u2014 967 MB"};
    ASSERT_EQ(picker->count(), expected.size());
    for (int i = 0; i < picker->count(); ++i) EXPECT_EQ(picker->itemText(i), expected[i]);
    EXPECT_EQ(picker->currentText(), QStringLiteral("Fast (English) \u2014 152 MB"));

    h.manager().currentModelName.set("openai_whisper-large-v3");
    h.settle();
    // A model name outside the six selects no entry (index -1) rather than showing a wrong one.
    EXPECT_EQ(picker->currentIndex(), -1) << "a model outside the six shows no entry";

    // Picking the entry whose value is openai_whisper-small must make it the current model after
    // settle().
    emit picker->activated(picker->indexOfValue(QStringLiteral("openai_whisper-small")));
    h.settle();
    EXPECT_EQ(h.manager().currentModelName(), "openai_whisper-small");
}

TEST(DownloadedModelsSection, RowsBadgesAndTrashButtonsFollowTheirConditions) {
    struct Case {
        const char* name;
        bool bundled;
        bool active;
        QStringList badges;
        bool deletable;
        const char* help;
    };
    const Case cases[] = {
        {"openai_whisper-tiny.en",
         true,
         true,
         {"ACTIVE", "BUNDLED"},
         false,
         "Bundled with the app \u2014 can't be deleted"},
        {"openai_whisper-tiny.en",
         true,
         false,
         {"BUNDLED"},
         false,
         "Bundled with the app \u2014 can't be deleted"},
        {"openai_whisper-base", false, true, {"ACTIVE"}, false, "Can't delete the active model"},
        {"openai_whisper-base", false, false, {}, true, "Delete this model"},
    };
    // Each case gets a fresh page listing one model; the active case makes it current, and the
    // idle case makes a different model current.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.active ? " active" : " idle"));
        ViewHarness h;
        showSettings(h);
        // 75'500'000 bytes shows as "76 MB" both in the row and in the total, since only this one
        // model is listed.
        h.manager().downloadedModels.set({Model{c.name, 75'500'000, c.bundled}});
        h.manager().currentModelName.set(c.active ? c.name : "openai_whisper-small");
        h.settle();
        auto* row = h.find(QStringLiteral("modelRow:") + QString::fromLatin1(c.name));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->findChild<Dot*>(QStringLiteral("activeDot"))->colour(),
                  c.active ? palette::green() : QColor(Qt::transparent));
        QStringList badges;
        for (auto* badge : row->findChildren<Badge*>()) badges << badge->text();
        EXPECT_EQ(badges, c.badges);
        // A model's size in the one figure the picker and a download use too.
        EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("modelSize"))->text(), QStringLiteral("76 MB"));
        auto* trash = row->findChild<GlassButton*>(QStringLiteral("trashButton"));
        EXPECT_EQ(trash->isEnabled(), c.deletable);
        // A trash button that cannot delete is disabled and drawn at half opacity, and its tooltip
        // gives the reason.
        EXPECT_EQ(trash->opacity(), c.deletable ? 1.0 : 0.5);
        EXPECT_EQ(trash->toolTip(), QString::fromUtf8(c.help));
        EXPECT_EQ(labelText(h, "totalSize"), QStringLiteral("76 MB"));
        // The click marks the model as pending deletion only when deletion is allowed, because a
        // disabled button receives no click.
        QTest::mouseClick(trash, Qt::LeftButton);
        EXPECT_EQ(h.state.modelPendingDeletion().has_value(), c.deletable);
    }
}

// A build without a shipped model downloads the default one into the store: the
// section lists it as the active model (which cannot be deleted) and counts it.
TEST(DownloadedModelsSection, TheStoreCopyOfTheDefaultModelIsListedWhenNoneIsShipped) {
    ViewHarness h;
    // The default model's name is placed in the store rather than shipped, then listed; it is
    // current, so it gets only the ACTIVE badge and a disabled trash button.
    const std::string name = TranscriptionManager::shippedModelName;
    h.managers.makeStoreModel(name, 1'510'000);
    h.manager().refreshDownloadedModels();
    showSettings(h);
    h.settle();
    EXPECT_FALSE(h.find(QStringLiteral("noModelsNote"))->isVisible());
    auto* row = h.find(QStringLiteral("modelRow:") + QString::fromStdString(name));
    ASSERT_NE(row, nullptr);
    QStringList badges;
    for (auto* badge : row->findChildren<Badge*>()) badges << badge->text();
    EXPECT_EQ(badges, QStringList{QStringLiteral("ACTIVE")});
    EXPECT_FALSE(row->findChild<GlassButton*>(QStringLiteral("trashButton"))->isEnabled());
    // 1'510'000 bytes shows as "1.5 MB".
    EXPECT_EQ(labelText(h, "totalSize"), QStringLiteral("1.5 MB"));
}

TEST(DownloadedModelsSection, EmptyListShowsTheNoteAndNoTotal) {
    ViewHarness h;
    showSettings(h);
    // An empty list shows the note and hides both the rows and the total.
    h.manager().downloadedModels.set({});
    h.settle();
    EXPECT_TRUE(h.find(QStringLiteral("noModelsNote"))->isVisible());
    EXPECT_FALSE(h.find(QStringLiteral("totalRow"))->isVisible());
    EXPECT_FALSE(h.find(QStringLiteral("modelRows"))->isVisible());
}

TEST(DownloadedModelsSection, DeleteAlertDeletesOnlyWhenConfirmed) {
    enum class Close { confirm, cancel, escape };
    // Three ways to close the alert, and only the confirm case deletes.
    const std::pair<const char*, Close> cases[] = {
        {"Delete", Close::confirm}, {"Cancel", Close::cancel}, {"Escape", Close::escape}};
    for (const auto& [label, close] : cases) {
        SCOPED_TRACE(label);
        ViewHarness h;
        // A shipped model plus one store model gives two listed models, so a confirmed deletion
        // leaves one.
        h.managers.makeShippedModel(100);
        h.managers.makeStoreModel("openai_whisper-base", 150'000);
        auto& page = showSettings(h);
        const std::size_t listed = h.manager().downloadedModels().size();
        ASSERT_EQ(listed, 2u);
        auto* row = h.find(QStringLiteral("modelRow:openai_whisper-base"));
        ASSERT_NE(row, nullptr);
        // This grab from before the click is later passed, together with the grab taken while the
        // alert shows, to expectOpaqueCardOverDimmedPopup.
        const QImage before = h.grab();
        QTest::mouseClick(row->findChild<GlassButton*>(QStringLiteral("trashButton")), Qt::LeftButton);
        h.settle();
        // The alert is searched for under the page's window, not inside the page.
        auto* alert = page.window()->findChild<ConfirmationSheet*>(QStringLiteral("deleteModelAlert"));
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(
            alert->title(),
            QStringLiteral("Delete %1 model?")
                .arg(QString::fromStdString(TranscriptionManager::modelDisplayName("openai_whisper-base"))));
        EXPECT_TRUE(alert->message().startsWith(QStringLiteral("This will free up ")));
        EXPECT_TRUE(alert->message().endsWith(
            QStringLiteral(". You can re-download the model later from the picker above.")));
        const QImage shown =
            close == Close::confirm ? h.screenshot(QStringLiteral("popup-settings-delete-model")) : h.grab();
        expectOpaqueCardOverDimmedPopup(h, *alert, before, shown);
        switch (close) {
            case Close::confirm:
                QTest::mouseClick(alert->confirmButton(), Qt::LeftButton);
                break;
            case Close::cancel:
                QTest::mouseClick(alert->cancelButton(), Qt::LeftButton);
                break;
            case Close::escape:
                QTest::keyClick(alert, Qt::Key_Escape);
                break;
        }
        h.settle();
        // However the alert closes, nothing is left pending; the list shrinks by one and the row
        // disappears only when the deletion is confirmed.
        EXPECT_FALSE(h.state.modelPendingDeletion().has_value());
        EXPECT_EQ(h.manager().downloadedModels().size(), close == Close::confirm ? listed - 1 : listed);
        EXPECT_EQ(h.find(QStringLiteral("modelRow:openai_whisper-base")) == nullptr, close == Close::confirm);
    }
}

// A failure of several lines keeps its red dot beside the first line.
TEST(SpeechModelSection, TheStatusDotSitsBesideTheFirstLine) {
    ViewHarness h;
    showSettings(h);
    // A message long enough that it must wrap onto several lines.
    h.manager().modelState.set(ModelState::failed(
        "The model files could not be read because the download stopped half way; try another model or "
        "download it again."));
    h.settle();
    auto* dot = h.find(QStringLiteral("modelStateDot"));
    auto* text = h.find<LineLimitedLabel>(QStringLiteral("modelStatusText"));
    const int lineHeight = QFontMetrics(text->font()).height();
    // A height above two lines, minus a 2-pixel tolerance, shows that the text really wrapped.
    ASSERT_GT(text->height(), 2 * lineHeight - 2) << "the message should take several lines";
    // Both centres are mapped into frame coordinates; the dot's centre must lie within one pixel
    // of the first line's middle, taken as contentsRect().top() plus half a line height.
    const int dotMiddle = dot->mapTo(h.frame.get(), dot->rect().center()).y();
    const int firstLineMiddle =
        text->mapTo(h.frame.get(), QPoint(0, text->contentsRect().top() + lineHeight / 2)).y();
    EXPECT_LE(std::abs(dotMiddle - firstLineMiddle), 1);
    h.screenshot(QStringLiteral("popup-settings-model-failed"));
}

// The card keeps its height from state to state, and its titles stay on one line.
TEST(SoftwareUpdateSection, TheCardKeepsItsHeightAndItsTitleOneLine) {
    ViewHarness h;
    showSettings(h);
    auto* title = h.find<LineLimitedLabel>(QStringLiteral("updateStatusTitle"));
    // The title's height at 10'000 pixels, wide enough that it cannot wrap, is the one-line height
    // that every state must keep.
    const int oneLine = title->heightForWidth(10'000);
    std::optional<int> height;
    // unknown comes first and last, so the return to the starting state is checked for height too.
    for (const UpdateStatus& status :
         {UpdateStatus::unknown(), UpdateStatus::checking(), UpdateStatus::upToDate(),
          UpdateStatus::checksOff(), UpdateStatus::unknown()}) {
        h.updates->status.set(status);
        h.settle();
        SCOPED_TRACE(labelText(h, "updateStatusTitle").toStdString());
        EXPECT_EQ(title->height(), oneLine) << "the title wraps";
        const int now = h.find(QStringLiteral("updateStatusRow"))->height();
        // The first state only records the row's height, and every later state must match it.
        if (height) {
            EXPECT_EQ(now, *height) << "the card changes height";
        }
        height = now;
        if (status.kind == UpdateStatus::Kind::checksOff)
            h.screenshot(QStringLiteral("popup-settings-update-checks-off"));
    }
}

TEST(SoftwareUpdateSection, StatusRowFollowsTheUpdateState) {
    const QString youAreOn =
        QStringLiteral("You're on %1.").arg(QString::fromStdString(normalizedVersion(currentAppVersion())));
    struct Case {
        UpdateStatus status;
        bool spinner;
        QColor dot;
        QString title;
        std::optional<QString> subtitle;
        bool download;
    };
    // An update given as "1.5" shows as "1.5.0", both in the title and on the download button;
    // failed shows its reason as the subtitle, and the other non-spinner states show the version
    // line.
    const Case cases[] = {
        {UpdateStatus::unknown(), false, palette::gray(), "Not checked yet", std::nullopt, false},
        {UpdateStatus::checking(), true, {}, "Checking for updates\u2026", std::nullopt, false},
        {UpdateStatus::upToDate(), false, palette::green(), "Plumo is up to date", youAreOn, false},
        {UpdateStatus::updateAvailable(
             {"1.5", QUrl("http://127.0.0.1/Plumo-1.5.0.tar.gz"), "Faster.\nSmaller."}),
         false, palette::blue(), "Update available: 1.5.0", youAreOn, true},
        {UpdateStatus::failed("The server could not be reached."), false, palette::orange(),
         "Update check failed", QStringLiteral("The server could not be reached."), false},
        {UpdateStatus::checksOff(), false, palette::gray(), "Update checks are off in this build.", youAreOn,
         false},
    };
    ViewHarness h;
    showSettings(h);
    auto* check = h.find<GlassButton>(QStringLiteral("checkNowButton"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        h.updates->status.set(c.status);
        h.settle();
        EXPECT_EQ(labelText(h, "updateStatusTitle"), c.title);
        auto* subtitle = h.find<QLabel>(QStringLiteral("updateStatusSubtitle"));
        EXPECT_EQ(subtitle->isVisible(), c.subtitle.has_value());
        if (c.subtitle) {
            EXPECT_EQ(subtitle->text(), *c.subtitle);
        }
        EXPECT_EQ(h.find(QStringLiteral("updateStatusSpinner"))->isVisible(), c.spinner);
        if (!c.spinner) {
            EXPECT_EQ(h.find<Dot>(QStringLiteral("updateStatusDot"))->colour(), c.dot);
        }
        const bool checksOff = c.status.kind == UpdateStatus::Kind::checksOff;
        // Where checks are off no check can ever run: no button that cannot help.
        EXPECT_EQ(check->isVisible(), !checksOff);
        EXPECT_EQ(check->isEnabled(), !c.spinner);
        EXPECT_EQ(check->isBusy(), c.spinner);
        EXPECT_EQ(check->title(), c.spinner ? QStringLiteral("Checking\u2026") : QStringLiteral("Check Now"));
        auto* download = h.find<GlassButton>(QStringLiteral("downloadButton"));
        EXPECT_EQ(download->isVisible(), c.download);
        if (c.download) {
            EXPECT_EQ(download->title(), QStringLiteral("Download Plumo 1.5.0"));
            EXPECT_EQ(labelText(h, "releaseNotes"), QStringLiteral("Faster.\nSmaller."));
        }
        // Release notes show only with an available update; the step below gives an update with
        // empty notes, which hides them while the download button stays.
        EXPECT_EQ(h.find(QStringLiteral("releaseNotes"))->isVisible(), c.download);
    }
    // Empty release notes: only the download button shows.
    h.updates->status.set(
        UpdateStatus::updateAvailable({"2", QUrl("http://127.0.0.1/x.tar.gz"), std::string()}));
    h.settle();
    EXPECT_FALSE(h.find(QStringLiteral("releaseNotes"))->isVisible());
    EXPECT_TRUE(h.find(QStringLiteral("downloadButton"))->isVisible());
}

TEST(SoftwareUpdateSection, CheckNowRunsOneCheckAndTheDownloadButtonOpensTheLink) {
    // A closed port on this machine: the check fails at once, without leaving it.
    qputenv("PLUMO_UPDATE_BASE_URL", "http://127.0.0.1:9");
    ViewHarness h;
    showSettings(h);
    auto* check = h.find<GlassButton>(QStringLiteral("checkNowButton"));
    QTest::mouseClick(check, Qt::LeftButton);
    // runUntilIdle runs the scheduled work but not Qt's network reply, so the status is still
    // checking and the button is still disabled.
    h.managers.scheduler.runUntilIdle();  // the render, but not yet the network's answer
    EXPECT_EQ(h.updates->status().kind, UpdateStatus::Kind::checking);
    EXPECT_FALSE(check->isEnabled());
    // The reply comes through Qt's event loop, the rest through the scheduler.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (h.updates->status().kind == UpdateStatus::Kind::checking &&
           std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        h.managers.scheduler.runUntilIdle();
    }
    h.settle();
    // Unset right after the wait so that later tests do not inherit the address.
    qunsetenv("PLUMO_UPDATE_BASE_URL");
    EXPECT_EQ(h.updates->status().kind, UpdateStatus::Kind::failed);
    EXPECT_TRUE(check->isEnabled()) << "a failed check can be retried";
    // A failed check still records its time, shown as "Last checked just now".
    EXPECT_EQ(labelText(h, "lastChecked"), QStringLiteral("Last checked just now"));

    const QUrl link(QStringLiteral("http://127.0.0.1/Plumo-1.5.0.tar.gz"));
    h.updates->status.set(UpdateStatus::updateAvailable({"1.5", link, std::nullopt}));
    h.settle();
    auto* download = h.find<GlassButton>(QStringLiteral("downloadButton"));
    // The whole width of the button takes the click, not only its label.
    QTest::mouseClick(download, Qt::LeftButton, {}, QPoint(4, download->height() / 2));
    ASSERT_FALSE(h.openedUrls.empty());
    EXPECT_EQ(h.openedUrls.back(), link);
    EXPECT_FALSE(h.find(QStringLiteral("downloadOpenFailed"))->isVisible());
}

TEST(SoftwareUpdateSection, ALinkThatDoesNotOpenSaysSoUntilItOpensOrAnotherUpdateComes) {
    ViewHarness h;
    showSettings(h);
    auto* failed = h.find<QLabel>(QStringLiteral("downloadOpenFailed"));
    const QUrl link(QStringLiteral("http://127.0.0.1/Plumo-1.5.0.tar.gz"));
    h.updates->status.set(UpdateStatus::updateAvailable({"1.5", link, std::nullopt}));
    h.settle();
    auto* download = h.find<GlassButton>(QStringLiteral("downloadButton"));
    // The height of the card holding the download button before any failure, used to show that the
    // failure line adds height.
    const int cardHeight = h.find(QStringLiteral("downloadButton"))->parentWidget()->height();

    // With urlsOpen false the harness reports that the link did not open, but the attempt is still
    // recorded in openedUrls.
    h.urlsOpen = false;  // no handler for the link on this desktop
    QTest::mouseClick(download, Qt::LeftButton);
    h.settle();
    ASSERT_EQ(h.openedUrls.size(), 1u);
    EXPECT_TRUE(failed->isVisible());
    EXPECT_EQ(failed->text(), QStringLiteral("Couldn't open the download page."));
    EXPECT_GT(download->parentWidget()->height(), cardHeight) << "the line takes its own room";
    h.screenshot(QStringLiteral("popup-settings-update-open-failed"));

    // The steps run in order on the same page, each followed by settle() and a check of the
    // failure line. It must survive an unrelated re-render, clear for a different update, return
    // for the same link that never opened, and clear once that link opens.
    struct Step {
        const char* what;
        std::function<void()> act;
        bool shown;
    };
    const Step steps[] = {
        {"a render for another reason keeps it",
         [&] { h.updates->lastCheckedAt.set(std::chrono::system_clock::now()); }, true},
        {"another update replaces it",
         [&] {
             h.updates->status.set(UpdateStatus::updateAvailable(
                 {"1.6", QUrl("http://127.0.0.1/Plumo-1.6.0.tar.gz"), std::nullopt}));
         },
         false},
        {"the first update again, still not opened",
         [&] {
             h.updates->status.set(UpdateStatus::updateAvailable({"1.5", link, std::nullopt}));
         },
         true},
        {"the link opens at last",
         [&] {
             h.urlsOpen = true;
             QTest::mouseClick(download, Qt::LeftButton);
         },
         false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        h.settle();
        EXPECT_EQ(failed->isVisible(), step.shown);
    }
}

TEST(SoftwareUpdateSection, LastCheckedLineSaysHowLongAgo) {
    const auto now = std::chrono::system_clock::now();
    // relativeTimeString(then, now): 30 seconds ago and 5 seconds in the future both read "just
    // now", 60 seconds reads "1 minute ago" and 2 hours reads "2 hours ago".
    EXPECT_EQ(relativeTimeString(now - 30s, now), "just now");
    EXPECT_EQ(relativeTimeString(now + 5s, now), "just now");
    EXPECT_EQ(relativeTimeString(now - 60s, now), "1 minute ago");
    EXPECT_EQ(relativeTimeString(now - 2h, now), "2 hours ago");

    ViewHarness h;
    showSettings(h);
    // With no check time the line is hidden; a check 2 hours and 5 seconds ago reads "2 hours
    // ago".
    EXPECT_FALSE(h.find(QStringLiteral("lastChecked"))->isVisible());
    h.updates->status.set(UpdateStatus::failed("offline"));
    h.updates->lastCheckedAt.set(std::chrono::system_clock::now() - 2h - 5s);
    h.settle();
    EXPECT_TRUE(h.find(QStringLiteral("lastChecked"))->isVisible());
    EXPECT_EQ(labelText(h, "lastChecked"), QStringLiteral("Last checked 2 hours ago"));
}

TEST(SettingsPage, WheelOverAClosedPickerChangesNothing) {
    // A wheel turn the pointer makes over a picker: the picker must leave it to the
    // page (Qt then hands it to the scroll view, which scrolls).
    struct Case {
        const char* tab;
        const char* picker;
    };
    // Three pickers on the settings page and the language picker on the transcribe tab.
    const Case cases[] = {{"settings", "hotkeySelector"},
                          {"settings", "modelPicker"},
                          {"settings", "microphoneSelector"},
                          {"transcribe", "languageSelector"}};
    for (const auto& c : cases) {
        // In Qt's angle delta units, -120 and 120 are one wheel notch down and one notch up.
        for (const int notch : {-120, 120}) {
            SCOPED_TRACE(std::string(c.picker) + (notch < 0 ? " down" : " up"));
            // Each run uses a MicrophoneFixture so the microphone picker has devices and a
            // selection, and the key, model and language are set so that every picker has a
            // current entry.
            MicrophoneFixture f;
            auto& h = f.h;
            h.manager().currentModelName.set("openai_whisper-base");
            h.settings().hotkeyModifier.set(HotkeyModifier::leftShift);
            h.settings().sourceLanguage.set("de-DE");
            if (std::string_view(c.tab) == "settings")
                showSettings(h);
            else
                h.show<TranscribeTab>();
            auto* picker = h.find<PopupSelector>(QString::fromLatin1(c.picker));
            ASSERT_NE(picker, nullptr);
            ASSERT_GE(picker->currentIndex(), 0);
            // A snapshot of everything a picker could change, compared again after the wheel
            // event.
            const int index = picker->currentIndex();
            const auto key = h.settings().hotkeyModifier();
            const auto model = h.manager().currentModelName();
            const auto device = h.settings().selectedInputDeviceUID();
            const auto language = h.settings().sourceLanguage();
            const auto modelState = h.manager().modelState();
            bool chosen = false;
            QObject::connect(picker, &PopupSelector::chosen, [&chosen] { chosen = true; });

            const QPointF at(picker->width() / 2.0, picker->height() / 2.0);
            // A wheel event at the picker's centre, with no buttons or modifiers, not inverted.
            QWheelEvent wheel(at, picker->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(picker, &wheel);
            h.settle();
            // The picker must leave the event unaccepted so that Qt passes it on to the scroll
            // area.
            EXPECT_FALSE(wheel.isAccepted()) << "the wheel goes on to the page";
            EXPECT_FALSE(chosen);
            EXPECT_EQ(picker->currentIndex(), index);
            EXPECT_EQ(h.settings().hotkeyModifier(), key);
            EXPECT_EQ(h.manager().currentModelName(), model);
            // ModelState is compared with ==, so a download or load that started would show up as
            // a different state.
            EXPECT_TRUE(h.manager().modelState() == modelState) << "no download or load started";
            EXPECT_EQ(h.settings().selectedInputDeviceUID(), device);
            EXPECT_EQ(h.settings().sourceLanguage(), language);
            EXPECT_FALSE(picker->hasFocus()) << "the wheel does not take the keyboard focus either";
        }
    }
    // The same turn over the page scrolls it.
    ViewHarness h;
    showSettings(h);
    auto* bar = pageScroll(h)->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    QWidget* viewport = pageScroll(h)->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    EXPECT_GT(bar->value(), 0);
}

TEST(SettingsPage, TheRealPageScrollsWithTheSlimScrollBarOfEveryList) {
    ViewHarness h;
    showSettings(h);
    QScrollArea* scroll = pageScroll(h);
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn) << "scroll indicators shown";
    auto* bar = scroll->verticalScrollBar();
    EXPECT_TRUE(bar->isVisible());
    // The bar must be at most 8 pixels wide with a non-empty style sheet, and that style sheet
    // must equal the history list's.
    EXPECT_LE(bar->width(), 8) << "not the stock scroll bar";
    const QString style = bar->styleSheet();
    EXPECT_FALSE(style.isEmpty());
    // The very same style as the history list's.
    h.manager().transcriptionHistory.set({historyEntry("one")});
    h.show<HistoryTab>();
    auto* historyBar = h.find<QScrollArea>(QStringLiteral("historyScroll"))->verticalScrollBar();
    EXPECT_EQ(historyBar->styleSheet(), style);
}

TEST(SettingsPage, KeyAndModelPickersShowEveryEntryWhole) {
    ViewHarness h;
    showSettings(h);
    for (const char* name : {"hotkeySelector", "modelPicker"}) {
        auto* picker = h.find<PopupSelector>(QString::fromLatin1(name));
        for (int i = 0; i < picker->count(); ++i) {
            // Entries with a null value are group titles and are skipped.
            if (picker->valueAt(i).isNull())
                continue;  // a group title, never shown as the choice
            SCOPED_TRACE(picker->itemText(i).toStdString());
            picker->setCurrentIndex(i);
            // For each real entry made current, the text area must be as wide as the entry's
            // advance width, the shown text must be the whole item text, and no tooltip may be
            // set.
            EXPECT_GE(picker->textWidth(), picker->fontMetrics().horizontalAdvance(picker->itemText(i)))
                << "the label is cut; picker " << picker->width() << " wide, hint "
                << picker->sizeHint().width();
            EXPECT_EQ(picker->displayedText(), picker->itemText(i));
            EXPECT_TRUE(picker->toolTip().isEmpty());
        }
    }
    // After cycling through every entry, the page must still fit inside its view.
    expectPageInsideItsView(h);
}

// The longest texts the page can be given, from the model hub, the disk, the
// sound server and the update server.
struct LongTexts {
    // A model failure well over 200 characters, with an unbroken run of 120 characters, to test
    // wrapping where there are no spaces.
    std::string failure = "Couldn't download config.json from the model hub: " + std::string(120, 'x') +
                          " the server answered 503 Service Unavailable after three attempts, and the "
                          "download was given up; check the network connection and choose the model "
                          "again to retry the download from the start.";
    // "openai_whisper-" followed by 105 characters, so the row's name has to be elided.
    std::string folder = "openai_whisper-" + std::string(105, 'q');
    std::string device = "Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo Microphone Input";
    std::string version = "12.345.6789-beta.2+build.20261214.1530.abcdef0123456789";
    std::string notes = "Faster transcription on long recordings. " + std::string(90, 'N') +
                        "\nFixes for USB microphones that report no sample rate.";

    // Publishes the failure, the model list and the update together and settles; each test adds
    // the long device name separately through addInputDevice.
    void apply(ViewHarness& h) const {
        h.manager().modelState.set(ModelState::failed(failure));
        h.manager().downloadedModels.set({Model{TranscriptionManager::shippedModelName, 75'400'000, true},
                                          Model{folder, 151'060'000, false}});
        h.updates->status.set(
            UpdateStatus::updateAvailable({version, QUrl("http://127.0.0.1/Plumo-1.5.0.tar.gz"), notes}));
        h.settle();
    }
};

TEST(SettingsPage, LongTextsWrapOrShortenAndNeverWidenThePage) {
    const LongTexts texts;
    MicrophoneFixture f;
    auto& h = f.h;
    h.managers.addInputDevice(3, "pci-analog", texts.device, false);
    h.settings().selectedInputDeviceUID.set("pci-analog");
    showSettings(h);
    {
        SCOPED_TRACE("short texts");
        // Checked both before and after the long texts, so a layout that breaks only with them is
        // caught.
        expectPageInsideItsView(h);
    }
    texts.apply(h);
    {
        SCOPED_TRACE("long texts");
        expectPageInsideItsView(h);
    }
    // Status texts wrap and keep every character.
    EXPECT_EQ(labelText(h, "modelStatusText").toStdString(), "Failed: " + texts.failure);
    EXPECT_GT(h.find(QStringLiteral("modelStatusText"))->height(),
              2 * h.find<QLabel>(QStringLiteral("modelStatusText"))->fontMetrics().height());
    EXPECT_EQ(labelText(h, "updateStatusTitle").toStdString(), "Update available: " + texts.version);
    EXPECT_EQ(labelText(h, "releaseNotes").toStdString(), texts.notes);
    // Names end in an ellipsis and show whole in a tooltip.
    auto* name = h.find(QStringLiteral("modelRow:") + QString::fromStdString(texts.folder))
                     ->findChild<ElidedLabel*>(QStringLiteral("modelName"));
    ASSERT_NE(name, nullptr);
    // Elided names end in U+2026 and carry the whole string as their tooltip; the microphone
    // selector does the same with the long device name.
    EXPECT_TRUE(name->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(name->toolTip().toStdString(), texts.folder);
    auto* microphone = f.selector();
    EXPECT_TRUE(microphone->displayedText().contains(QChar(0x2026)));
    EXPECT_EQ(microphone->toolTip().toStdString(), texts.device);
    // The buttons stay on screen, whole.
    for (const char* button : {"checkNowButton", "downloadButton"}) {
        auto* widget = h.find(QString::fromLatin1(button));
        // Buttons never shrink below their minimum size hint, and Check Now keeps its full size
        // hint.
        EXPECT_GE(widget->width(), widget->minimumSizeHint().width()) << button;
    }
    auto* check = h.find<GlassButton>(QStringLiteral("checkNowButton"));
    EXPECT_GE(check->width(), check->sizeHint().width()) << "\"Check Now\" is never shortened";

    // Deleting the model with the long name asks with its whole name, inside the popup.
    const QImage before = h.grab();
    QTest::mouseClick(h.find(QStringLiteral("modelRow:") + QString::fromStdString(texts.folder))
                          ->findChild<GlassButton*>(QStringLiteral("trashButton")),
                      Qt::LeftButton);
    h.settle();
    auto* alert = h.frame->findChild<ConfirmationSheet*>(QStringLiteral("deleteModelAlert"));
    ASSERT_NE(alert, nullptr);
    // The alert's title holds the whole folder name, not the elided one, and the alert is checked
    // as an opaque card over the dimmed popup.
    EXPECT_EQ(alert->title().toStdString(), "Delete " + texts.folder + " model?");
    expectOpaqueCardOverDimmedPopup(h, *alert, before,
                                    h.screenshot(QStringLiteral("popup-settings-delete-long-name")));
    QTest::keyClick(alert, Qt::Key_Escape);
    h.settle();
    EXPECT_FALSE(h.state.modelPendingDeletion().has_value());
}

TEST(SettingsPage, ScreenshotsOfTheRealPage) {
    ViewHarness h;
    // A realistic page: a shipped and a store model, two devices, an update with notes checked 2
    // hours ago, and a ready model.
    h.managers.makeShippedModel(75'400'000);
    h.managers.makeStoreModel("openai_whisper-base", 151'060'000);
    h.managers.addInputDevice(1, "builtin-mic", "Built-in Microphone", true);
    h.managers.addInputDevice(2, "usb-mic", "USB Microphone", false);
    h.settings().selectedInputDeviceUID.set("builtin-mic");
    showSettings(h);
    h.updates->status.set(UpdateStatus::updateAvailable(
        {"1.5", QUrl("http://127.0.0.1/Plumo-1.5.0.tar.gz"),
         "Faster transcription on long recordings.\nFixes for USB microphones."}));
    h.updates->lastCheckedAt.set(std::chrono::system_clock::now() - 2h);
    h.manager().modelState.set(ModelState::ready());
    h.settle();

    // Screen by screen down the page, in the popup; the last screen shows the page's end.
    auto shootPages = [&h](const QString& prefix) {
        auto* scroll = pageScroll(h);
        auto* bar = scroll->verticalScrollBar();
        int pages = 0;
        // Each step moves by the viewport's height minus 40 pixels, so consecutive shots overlap
        // by 40 pixels; the value is clamped to the maximum, and the loop ends once the bar
        // reaches it, so the last shot shows the page's end.
        for (int value = 0;; value += scroll->viewport()->height() - 40) {
            bar->setValue(std::min(value, bar->maximum()));
            // Shots are numbered from 0 after the prefix, and the count returned must be at least
            // 3.
            h.screenshot(QStringLiteral("%1-%2").arg(prefix).arg(pages++));
            expectPageInsideItsView(h);
            if (bar->value() >= bar->maximum())
                break;
        }
        // The scroll is reset to the top so the next series also starts from the top.
        bar->setValue(0);
        return pages;
    };
    EXPECT_GE(shootPages(QStringLiteral("popup-settings")), 3) << "a long page that scrolls";
    auto* acknowledgements = h.find(QStringLiteral("section:Acknowledgements"));
    EXPECT_TRUE(acknowledgements->isVisible());

    // Checking plus loading must show the loading note, and failed states for both follow.
    h.updates->status.set(UpdateStatus::checking());
    h.manager().modelState.set(ModelState::loading());
    h.settle();
    EXPECT_TRUE(h.find(QStringLiteral("loadingNote"))->isVisible());
    h.screenshot(QStringLiteral("popup-settings-checking-loading"));
    h.updates->status.set(UpdateStatus::failed("The update server could not be reached."));
    h.manager().modelState.set(ModelState::failed("The model files are incomplete."));
    h.settle();
    EXPECT_EQ(labelText(h, "modelStatusText"), QStringLiteral("Failed: The model files are incomplete."));
    h.screenshot(QStringLiteral("popup-settings-failed"));

    // The long device is added, selected and relisted before the long texts are applied, then the
    // page is shot again.
    const LongTexts texts;
    h.managers.addInputDevice(3, "pci-analog", texts.device, false);
    h.settings().selectedInputDeviceUID.set("pci-analog");
    h.manager().refreshInputDevices();
    texts.apply(h);
    EXPECT_GE(shootPages(QStringLiteral("popup-settings-long-texts")), 3);
}

}  // namespace
}  // namespace plumo::test
