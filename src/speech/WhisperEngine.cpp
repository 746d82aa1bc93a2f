/*
 * Connects the compute routines to the speech-engine interface. A transcriber clips the samples,
 * splits them into windows and, for each window, runs encodeWindow and then lets the decoding
 * policy drive decodeTokens through a NetworkDecoder over the same state, so a window's encode and
 * decode must run strictly in turn. The engine keeps one transcriber, made on first use on its
 * serial queue and reached only from that queue's blocks, and hands results back through an Async
 * resolver. The factory runs each creation on a thread of its own, kept in a list whose ended
 * threads are joined by later creations or by the destructor.
 */
#include "speech/WhisperEngine.h"

#include "platform/Log.h"
#include "speech/VoiceActivity.h"

#include <pthread.h>

#include <algorithm>
#include <new>

namespace plumo {

namespace {

// The network behind the policy's view of a decoder.
class NetworkDecoder final : public TokenDecoder {
  public:
    // Holds references only: the model and state must outlive the decoder, as they do in
    // transcribe, where both belong to the transcriber.
    NetworkDecoder(const WhisperModel& model, WhisperState& state) : model_(model), state_(state) {}

    // Emptying the count of cached tokens drops the decoded sequence and leaves the encoded
    // window's cross-attention keys and values in place.
    void restart() override { state_.cachedTokens = 0; }
    // The returned spans view state_.logits and state_.firstLogits, so they hold these values only
    // until the next feed writes over them.
    std::span<const float> feed(std::span<const int> tokens, std::span<const float>* afterFirst) override {
        decodeTokens(model_, state_, tokens, afterFirst != nullptr);
        if (afterFirst)
            *afterFirst = state_.firstLogits;
        return state_.logits;
    }
    // The same bound decodeTokens places on the whole decoded sequence.
    int contextLimit() const override { return model_.sizes.maxTargetPositions; }

  private:
    const WhisperModel& model_;
    WhisperState& state_;
};

}  // namespace

WhisperTranscriber::WhisperTranscriber(std::shared_ptr<const WhisperModel> model)
    : model_(std::move(model)), state_(*model_) {}

std::vector<WindowTranscript> WhisperTranscriber::transcribe(std::span<const float> samples,
                                                             const SpeechDecodingOptions& options) {
    // Clip timestamps (seconds) keep only the audio from the first to the second.
    if (!options.clipTimestamps.empty()) {
        // Turns seconds into a sample index: a negative time becomes 0 and a time past the end
        // becomes the sample count, so 2.5 s gives 2.5 × kSampleRate samples, capped at
        // samples.size().
        auto at = [&](double seconds) {
            return std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, seconds) * kSampleRate));
        };
        const std::size_t begin = at(options.clipTimestamps[0]);
        // The end never precedes the start, so a second timestamp earlier than the first gives an
        // empty span instead of a wrapped length; with one timestamp the clip runs to the end.
        const std::size_t end = options.clipTimestamps.size() > 1
                                    ? std::max(begin, at(options.clipTimestamps[1]))
                                    : samples.size();
        samples = samples.subspan(begin, end - begin);
    }
    const auto windows = options.chunkingStrategy == SpeechDecodingOptions::ChunkingStrategy::voiceActivity
                             ? splitAtQuietPoints(samples, kWindowSamples)
                             : splitEvenly(samples.size(), kWindowSamples);
    // The policy and the decoder are made once and serve every window in turn.
    DecodingPolicy policy(model_->vocabulary, model_->tokenizer, model_->sizes.vocabSize, options);
    NetworkDecoder decoder(*model_, state_);
    std::vector<WindowTranscript> transcripts;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // encodeWindow replaces the cross-attention keys and values and forgets the decoded
        // tokens, so each window's decoding has to follow its own encoding.
        encodeWindow(*model_, state_, samples.subspan(windows[i].begin, windows[i].end - windows[i].begin));
        transcripts.push_back(policy.decodeWindow(decoder, static_cast<std::uint32_t>(i)));
    }
    return transcripts;
}

void WhisperTranscriber::prewarm() {
    // One second of zeros is enough to run every encoder shape once.
    const std::vector<float> silence(kSampleRate, 0.0f);
    encodeWindow(*model_, state_, silence);
}

WhisperEngine::WhisperEngine(Scheduler& scheduler, std::shared_ptr<const WhisperModel> model)
    : scheduler_(scheduler), model_(std::move(model)) {}

void WhisperEngine::prewarm() {
    // sync returns only after the block has run on the queue.
    queue_.sync([this](const auto& context) {
        auto& transcriber = transcriber_.on(context);
        try {
            transcriber = std::make_unique<WhisperTranscriber>(model_);
            transcriber->prewarm();
        } catch (const std::bad_alloc&) {
            // The first transcription makes the state again and reports the shortage.
            transcriber.reset();
        }
    });
}

