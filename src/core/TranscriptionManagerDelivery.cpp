#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "platform/Clipboard.h"
#include "platform/PasteKeystroke.h"
#include "platform/Scheduler.h"

namespace plumo {
namespace {

// From writing the clipboard to typing the paste shortcut.
constexpr Milliseconds pasteDelay{50};

}  // namespace

void TranscriptionManager::copyToClipboardAndPaste(const std::string& text) {
    if (!settings_.autoCopyToClipboard())
        return;
    // The previous clipboard contents are replaced, not saved.
    deps_.clipboard.clearContents();
    deps_.clipboard.setString(text);
    schedulePaste();
}

void TranscriptionManager::schedulePaste() {
    // The block holds only the keystroke service, which outlives the manager, so
    // the paste still happens if the manager is gone by then.
    deps_.scheduler.postAfter(pasteDelay,
                              [&keystroke = deps_.pasteKeystroke] { keystroke.postPasteKeystrokes(); });
}

}  // namespace plumo
