// Dictation into terminals with the real program: the terminal's program reads raw
// bytes (the tty in raw mode), so a stray control character shows, and the phrase
// must arrive whole. The same dictation into ordinary text fields (Qt and GTK) still
// arrives exactly once. Under Xvfb (XTest, the focused window's WM_CLASS choosing
// the keystroke) with xterm and Konsole; under Sway (the virtual keyboard, the
// active toplevel's app id through the foreign-toplevel protocol) with foot.

#include "core/TranscriptionManager.h"
#include "platform/ModelStore.h"
#include "support/ModelWriter.h"
#include "support/TempDir.h"
#include "support/compositors/SwayServer.h"
#include "support/compositors/WaylandTextField.h"
#include "support/process/PlumoProgram.h"
#include "support/process/Process.h"
#include "support/sound/PulseServer.h"
#include "support/x11/XvfbServer.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

namespace fs = std::filesystem;

constexpr int kTimeoutMs = 30000;
constexpr int kLoadTimeoutMs = 90000;
constexpr const char* kDictated = "Hello from the quiet check.";

// Puts its terminal in raw mode and appends every byte it reads to the file named
// by its argument; makes "<file>.ready" once raw.
constexpr const char* kRawReader = R"(import os, sys, tty
fd = sys.stdin.fileno()
tty.setraw(fd)
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
os.close(os.open(sys.argv[1] + ".ready", os.O_WRONLY | os.O_CREAT, 0o600))
while True:
    data = os.read(fd, 4096)
    if not data:
        break
    os.write(out, data)
)";

// The control characters in `bytes`, written out, for a failure message.
std::string controlCharacters(const std::string& bytes) {
    std::string found;
    for (unsigned char c : bytes) {
        if (c < 0x20 || c == 0x7f)
            found += "0x" + std::to_string(c) + " ";
    }
    return found;
}

// One dictation through the record button, pressed over the accessibility bus,
// which moves no keyboard focus.
void dictate(PlumoProgram& plumo, PulseServer& pulse) {
    std::string tab;
    const auto recording = [&] {
        tab = windowTexts(plumo.texts(), "window:Plumo|filler");
        return tab.find("push button:Stop Recording") != std::string::npos;
    };
    ASSERT_TRUE(processEventsUntil(
        [&] {
            if (tab.find("push button:Start Recording") != std::string::npos)
                plumo.press("Start Recording");
            else
                tab = windowTexts(plumo.texts(), "window:Plumo|filler");
            return processEventsUntil(recording, 2000);
        },
        kLoadTimeoutMs))
        << tab << plumo.log();
    ASSERT_TRUE(pulse.feed("microphone", spokenPhraseOrTone()));
    processEventsUntil([] { return false; }, 1500);
    ASSERT_TRUE(plumo.press("Stop Recording"));
}

struct Target {
    std::string name;
    // Starts the terminal (running `reader` on `out`) or the field; ready when `ready` holds.
    std::function<Process(const fs::path& reader, const fs::path& out)> start;
    // The log line of its paste.
    std::string pasteLine;
};

// A terminal whose program reads raw bytes: the phrase arrives whole, no control
// character with it, and the log names the road and the keystroke once.
void dictateIntoTerminal(PlumoProgram& plumo, PulseServer& pulse, const Target& terminal,
                         const std::function<bool()>& focus) {
    SCOPED_TRACE(terminal.name);
    TempDir folder;
    const fs::path reader = folder / "reader.py";
    std::ofstream(reader) << kRawReader;
    const fs::path out = folder / "bytes";
    Process process = terminal.start(reader, out);
    ASSERT_TRUE(processEventsUntil([&] { return fs::exists(out.string() + ".ready"); }, kTimeoutMs))
        << terminal.name << " did not start its program";
    ASSERT_TRUE(focus()) << "the terminal did not get the keyboard focus";
    const int before = plumo.logged(terminal.pasteLine);

    ASSERT_NO_FATAL_FAILURE(dictate(plumo, pulse));
    EXPECT_TRUE(
        processEventsUntil([&] { return readFile(out).size() >= std::string(kDictated).size(); }, kTimeoutMs))
        << "bytes: " << readFile(out) << "\n"
        << plumo.log();
    processEventsUntil([] { return false; }, 300);  // a stray byte after it would show
    const std::string bytes = readFile(out);
    EXPECT_EQ(bytes, kDictated) << "control characters: " << controlCharacters(bytes);
    EXPECT_EQ(controlCharacters(bytes), "");
    EXPECT_EQ(plumo.logged(terminal.pasteLine), before + 1) << plumo.log();
}

