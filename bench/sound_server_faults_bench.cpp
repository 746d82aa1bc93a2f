// A repeatable run of the sound server's faults against a private PulseAudio
// daemon: restarts (SIGKILL, a new daemon on the same socket) that number the
// microphone anew, alternately while idle and in the middle of a recording, and
// stalls (SIGSTOP). After each one it dictates until a dictation succeeds and
// reports how long that took, the longest call the main thread made, and which
// source every recording came from (never an output's monitor). Then stalls
// while the key is held, released during the stall: whether the speakers got the
// user's state back once the server answered, and after the next dictation.
//
//   sound_server_faults_bench [restarts=20] [stalls=5] [release-stalls=10]
//
// The dictation core is the real one with the real capture engine and converter;
// only the speech engine is a stand-in that answers at once.

#include "core/ManagerHarness.h"
#include "platform/pulse/PulseAudioEngine.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/SoxrConverter.h"
#include "support/sound/CaptureProbe.h"
#include "support/sound/PulseServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace plumo;
using namespace plumo::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kRate = 48000;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Run {
    PulseServer server;
    PulseAudioHardware hardware{std::make_shared<PulseConnection>("plumo-bench")};
    PulseAudioEngineFactory engines;
    SoxrConverterFactory converters;
    CaptureProbe probe{engines, converters};  // counts what recordings take in
    std::size_t recordingStart = 0;           // the probe's count when the last recording started
    ManagerHarness h;
    double longestCallMs = 0;  // the longest start or stop the main thread made
    int monitorRecordings = 0;
    bool lastFeedOk = true;
    int recordings = 0;

    void loadDevices(bool renumber) {
        server.addNullSink("speakers");
        if (renumber)
            server.addPipeSource("webcam_mic", kRate, 1);
        server.addPipeSource("mic", kRate, 1);
        server.setDefaultSink("speakers");
        server.setDefaultSource("mic");
    }

    void start() {
        h.makeShippedModel();
        loadDevices(false);
        h.startOn(hardware, probe.engines(), probe.converters());
    }

    template <class Condition>
    bool mainThreadUntil(Condition&& done, milliseconds timeout = milliseconds(10000)) {
        auto end = Clock::now() + timeout;
        for (;;) {
            h.scheduler.runUntilIdle();
            if (done())
                return true;
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    template <class Call>
    void timed(Call&& call) {
        auto begin = Clock::now();
        call();
        longestCallMs = std::max(longestCallMs, msSince(begin));
    }

    // Which source Plumo's stream records from, as the server lists it.
    bool recordingFromMonitor() {
        std::string outputs, sources;
        server.pactl({"list", "short", "source-outputs"}, &outputs);
        server.pactl({"list", "short", "sources"}, &sources);
        // source-outputs: "<index>\t<source index>\t..."; sources: "<index>\t<name>\t..."
        std::size_t tab = outputs.find('\t');
        if (tab == std::string::npos)
            return false;
        std::string source = outputs.substr(tab + 1, outputs.find('\t', tab + 1) - tab - 1);
        std::size_t at = sources.find(source + "\t");
        return at != std::string::npos && sources.find(".monitor", at) < sources.find('\n', at);
    }

    // What the last recording has captured so far.
    std::size_t capturedSoFar() const { return probe.samples() - recordingStart; }

    // Starts a recording and plays a tone into the microphone; true once captured.
    bool beginDictation() {
        auto& manager = *h.manager;
        recordingStart = probe.samples();
        timed([&] { manager.startRecording(); });
        if (!manager.isRecording())
            return false;
        ++recordings;
        if (recordingFromMonitor())
            ++monitorRecordings;
        std::thread feeder([&] { lastFeedOk = server.feed("mic", sineWave(1000, 0.4, kRate, 1)); });
        bool captured = mainThreadUntil([&] { return capturedSoFar() >= 4800; }, milliseconds(3000));
        feeder.join();
        return captured;
    }

    // Recordings handed to the speech engine so far (the history stops growing at 50).
    std::size_t transcriptions() {
        std::size_t n = 0;
        for (const auto& engine : h.speechEngines.created) n += engine->calls.size();
        return n;
    }

    bool dictate() {
        std::size_t before = transcriptions();
        bool captured = beginDictation();
        if (!captured && h.manager->isRecording() && std::getenv("PLUMO_BENCH_EXPLAIN"))
            explainFailure();
        timed([&] { h.manager->stopRecording(); });
        return captured && mainThreadUntil([&] { return transcriptions() > before; });
    }

    // What a failed dictation left behind: its message, and what the server shows.
    void explainFailure() {
        auto& manager = *h.manager;
        std::string outputs;
        server.pactl({"list", "source-outputs"}, &outputs);
        std::printf(
            "         failed: %s; recording %d, engine running %d, %zu samples, fed %d; record streams: %s\n",
            describe(manager.problem()).c_str(), manager.isRecording(),
            manager.audioCapture().engine().isRunning(), capturedSoFar(), lastFeedOk, outputs.c_str());
    }

    // Dictates until one succeeds; the time it took, or a negative number after 15 s.
    double untilDictationWorks() {
        auto begin = Clock::now();
        while (msSince(begin) < 15000) {
            if (dictate())
                return msSince(begin);
            std::this_thread::sleep_for(milliseconds(50));
        }
        return -1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int restarts = argc > 1 ? std::atoi(argv[1]) : 20;
    const int stalls = argc > 2 ? std::atoi(argv[2]) : 5;
    const int releaseStalls = argc > 3 ? std::atoi(argv[3]) : 10;
    Run run;
    if (!run.server.ok()) {
        std::fprintf(stderr, "the private sound server did not start\n");
        return 1;
    }
    run.start();
    if (run.untilDictationWorks() < 0) {
        std::fprintf(stderr, "no dictation before any fault: %s\n",
                     describe(run.h.manager->problem()).c_str());
        return 1;
    }

    int failures = 0;
    double worstRecovery = 0, totalRecovery = 0;
    std::printf("restart  during          recording kept  dictation again after (ms)\n");
    for (int i = 0; i < restarts; ++i) {
        const bool whileRecording = i % 2 == 1;
        std::size_t before = run.transcriptions();
        bool began = whileRecording && run.beginDictation();
        run.server.restart();
        run.loadDevices(/*renumber=*/i % 4 < 2);
        bool kept = true;
        if (whileRecording) {
            run.timed([&] { run.h.manager->stopRecording(); });
            kept = began && run.mainThreadUntil([&] { return run.transcriptions() > before; });
        }
        double recovery = run.untilDictationWorks();
        if (recovery < 0 || !kept)
            run.explainFailure();
        failures += recovery < 0 || !kept;
        worstRecovery = std::max(worstRecovery, recovery);
        totalRecovery += std::max(recovery, 0.0);
        std::printf("%7d  %-14s  %-14s  %.0f\n", i + 1, whileRecording ? "a recording" : "idle",
                    whileRecording ? (kept ? "yes" : "NO") : "-", recovery);
    }

    std::printf(
        "\nstall  first start refused after (ms)  next start refused after (ms)  dictation after "
        "resume (ms)\n");
    double longestRefusal = 0;
    for (int i = 0; i < stalls; ++i) {
        run.server.pause();
        double first = 0, next = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto begin = Clock::now();
            run.h.manager->startRecording();
            (attempt == 0 ? first : next) = msSince(begin);
            if (run.h.manager->isRecording())
                run.h.manager->stopRecording();
        }
        longestRefusal = std::max({longestRefusal, first, next});
        const std::optional<Problem> problem = run.h.manager->problem();
        run.server.resume();
        double recovery = run.untilDictationWorks();
        failures += recovery < 0 ||
                    problem != Problem{Problem::Kind::audioEngineFailed, "The sound server does not answer."};
        std::printf("%5d  %30.0f  %29.0f  %.0f\n", i + 1, first, next, recovery);
    }

    std::printf(
        "\nrelease  speakers before  restore refused  waiting after stop  restored after resume (ms)  "
        "speakers after  after next dictation\n");
    int restored = 0;
    double worstRestore = 0;
    for (int i = 0; i < releaseStalls; ++i) {
        // Alternately audible speakers and speakers the user had muted; alternately a
        // restore refused at once (the popup asked the server meanwhile) and one out of time.
        const bool userMuted = i % 2 == 1;
        const bool refusedAtOnce = i % 4 < 2;
        run.server.pactl({"set-sink-mute", "speakers", userMuted ? "1" : "0"});
        bool began = false;
        for (int attempt = 0; attempt < 20 && !began; ++attempt) {
            began = run.beginDictation();
            if (!began && run.h.manager->isRecording())
                run.h.manager->stopRecording();
        }
        run.server.pause();
        if (refusedAtOnce)
            run.h.manager->refreshInputDevices();
        run.h.manager->stopRecording();
        const bool waiting = run.h.manager->systemAudio().restoreWaiting();
        auto resumed = Clock::now();
        run.server.resume();
        const bool back = run.mainThreadUntil([&] { return !run.h.manager->systemAudio().restoreWaiting(); },
                                              milliseconds(15000));
        const double restoreMs = msSince(resumed);
        const bool rightAfter = run.server.sinkMuted("speakers") == userMuted;
        const bool dictated = run.untilDictationWorks() >= 0;
        const bool rightLater = run.server.sinkMuted("speakers") == userMuted;
        const bool ok = began && back && rightAfter && dictated && rightLater;
        restored += ok;
        failures += !ok;
        worstRestore = std::max(worstRestore, restoreMs);
        std::printf("%7d  %-14s  %-15s  %-18s  %26.0f  %-14s  %s\n", i + 1, userMuted ? "muted" : "audible",
                    refusedAtOnce ? "at once" : "after 1 s", waiting ? "yes" : "no", restoreMs,
                    rightAfter ? "as before" : "WRONG", rightLater ? "as before" : "WRONG");
    }

    std::printf("\nrestarts %d, stalls %d, failures %d\n", restarts, stalls, failures);
    std::printf("stalls over a key release %d, speakers as the user had them %d, worst restore %.0f ms\n",
                releaseStalls, restored, worstRestore);
    std::printf("recovery after a restart: mean %.0f ms, worst %.0f ms\n",
                restarts ? totalRecovery / restarts : 0.0, worstRecovery);
    std::printf(
        "longest main-thread start or stop outside stalls: %.0f ms; longest during a stall: %.0f ms\n",
        run.longestCallMs, longestRefusal);
    std::printf("recordings %d, from an output's monitor %d\n", run.recordings, run.monitorRecordings);
    return failures == 0 && run.monitorRecordings == 0 ? 0 : 1;
}
