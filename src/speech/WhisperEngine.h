#pragma once

#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"
#include "platform/SpeechEngine.h"
#include "speech/DecodingPolicy.h"
#include "speech/WhisperCompute.h"
#include "speech/WhisperModel.h"
#include "speech/hub/ModelDownloader.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace plumo {

// Transcribes audio with a loaded model on the calling thread: splits it into
// windows of at most 30 s, encodes each and decodes it under the policy. Holds
// the per-transcription state, so one transcriber serves one thread.
class WhisperTranscriber {
  public:
    explicit WhisperTranscriber(std::shared_ptr<const WhisperModel> model);

    // One transcript per window, in order.
    std::vector<WindowTranscript> transcribe(std::span<const float> samples,
                                             const SpeechDecodingOptions& options);
    // Encodes one window of silence, so that the product library has made its
    // kernel for every shape the encoder multiplies (with AMX, 5–18 ms each the
    // first time) before the first real transcription.
    void prewarm();

  private:
    std::shared_ptr<const WhisperModel> model_;
    WhisperState state_;
};

// The speech engine over a loaded model. Transcriptions run one after another
// on the engine's own worker queue, in the order they were asked for, and their
// results come back on the main thread.
class WhisperEngine final : public SpeechEngine {
  public:
    WhisperEngine(Scheduler& scheduler, std::shared_ptr<const WhisperModel> model);

    // Makes the transcription state and prewarms it on the engine's queue, and
    // returns when that is done, so that the first dictation runs as fast as the
    // next. It waits: the factory calls it on its loading thread, before the
    // engine is handed out, so that dropping an engine never waits for it.
    void prewarm();

    Async<Result<std::vector<SpeechEngineResult>>> transcribeAudio(std::vector<float> samples,
                                                                   SpeechDecodingOptions options) override;
    const WhisperModel& model() const { return *model_; }

  private:
    Scheduler& scheduler_;
    std::shared_ptr<const WhisperModel> model_;
    // Reached only from the queue's blocks; it only stores the queue's address here.
    QueueConfined<std::unique_ptr<WhisperTranscriber>> transcriber_{queue_};
    // Declared last: destroying the queue first finishes queued work while the rest still exists.
    SerialQueue queue_{"com.plumo.speech.transcribe"};
};

// Creates WhisperEngines off the main thread: loads the configuration's model
// folder, or has `downloader` fetch the model first when no folder is given and
// download is on. Every creation runs on a thread of its own and delivers its
// outcome when it ends, so a load never waits behind a download of another
// model. Destruction waits for the creations still running.
class WhisperSpeechEngineFactory final : public SpeechEngineFactory {
  public:
    explicit WhisperSpeechEngineFactory(Scheduler& scheduler, ModelDownloader* downloader = nullptr);
    ~WhisperSpeechEngineFactory() override;
    WhisperSpeechEngineFactory(const WhisperSpeechEngineFactory&) = delete;
    WhisperSpeechEngineFactory& operator=(const WhisperSpeechEngineFactory&) = delete;

    Async<Result<std::shared_ptr<SpeechEngine>>> create(SpeechEngineConfiguration configuration) override;

  private:
    struct Creation {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    // Joins the threads of creations that have ended. Called with mutex_ held.
    void reapFinished();

    Scheduler& scheduler_;
    ModelDownloader* downloader_;
    std::mutex mutex_;               // guards creations_
    std::list<Creation> creations_;  // list: a creation's address stays put while its thread runs
};

}  // namespace plumo
