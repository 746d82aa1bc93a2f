#include "ManagerHarness.h"

#include "core/PushToTalk.h"

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

// What the key and the button did, one letter each: D key down, U key up, C the held
// key became part of a shortcut, K another key chosen, B the record button.
void play(PushToTalk& key, TranscriptionManager& manager, std::string_view events) {
    for (char event : events) {
        switch (event) {
            case 'D':
                key.keyDown();
                break;
            case 'U':
                key.keyUp();
                break;
            case 'C':
                key.keyChord();
                break;
            case 'K':
                key.keyChanged();
                break;
            case 'B':
                manager.isRecording() ? manager.stopRecording() : manager.startRecording();
                break;
            default:
                FAIL() << "no event " << event;
        }
    }
}

TEST(PushToTalk, WhichPressStartedARecordingAndWhatEndsIt) {
    using Strings = std::vector<std::string>;
    struct Case {
        const char* events;
        bool recording;   // at the end
        Strings overlay;  // "transcribing": handed over; "hide" at once: thrown away
    };
    const Case cases[] = {
        {"DU", false, {"recording", "transcribing"}},
        // A shortcut typed with the key: the recording is thrown away, and the
        // release that follows it stops nothing.
        {"DCU", false, {"recording", "hide"}},
        {"DUC", false, {"recording", "transcribing"}},
        // The button's recording is the user's: the key only stops it, a shortcut leaves it.
        {"BDU", false, {"recording", "transcribing"}},
        {"BDC", true, {"recording"}},
        {"DCBC", true, {"recording", "hide", "recording"}},
        {"DCDU", false, {"recording", "hide", "recording", "transcribing"}},
        // Choosing another key ends the recording as a release would, and forgets the press.
        {"DK", false, {"recording", "transcribing"}},
        {"DKBC", true, {"recording", "transcribing", "recording"}},
        {"BK", false, {"recording", "transcribing"}},
        {"K", false, {}},
        {"U", false, {}},
        {"C", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        ManagerHarness h;
        h.startReady();
        PushToTalk key(*h.manager);

        play(key, *h.manager, c.events);

        EXPECT_EQ(h.manager->isRecording(), c.recording);
        EXPECT_EQ(h.overlay.calls, c.overlay);
        if (h.manager->isRecording())
            h.manager->stopRecording();
        h.drain();
    }
}

// A press the manager refuses (the model still loading) started nothing, so a
// shortcut with it throws nothing away.
TEST(PushToTalk, ARefusedPressStartedNothing) {
    ManagerHarness h;
    h.startReady();
    PushToTalk key(*h.manager);
    h.manager->modelState.set(TranscriptionManager::ModelState::loading());
    key.keyDown();
    h.manager->modelState.set(TranscriptionManager::ModelState::ready());
    h.manager->startRecording();  // the button, once the model is ready
    key.keyChord();
    EXPECT_TRUE(h.manager->isRecording());
    h.manager->stopRecording();
    h.drain();
}

}  // namespace
}  // namespace plumo::test
