// Many dictations on one process, as a long day of use gives them: how many ended
// without text (the target is none), and why, from the log lines Plumo writes for
// each such end. The speech engine, converter, clipboard, overlay, settings file and
// scheduler are the real ones; the model is a small generated one that answers a
// fixed text; only the microphone is a stand-in whose tap the benchmark feeds.
// Recordings last 0.5 to 3 s, and the next key press comes 0 to 60 ms after the
// text arrived, while the paste and the overlay's fade are still due.
//
//   build/bench/dictation_soak_bench [dictations]   (500 when not given)

#include "BenchInputs.h"

#include "core/OverlayWindow.h"
#include "core/SettingsManager.h"
#include "core/TranscriptionManager.h"
#include "fakes/FakeAudioEngine.h"
#include "fakes/FakeAudioHardware.h"
#include "fakes/FakeServices.h"
#include "platform/files/JsonFileDefaults.h"
#include "platform/pulse/SoxrConverter.h"
#include "platform/qt/QtClipboard.h"
#include "platform/qt/QtScheduler.h"
#include "speech/WhisperEngine.h"
#include "support/ModelWriter.h"

#include <QApplication>
#include <QEventLoop>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace plumo;
using Clock = std::chrono::steady_clock;

// The rate of the fake engine and of every buffer fed to the tap.
constexpr std::uint32_t kMicrophoneRate = 48000;
// Every recording is a whole number of tenths, each 4800 frames, so all buffers are full.
constexpr std::uint32_t kTapFrames = 4800;  // 100 ms

// The real clipboard, counting the texts that arrive.
class CountingClipboard final : public Clipboard {
  public:
    // Counts only non-empty texts, so clearing or empty strings do not count as a delivered
    // dictation.
    int texts = 0;
    void clearContents() override { clipboard_.clearContents(); }
    bool setString(const std::string& text) override {
        if (!text.empty())
            ++texts;
        return clipboard_.setString(text);
    }

  private:
    QtClipboard clipboard_;
};

// Same helper as in the latency benchmark: turns the event loop until done holds or the timeout
// passes, returning done().
bool runUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + timeout;
    while (!done() && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return done();
}

void runFor(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    runUntil([&] { return Clock::now() >= end; });
}

// A figure of /proc/self/status ("Threads", "VmRSS"), as its number.
long statusFigure(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":"))
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

