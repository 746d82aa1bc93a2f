#pragma once

#include "platform/Error.h"
#include "platform/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

// How much of a model being downloaded has arrived: the bytes so far (a download
// resumed counts what it had already) and the whole, once the hub has said how
// large every file is.
struct DownloadAmount {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const DownloadAmount&) const = default;
};

// Told how a download is going, on the thread that downloads, now and then.
using DownloadProgress = std::function<void(const DownloadAmount&)>;

// How a speech engine is created.
struct SpeechEngineConfiguration {
    enum class LogLevel { none, error, info, debug };

    std::string model;                       // model identifier, such as "openai_whisper-tiny.en"
    std::optional<std::string> modelFolder;  // a local folder to load; none to download
    bool download = false;                   // fetch the model into the model store first
    LogLevel logLevel = LogLevel::error;
    bool verbose = false;
    bool prewarm = true;
    bool load = true;
    bool backgroundDownloads = false;
    DownloadProgress downloadProgress = {};  // when the model is downloaded; may be empty
};

// The decoding options handed to the engine with every transcription. The defaults are the values dictation
// uses; DecodingSetup sets what depends on the model and the language setting.
// usePrefillPrompt, usePrefillCache, skipSpecialTokens, wordTimestamps, maxInitialTimestamp, maxWindowSeek,
// windowClipTime and concurrentWorkerCount are read by no code; they stay, with the values that dictation
// sets, only because the decoding configuration Plumo documents names them.
struct SpeechDecodingOptions {
    enum class Task { transcribe, translate };
    enum class ChunkingStrategy { none, voiceActivity };

    Task task = Task::transcribe;
    std::optional<std::string> language;  // ISO code such as "en"; none when not fixed
    bool verbose = false;
    double temperature = 0.0;
    double temperatureIncrementOnFallback = 0.2;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = false;
    bool usePrefillCache = true;
    bool detectLanguage = false;
    bool skipSpecialTokens = true;
    bool withoutTimestamps = true;
    bool wordTimestamps = false;
    std::optional<double> maxInitialTimestamp;
    std::optional<double> maxWindowSeek;
    std::vector<double> clipTimestamps;
    double windowClipTime = 1.0;
    std::optional<std::vector<int>> promptTokens;
    std::optional<std::vector<int>> prefixTokens;
    bool suppressBlank = false;
    std::optional<std::vector<int>> suppressTokens;
    std::optional<double> compressionRatioThreshold = 2.4;
    std::optional<double> logProbThreshold = -1.0;
    std::optional<double> firstTokenLogProbThreshold = -0.8;
    std::optional<double> noSpeechThreshold = 0.6;
    std::optional<int> concurrentWorkerCount;
    ChunkingStrategy chunkingStrategy = ChunkingStrategy::voiceActivity;

    bool operator==(const SpeechDecodingOptions&) const = default;
};

struct SpeechEngineResult {
    std::string text;
    std::string language;  // detected language code, possibly empty
};

// A loaded speech model. transcribeAudio runs off the main thread, may be called
// again before an earlier call ends, and delivers on the main thread.
class SpeechEngine {
  public:
    virtual ~SpeechEngine() = default;
    virtual Async<Result<std::vector<SpeechEngineResult>>> transcribeAudio(std::vector<float> samples,
                                                                           SpeechDecodingOptions options) = 0;
};

// Creates engines. Creation runs off the main thread and delivers its outcome on
// the main thread.
class SpeechEngineFactory {
  public:
    virtual ~SpeechEngineFactory() = default;
    virtual Async<Result<std::shared_ptr<SpeechEngine>>> create(SpeechEngineConfiguration configuration) = 0;
};

}  // namespace plumo
