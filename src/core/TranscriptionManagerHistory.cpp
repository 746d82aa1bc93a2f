/*
 * Defines the history hooks with empty bodies, so adding, saving and loading history have no
 * effect.
 */
#include "core/TranscriptionManager.h"

namespace plumo {

void TranscriptionManager::addToHistory(const std::string&, const std::string&) {}
void TranscriptionManager::saveHistory() {}
void TranscriptionManager::loadHistory() {}

}  // namespace plumo