// The directory iterator's own open descriptor is in the listing, the same in the before and after
// counts.
long openDescriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-number gives 0, which max raises to one dictation.
    const int dictations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const auto root =
        std::filesystem::temp_directory_path() / ("plumo-dictation-soak-" + std::to_string(getpid()));
    const auto shipped = root / "Models.bundle" / TranscriptionManager::shippedModelName;
    if (auto written = writeFixedTextModel(shipped, bench::madeUpWords(8)); !written) {
        std::printf("could not write the model: %s\n", written.error().description.c_str());
        return 1;
    }
    // Plumo's log lines go to a file, where the reasons are counted.
    const auto logFile = root / "log.txt";
    // Flushing first sends anything buffered to the terminal, not the log.
    std::fflush(stderr);
    // A duplicate of the terminal's stderr, kept to restore it later.
    const int savedStderr = ::dup(STDERR_FILENO);
    // O_CLOEXEC keeps the log descriptor out of any child process; 0600 leaves the file readable
    // by the owner only.
    const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(logFd, STDERR_FILENO);

    int status = 0;
    // timedOut counts a dictation that never finished; it also ends the loop.
    int withText = 0, withoutText = 0, timedOut = 0;
    long threadsBefore = 0, threadsAfter = 0, descriptorsBefore = 0, descriptorsAfter = 0;
    long rssBefore = 0, rssAfter = 0;
    double seconds = 0;
    // Read before the manager is destroyed, as the history goes with it.
    std::size_t historyAtEnd = 0;
    {
        QtScheduler scheduler;
        JsonFileDefaults defaults(root / "defaults.json", scheduler);
        FakeAudioHardware audioHardware;
        FakeLoginItem loginItem;
        FakeMicrophoneAuthorization microphone;
        FakeAudioEngineFactory audioEngines;
        audioEngines.shared->format = {kMicrophoneRate, 1};
        SoxrConverterFactory audioConverters;
        // The real factory, without the timing wrapper of the latency benchmark.
        WhisperSpeechEngineFactory speechEngines(scheduler);
        CountingClipboard clipboard;
        FakePasteKeystroke pasteKeystroke;
        OverlayManager overlay(scheduler);

        SettingsManager settings(defaults, audioHardware, loginItem);
        // The stand-in hardware has no output to mute; its failure lines would fill the output.
        settings.muteSystemAudioWhileRecording.set(false);
        auto manager = TranscriptionManager::create(
            settings, TranscriptionManager::Dependencies{
                          scheduler, defaults, audioHardware, microphone, audioEngines, audioConverters,
                          speechEngines, clipboard, pasteKeystroke, overlay,
                          [&]() -> std::optional<std::filesystem::path> { return root / "Documents"; },
                          [&](std::string_view name,
                              std::string_view extension) -> std::optional<std::filesystem::path> {
                              auto path = root / (std::string(name) + "." + std::string(extension));
                              if (!std::filesystem::exists(path))
                                  return std::nullopt;
                              return path;
                          }});
        // On failure stderr is put back to the terminal before the return, so any later output is
        // not lost in the log.
        if (!runUntil([&] {
                return manager->modelState() == TranscriptionManager::ModelState::ready() &&
                       !audioEngines.engines.empty() && audioEngines.current().tap;
            })) {
            ::dup2(savedStderr, STDERR_FILENO);
            std::printf("the model did not load: %s\n", manager->modelState().message.c_str());
            return 1;
        }

        // A fixed seed gives the same durations and gaps on every run of the benchmark.
        std::mt19937 random(20261215);
        // Tenths of a second: 5 to 30 is 0.5 to 3 s.
        std::uniform_int_distribution<int> tenthsOfSeconds(5, 30);
        std::uniform_int_distribution<int> gapMs(0, 60);
        // Three seconds is the longest recording; each dictation feeds a prefix of it.
        const std::vector<float> recording = bench::speechLikeNoise(std::size_t{3} * kMicrophoneRate);

        // Baselines are taken after the model has loaded, so only the dictations' own growth
        // shows.
        threadsBefore = statusFigure("Threads");
        descriptorsBefore = openDescriptors();
        rssBefore = statusFigure("VmRSS");
        const auto started = Clock::now();
        for (int i = 0; i < dictations; ++i) {
            const int textsBefore = clipboard.texts;
            manager->startRecording();
            // For 17 tenths: 17 × 48000 / 10 = 81600 frames, 17 tap buffers.
            const std::size_t frames = std::size_t(tenthsOfSeconds(random)) * kMicrophoneRate / 10;
            for (std::size_t at = 0; at < frames; at += kTapFrames) {
                const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(kTapFrames, frames - at));
                AudioPCMBuffer buffer{
                    {kMicrophoneRate, 1},
                    count,
                    {std::vector<float>(recording.begin() + static_cast<std::ptrdiff_t>(at),
                                        recording.begin() + static_cast<std::ptrdiff_t>(at + count))}};
                // Skips feeding when the current engine has no tap, so a start that did not
                // install one cannot crash the loop.
                if (audioEngines.current().tap)
                    audioEngines.current().tap(buffer);
            }
            // Waits for the audio queue's appends, so the whole recording is in before the key
            // release.
            manager->audioCapture().queue().sync([](const SerialQueue::Context&) {});
            manager->stopRecording();
            // Both must be false; a dictation still going after 60 s is counted and ends the soak.
            if (!runUntil([&] { return !manager->isTranscribing() && !manager->isRecording(); })) {
                ++timedOut;
                break;
            }
            // The outcome's own work (history, clipboard) is done in the turn that ends the transcription.
            QCoreApplication::processEvents();
            if (clipboard.texts > textsBefore)
                ++withText;
            else
                ++withoutText;
            // 0 to 60 ms before the next key press, while the paste and fade may still be pending.
            runFor(std::chrono::milliseconds(gapMs(random)));
        }
        // The wall time covers only the dictations, not the settling below.
        seconds = std::chrono::duration<double>(Clock::now() - started).count();
        // Lets the last paste and fade finish before threads, descriptors and memory are read.
        runFor(std::chrono::milliseconds(500));  // the last paste and fade
        threadsAfter = statusFigure("Threads");
        descriptorsAfter = openDescriptors();
        rssAfter = statusFigure("VmRSS");
        historyAtEnd = manager->transcriptionHistory().size();
        // Destroying the manager and turning the loop for 50 ms ends its work before the remaining
        // objects go.
        manager.reset();
        runFor(std::chrono::milliseconds(50));
    }
    // Flushing before restoring stderr puts every log line in the file before it is read.
    std::fflush(stderr);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(logFd);

    // Why the dictations without text ended so, from the log.
    std::map<std::string, int> reasons;
    std::ifstream log(logFile);
    const std::string mark = "A dictation ended without text: ";
    for (std::string line; std::getline(log, line);) {
        // Lines without the mark are ignored.
        if (auto at = line.find(mark); at != std::string::npos)
            ++reasons[line.substr(at + mark.size())];
    }
    // The number of logged endings, compared in the report with the count of dictations without
    // text.
    int logged = 0;
    for (const auto& [reason, count] : reasons) logged += count;

    std::printf("Soak of %d dictations (0.5-3 s each) on one process, a generated model answering 8 words\n",
                dictations);
    std::printf("%s\n", bench::machineDescription().c_str());
    std::printf("| figure | value | target |\n|---|---|---|\n");
    std::printf("| dictations with text on the clipboard | %d | %d |\n", withText, dictations);
    // Dictations that timed out count as ending without text.
    std::printf("| dictations that ended without text | %d | 0 |\n", withoutText + timedOut);
    std::printf("| of them with a log line saying why | %d | all |\n", logged);
    std::printf("| dictations that did not end within 60 s | %d | 0 |\n", timedOut);
    std::printf("| history entries at the end | %zu | 50 |\n", historyAtEnd);
    std::printf("| wall time | %.0f s | |\n", seconds);
    std::printf("| threads, before / after | %ld / %ld | equal |\n", threadsBefore, threadsAfter);
    std::printf("| open descriptors, before / after | %ld / %ld | equal |\n", descriptorsBefore,
                descriptorsAfter);
    std::printf("| resident memory, before / after | %ld / %ld kB | |\n", rssBefore, rssAfter);
    for (const auto& [reason, count] : reasons)
        std::printf("ended without text, %d times: %s\n", count, reason.c_str());
    // Any dictation without text fails the benchmark.
    if (withoutText + timedOut > 0)
        status = 1;

    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove_all(root, ec);
    return status;
}