// Gives the keyboard focus to the window of that class ("--class") or title
// ("--name"), as a window manager would on a click; there is none on this display.
bool focusX11Window(const std::string& windowClass, const std::string& by = "--class") {
    std::string ids;
    for (int attempt = 0; attempt < 50 && ids.empty(); ++attempt) {
        runCommand({"xdotool", "search", "--onlyvisible", by, windowClass}, &ids);
        if (ids.empty())
            processEventsUntil([] { return false; }, 100);
    }
    if (ids.empty())
        return false;
    const std::string id = ids.substr(0, ids.find('\n'));
    return runCommand({"xdotool", "windowfocus", "--sync", id}) == 0;
}

std::string xdgRuntime(const TempDir& folder) {
    const fs::path runtime = folder / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    return runtime.string();
}

TEST(TerminalPasteEndToEnd, XtermKonsoleAndOrdinaryFieldsUnderX11) {
    application();
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    ASSERT_TRUE(pulse.addSpeakersAndMicrophone(48000));
    XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    TempDir folder;
    const std::string runtime = xdgRuntime(folder);

    PlumoProgram plumo;
    ASSERT_TRUE(writeFixedTextModel(model_store::modelFolder(model_store::root(plumo.home() / "Documents"),
                                                             TranscriptionManager::shippedModelName),
                                    std::string(" ") + kDictated));
    ASSERT_TRUE(plumo.start({"DISPLAY=" + xvfb.display(), "QT_QPA_PLATFORM=xcb", "XDG_SESSION_TYPE=x11",
                             "-WAYLAND_DISPLAY", "PULSE_SERVER=" + pulse.serverAddress()}));
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return plumo.logged("[Plumo] Text delivery: X11 CLIPBOARD through Qt, paste through XTest.") == 1;
        },
        kTimeoutMs))
        << plumo.log();
    ASSERT_TRUE(processEventsUntil([&] { return !windowTexts(plumo.texts(), "window:Plumo|filler").empty(); },
                                   kLoadTimeoutMs))
        << plumo.texts() << plumo.log();

    const Target xterm{"xterm",
                       [&](const fs::path& reader, const fs::path& out) {
                           return Process({"xterm", "-e", "/usr/bin/python3", reader.string(), out.string()},
                                          (folder / "xterm.log").string());
                       },
                       "[Paste] Typed Shift+Insert through XTest into the focused terminal (XTerm)."};
    ASSERT_NO_FATAL_FAILURE(dictateIntoTerminal(plumo, pulse, xterm, [] { return focusX11Window("XTerm"); }));

    const Target konsole{"konsole",
                         [&](const fs::path& reader, const fs::path& out) {
                             return Process({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM=xcb",
                                             "XDG_RUNTIME_DIR=" + runtime, "konsole", "--nofork", "-e",
                                             "/usr/bin/python3", reader.string(), out.string()},
                                            (folder / "konsole.log").string());
                         },
                         "[Paste] Typed Ctrl+Shift+V through XTest into the focused terminal (konsole)."};
    ASSERT_NO_FATAL_FAILURE(
        dictateIntoTerminal(plumo, pulse, konsole, [] { return focusX11Window("konsole"); }));

    // An ordinary Qt field: Ctrl+V, the text once.
    {
        WaylandTextField field(runtime, "xcb");
        ASSERT_TRUE(processEventsUntil([&] { return field.reported("shown"); }, kTimeoutMs))
            << field.output();
        ASSERT_TRUE(focusX11Window("plumo-test-field", "--name"));
        ASSERT_TRUE(processEventsUntil([&] { return field.reported("focus"); }, kTimeoutMs))
            << field.output();
        ASSERT_NO_FATAL_FAILURE(dictate(plumo, pulse));
        EXPECT_TRUE(processEventsUntil([&] { return field.text() == kDictated; }, kTimeoutMs))
            << field.output() << plumo.log();
        processEventsUntil([] { return false; }, 300);
        EXPECT_EQ(field.text(), kDictated) << field.output();
    }
    // An ordinary GTK field (zenity's entry prints its text when Return is pressed).
    {
        Process zenity({"env", "NO_AT_BRIDGE=1", "zenity", "--entry", "--text=Note"},
                       (folder / "zenity.log").string());
        ASSERT_TRUE(focusX11Window("Zenity"));
        ASSERT_NO_FATAL_FAILURE(dictate(plumo, pulse));
        processEventsUntil([&] { return count(plumo.log(), "[Paste] Typed") == 4; }, kTimeoutMs);
        processEventsUntil([] { return false; }, 500);
        runCommand({"xdotool", "key", "--clearmodifiers", "Return"});
        EXPECT_TRUE(processEventsUntil([&] { return !zenity.running(); }, kTimeoutMs));
        EXPECT_EQ(readFile(folder / "zenity.log").substr(0, std::string(kDictated).size() + 1),
                  std::string(kDictated) + "\n")
            << readFile(folder / "zenity.log");
    }
    // One line per dictation, each naming the road and the keystroke.
    EXPECT_EQ(count(plumo.log(), "[Paste] "), 4) << plumo.log();
    EXPECT_EQ(count(plumo.log(), "[Paste] Typed Ctrl+V through XTest into the focused window ("), 2)
        << plumo.log();
    EXPECT_TRUE(plumo.running()) << plumo.log();
}

