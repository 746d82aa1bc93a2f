#include "core/TranscriptionManager.h"

namespace plumo {

void TranscriptionManager::copyToClipboardAndPaste(const std::string&) {}
void TranscriptionManager::schedulePaste() {}

}  // namespace plumo
