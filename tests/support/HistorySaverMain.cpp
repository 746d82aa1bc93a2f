// The process that SettingsFileFaults.NoSavedEntryIsLostAndNothingIsLeftBehind
// starts and kills: `plumo_history_saver <folder> <first number>` adds the entries
// "entry <n>", n = first, first + 1, ..., to the history in <folder>/defaults.json
// for ever, through the real settings file as Plumo writes it (on the file's own
// queue), and prints "saved <n>" once each entry is in the file.

#include "core/ManagerHarness.h"

#include "platform/files/JsonFileDefaults.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    using namespace plumo;
    using namespace plumo::test;
    if (argc != 3) {
        std::fprintf(stderr, "usage: plumo_history_saver <folder> <first number>\n");
        return 2;
    }
    ManagerHarness fakes;
    JsonFileDefaults defaults(std::filesystem::path(argv[1]) / "defaults.json", fakes.scheduler);
    SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
    auto manager = TranscriptionManager::create(
        settings, TranscriptionManager::Dependencies{
                      fakes.scheduler, defaults, fakes.audioHardware, fakes.microphone, fakes.audioEngines,
                      fakes.audioConverters, fakes.speechEngines, fakes.clipboard, fakes.pasteKeystroke,
                      fakes.overlay, fakes.documentsLookup(), fakes.resourceLookup()});
    for (long next = std::strtol(argv[2], nullptr, 10);; ++next) {
        manager->addToHistory("entry " + std::to_string(next), "en");
        if (!defaults.flush(std::chrono::seconds(20)))
            return 1;
        const std::string line = "saved " + std::to_string(next) + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0)
            return 1;
    }
}