TEST(TerminalPasteEndToEnd, FootUnderSway) {
    application();
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    ASSERT_TRUE(pulse.addSpeakersAndMicrophone(48000));
    SwayServer sway;
    ASSERT_TRUE(sway.ok()) << sway.log();

    PlumoProgram plumo;
    ASSERT_TRUE(writeFixedTextModel(model_store::modelFolder(model_store::root(plumo.home() / "Documents"),
                                                             TranscriptionManager::shippedModelName),
                                    std::string(" ") + kDictated));
    ASSERT_TRUE(plumo.start({"-DISPLAY", "-QT_QPA_PLATFORM", "XDG_SESSION_TYPE=wayland",
                             "WAYLAND_DISPLAY=" + sway.socket(), "PULSE_SERVER=" + pulse.serverAddress()}));
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return plumo.logged(
                       "[Plumo] Text delivery on Wayland: clipboard through wlr-data-control-unstable-v1, "
                       "paste through the virtual-keyboard protocol.") == 1;
        },
        kTimeoutMs))
        << plumo.log();
    ASSERT_TRUE(processEventsUntil([&] { return !windowTexts(plumo.texts(), "window:Plumo|filler").empty(); },
                                   kLoadTimeoutMs))
        << plumo.texts() << plumo.log();

    // The newest window has Sway's keyboard focus.
    const Target foot{"foot",
                      [&](const fs::path& reader, const fs::path& out) {
                          return Process({"env", "XDG_RUNTIME_DIR=" + sway.clientRuntimeDir(), "foot",
                                          "/usr/bin/python3", reader.string(), out.string()},
                                         (fs::path(sway.clientRuntimeDir()) / "foot.log").string());
                      },
                      "[Paste] Typed Ctrl+Shift+V through the virtual-keyboard protocol into the focused "
                      "terminal (foot)."};
    ASSERT_NO_FATAL_FAILURE(dictateIntoTerminal(plumo, pulse, foot, [] { return true; }));

    // An ordinary Wayland-native field: Ctrl+V, the text once.
    WaylandTextField field(sway.clientRuntimeDir());
    ASSERT_TRUE(processEventsUntil([&] { return field.reported("focus"); }, kTimeoutMs)) << field.output();
    ASSERT_NO_FATAL_FAILURE(dictate(plumo, pulse));
    EXPECT_TRUE(processEventsUntil([&] { return field.text() == kDictated; }, kTimeoutMs))
        << field.output() << plumo.log();
    processEventsUntil([] { return false; }, 300);
    EXPECT_EQ(field.text(), kDictated) << field.output();
    EXPECT_EQ(count(plumo.log(), "[Paste] "), 2) << plumo.log();
    EXPECT_EQ(count(plumo.log(),
                    "[Paste] Typed Ctrl+V through the virtual-keyboard protocol into the focused window ("),
              1)
        << plumo.log();
    EXPECT_TRUE(plumo.running()) << plumo.log();
}

}  // namespace
}  // namespace plumo::test
