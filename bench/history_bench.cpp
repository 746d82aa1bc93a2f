// Showing the History tab: the popup built as the application builds it (the root
// view with its three tabs in the popup window) on the test managers, with a full
// history of 50 entries of one length each. One showing is the switch from the
// Transcribe tab to History: the tab built, laid out and the popup painted once,
// timed on the main thread (wall time, and the thread's CPU time). The fade that
// follows is not part of it. Qt's offscreen platform, so no display is needed.
//
//   build/bench/history_bench [--benchmark_filter=...]

#include "BenchInputs.h"

#include "app/Popover.h"
#include "core/ManagerHarness.h"
#include "update/UpdateManager.h"
#include "views/HistoryTab.h"
#include "views/MenuBarView.h"
#include "views/TranscribeTab.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace plumo;

constexpr int historyLength = 50;

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A dictation's text of `bytes` bytes: words and sentences, as people speak; each
// entry starts elsewhere in one long text.
std::string dictation(std::size_t bytes, int seed) {
    static const std::string speech = [] {
        std::string text;
        const std::string words = bench::madeUpWords(4000);
        for (int sentence = 0; text.size() < (2u << 20); ++sentence) {
            const std::size_t from = static_cast<std::size_t>(sentence * 97) % (words.size() - 200);
            text += words.substr(from + 1, 60 + static_cast<std::size_t>(sentence % 7) * 15);
            text += sentence % 3 == 2 ? ".\n" : ". ";
        }
        return text;
    }();
    return speech.substr(static_cast<std::size_t>(seed) * 131, bytes);
}

// The popup with its root view on the test managers, open on the Transcribe tab.
struct Popup {
    test::ManagerHarness managers;
    QNetworkAccessManager network;
    std::shared_ptr<UpdateManager> updates;
    FakeAccessibilityTrust accessibility;
    MenuBarView* view = nullptr;
    std::unique_ptr<Popover> frame;

    explicit Popup(std::size_t entryBytes) {
        managers.start();
        managers.scheduler.runUntilIdle();
        std::vector<TranscriptionEntry> history;
        for (int i = 0; i < historyLength; ++i)
            history.push_back(TranscriptionEntry{QUuid::createUuid(), 0, dictation(entryBytes, i), "en-US"});
        managers.manager->transcriptionHistory.set(std::move(history));
        updates =
            std::make_shared<UpdateManager>(managers.scheduler, network, [](const QUrl&) { return true; });
        view = new MenuBarView(
            MenuBarView::Dependencies{*managers.manager, *managers.settings, *updates, managers.clipboard,
                                      accessibility, [](const QUrl&) { return true; }, managers.scheduler});
        frame = std::make_unique<Popover>(view);
        frame->showRelativeTo({});
        settle();
    }

    ~Popup() {
        frame.reset();
        settle();
    }

    // Lets a tab switch end: the fade done and the old content gone.
    void waitForTab() {
        QDeadlineTimer deadline(3000);
        auto switching = [this] {
            QWidget* content = view->tabContent();
            return !content || content->graphicsEffect() ||
                   content->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size() > 1;
        };
        while (switching() && !deadline.hasExpired()) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        settle();
    }

    void settle() {
        for (int i = 0; i < 3; ++i) {
            managers.scheduler.runUntilIdle();
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
};

void BM_ShowHistory(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    Popup popup(bytes);
    double cpu = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        popup.view->selectTab(1);
        // Layout requests, then one paint of the whole popup as it now looks.
        QApplication::sendPostedEvents();
        popup.frame->repaint();
        cpu += threadCpuSeconds() - start;
        if (!dynamic_cast<HistoryTab*>(popup.view->tabPage())) {
            state.SkipWithError("the popup does not show History");
            return;
        }
        state.PauseTiming();
        popup.waitForTab();
        popup.view->selectTab(0);
        popup.waitForTab();
        state.ResumeTiming();
    }
    state.counters["main_cpu_ms_per_showing"] = cpu * 1e3 / static_cast<double>(state.iterations());
    state.counters["entry_bytes"] = static_cast<double>(bytes);
}
// 128 bytes (a sentence), 30 KiB (a 30-minute dictation), 1 MiB.
BENCHMARK(BM_ShowHistory)
    ->Arg(128)
    ->Arg(30 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    std::printf("%s\n", bench::machineDescription().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("%s\n", bench::machineDescription().c_str());
    return 0;
}