Async<Result<std::vector<SpeechEngineResult>>> WhisperEngine::transcribeAudio(std::vector<float> samples,
                                                                              SpeechDecodingOptions options) {
    using Outcome = Result<std::vector<SpeechEngineResult>>;
    // Named pieces rather than a structured binding, which lambdas cannot capture everywhere.
    auto made = Async<Outcome>::make(scheduler_);
    auto async = made.first;
    auto resolver = made.second;
    queue_.async(
        [this, resolver, samples = std::move(samples), options = std::move(options)](const auto& context) {
            auto& transcriber = transcriber_.on(context);
            try {
                // The state (about a hundred megabytes for larger models) is made on first use and kept.
                if (!transcriber)
                    transcriber = std::make_unique<WhisperTranscriber>(model_);
                std::vector<SpeechEngineResult> results;
                // Each window gives one result, its text and language, in window order.
                for (auto& window : transcriber->transcribe(samples, options))
                    results.push_back({std::move(window.text), std::move(window.language)});
                resolver.resolve(std::move(results));
            } catch (const std::bad_alloc&) {
                resolver.resolve(Error::make("There is not enough memory to transcribe the recording."));
            }
        });
    // Returned at once; it resolves when the queued block has run.
    return async;
}

WhisperSpeechEngineFactory::WhisperSpeechEngineFactory(Scheduler& scheduler, ModelDownloader* downloader)
    : scheduler_(scheduler), downloader_(downloader) {}

WhisperSpeechEngineFactory::~WhisperSpeechEngineFactory() {
    // The creations are moved out under the lock and joined outside it.
    std::list<Creation> running;
    {
        std::lock_guard lock(mutex_);
        // splice relinks the list nodes without moving the Creation objects, so each running
        // thread's reference to its creation stays valid.
        running.splice(running.end(), creations_);
    }
    for (auto& creation : running) creation.thread.join();
}

void WhisperSpeechEngineFactory::reapFinished() {
    for (auto it = creations_.begin(); it != creations_.end();) {
        // A thread sets finished only after its work has resolved, so this join waits at most for
        // the thread to exit.
        if (it->finished.load()) {
            it->thread.join();
            it = creations_.erase(it);
        } else {
            ++it;
        }
    }
}

Async<Result<std::shared_ptr<SpeechEngine>>> WhisperSpeechEngineFactory::create(
    SpeechEngineConfiguration configuration) {
    using Outcome = Result<std::shared_ptr<SpeechEngine>>;
    // Named pieces rather than a structured binding, which lambdas cannot capture everywhere.
    auto made = Async<Outcome>::make(scheduler_);
    auto async = made.first;
    auto resolver = made.second;
    // Runs on the creation thread and uses downloader_ and scheduler_ there; the destructor joins
    // every such thread before these members go away.
    auto work = [this, resolver, configuration = std::move(configuration)] {
        // The immediately called lambda lets each failure return early, while logging and
        // resolving happen once below.
        auto outcome = [&]() -> Outcome {
            std::filesystem::path folder;
            // A given folder wins over downloading; download without a downloader is an error.
            if (configuration.modelFolder) {
                folder = *configuration.modelFolder;
            } else if (configuration.download) {
                if (!downloader_)
                    return Error::make("The model " + configuration.model + " cannot be downloaded.");
                auto downloaded = downloader_->download(configuration.model, configuration.downloadProgress);
                if (!downloaded)
                    return downloaded.error();
                folder = downloaded.value();
            } else {
                return Error::make("No folder was given for the model " + configuration.model + ".");
            }
            try {
                auto model = loadWhisperModel(folder);
                // A downloaded model that no longer loads is damaged: fetch it once more.
                if (!model && downloader_ && std::filesystem::is_directory(folder)) {
                    if (auto again = downloader_->downloadAgain(configuration.model, folder,
                                                                configuration.downloadProgress))
                        model = loadWhisperModel(again.value());
                }
                if (!model)
                    return model.error();
                // Reported only after the model has loaded.
                if (downloader_)
                    downloader_->modelLoaded(configuration.model);
                auto engine = std::make_shared<WhisperEngine>(scheduler_, model.value());
                // Waits on the engine's queue here, on the loading thread.
                if (configuration.prewarm)
                    engine->prewarm();
                return std::shared_ptr<SpeechEngine>(std::move(engine));
            } catch (const std::bad_alloc&) {
                return Error::make("There is not enough memory to load the model " + configuration.model +
                                   ".");
            }
        }();
        // Failures are logged unless the log level is none; successes are not logged here.
        if (!outcome && configuration.logLevel != SpeechEngineConfiguration::LogLevel::none)
            systemLog("[Plumo] Speech engine: " + outcome.error().description);
        resolver.resolve(std::move(outcome));
    };
    // Reaping and adding happen under one lock, so the destructor's splice takes each creation
    // whole.
    std::lock_guard lock(mutex_);
    reapFinished();
    // The node is added before its thread starts, since the thread refers to it; std::list keeps
    // it at a fixed address.
    auto& creation = creations_.emplace_back();
    creation.thread = std::thread([&creation, work = std::move(work)] {
        pthread_setname_np(pthread_self(), "plumo.load");
        work();
        // Set last, after the outcome is resolved, so a reaped creation has nothing left to do.
        creation.finished.store(true);
    });
    return async;
}

}  // namespace plumo
