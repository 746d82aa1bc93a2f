#include "platform/pulse/PulseAudioEngine.h"

#include "platform/pulse/PulseConnection.h"

#include <pulse/error.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cmath>

namespace plumo {

struct PulseAudioEngine::Capture {
    // Main thread only.
    std::optional<std::string> chosenSource;  // by name; none = the server's default
    std::string streamSource;                 // the source the open stream records from
    pa_channel_map sourceMap{};               // of the source last looked up
    bool tapInstalled = false;
    AudioFormat tapFormat;

    // Loop lock: the stream's callbacks run on the capture thread with it held.
    pa_stream* stream = nullptr;
    std::uint32_t streamChannels = 0;
    bool running = false;
    TapBlock tap;
    std::uint32_t tapFrames = 0;
    AudioPCMBuffer pending;  // the next tap buffer, filled up to `filled` frames
    std::uint32_t filled = 0;

    // Cuts the stream's data, whatever its fragment sizes, into tap buffers.
    // A null `interleaved` is a hole in the stream, kept as silence.
    void append(const float* interleaved, std::size_t frames) {
        if (!tap || !running || streamChannels != pending.channels.size())
            return;
        while (frames > 0) {
            auto n = static_cast<std::uint32_t>(std::min<std::size_t>(frames, tapFrames - filled));
            for (std::uint32_t c = 0; c < streamChannels; ++c) {
                float* out = pending.channels[c].data() + filled;
                for (std::uint32_t i = 0; i < n; ++i)
                    out[i] = interleaved ? interleaved[i * streamChannels + c] : 0.0f;
            }
            if (interleaved)
                interleaved += static_cast<std::size_t>(n) * streamChannels;
            frames -= n;
            filled += n;
            if (filled == tapFrames) {
                pending.frameLength = tapFrames;
                tap(pending);
                filled = 0;
            }
        }
    }

    // The stream's read callback (capture thread).
    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* capture = static_cast<Capture*>(userdata);
        std::size_t frameBytes = static_cast<std::size_t>(capture->streamChannels) * sizeof(float);
        const void* data = nullptr;
        std::size_t bytes = 0;
        // An empty peek (no data, no length) must not be dropped.
        while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            capture->append(static_cast<const float*>(data), frameBytes ? bytes / frameBytes : 0);
            pa_stream_drop(stream);
        }
    }
};

struct PulseAudioEngine::Source {
    std::string name;
    AudioFormat format;
    pa_channel_map channelMap{};
};

namespace {

constexpr std::uint32_t kBytesPerSample = sizeof(float);
static_assert(kFormatNotSupportedError == -PA_ERR_NOTSUPPORTED);

Error serverError(int status, const std::string& what) {
    if (status == -PA_ERR_NOTSUPPORTED)
        return Error::soundServer(kFormatNotSupportedError,
                                  "The sound server does not support the input format.");
    if (status == -PA_ERR_TIMEOUT || status == -PA_ERR_CONNECTIONREFUSED || status == -PA_ERR_INVALIDSERVER)
        return Error::soundServer(status, PulseConnection::describeError(status));
    return Error::soundServer(status, what + " (" + pa_strerror(-status) + ").");
}

Error noMicrophoneError() {
    return Error::soundServer(-PA_ERR_NOENTITY, "There is no microphone to record from.");
}

void onSuccess(pa_stream*, int success, void* userdata) {
    *static_cast<int*>(userdata) = success ? 0 : -PA_ERR_UNKNOWN;
}

}  // namespace

PulseAudioEngine::PulseAudioEngine(std::string threadName)
    : connection_(std::make_unique<PulseConnection>(std::move(threadName))),
      capture_(std::make_unique<Capture>()) {}

PulseAudioEngine::~PulseAudioEngine() {
    {
        PulseConnection::Lock lock(*connection_);
        closeStreamLocked();
    }
    // The loop thread ends before the state its callbacks used.
    connection_.reset();
}

Result<PulseAudioEngine::Source> PulseAudioEngine::currentSource() {
    const bool chosen = capture_->chosenSource.has_value();
    auto info = connection_->sourceByName(chosen ? *capture_->chosenSource : "@DEFAULT_SOURCE@");
    if (!info.ok()) {
        if (info.status == -PA_ERR_NOENTITY)
            return chosen ? Error::soundServer(info.status, "The chosen microphone is not connected.")
                          : noMicrophoneError();
        return serverError(info.status, "The sound server could not find the microphone");
    }
    // With no microphone the server's default is an output's monitor: what the
    // computer plays, never to be recorded.
    if (info.value.isMonitor || info.value.channels == 0)
        return noMicrophoneError();
    capture_->sourceMap = info.value.channelMap;
    return Source{info.value.name,
                  {static_cast<double>(info.value.sampleRate), info.value.channels},
                  info.value.channelMap};
}

Result<AudioFormat> PulseAudioEngine::inputFormat() {
    auto source = currentSource();
    if (!source)
        return source.error();
    return source.value().format;
}

Result<AudioFormat> PulseAudioEngine::streamFormat(const Source& source) {
    return capture_->tapInstalled ? capture_->tapFormat : source.format;
}

void PulseAudioEngine::installTap(std::uint32_t bufferSize, AudioFormat format, TapBlock block) {
    PulseConnection::Lock lock(*connection_);
    // A stream opened in another format cannot feed this tap.
    if (capture_->stream && !(capture_->tapInstalled && capture_->tapFormat == format))
        closeStreamLocked();
    capture_->tapInstalled = true;
    capture_->tapFormat = format;
    capture_->tap = std::move(block);
    capture_->tapFrames = std::max<std::uint32_t>(bufferSize, 1);
    capture_->pending = AudioPCMBuffer{format, 0, {}};
    capture_->pending.channels.assign(format.channelCount, std::vector<float>(capture_->tapFrames));
    capture_->filled = 0;
}

void PulseAudioEngine::removeTap() {
    PulseConnection::Lock lock(*connection_);
    capture_->tapInstalled = false;
    capture_->tap = nullptr;
    capture_->filled = 0;
}

int PulseAudioEngine::openStreamLocked(const std::string& sourceName, AudioFormat format) {
    pa_context* context = connection_->contextLocked();
    if (!context)
        return -PA_ERR_CONNECTIONTERMINATED;

    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 0, 0};
    if (std::isfinite(format.sampleRate) && format.sampleRate > 0 && format.sampleRate <= PA_RATE_MAX &&
        format.channelCount <= PA_CHANNELS_MAX) {
        spec.rate = static_cast<std::uint32_t>(std::lround(format.sampleRate));
        spec.channels = static_cast<std::uint8_t>(format.channelCount);
    }
    if (!pa_sample_spec_valid(&spec))
        return -PA_ERR_NOTSUPPORTED;
    // The source's own channel map, so that the server passes channels through unmixed.
    pa_channel_map map = capture_->sourceMap;
    if (map.channels != spec.channels || !pa_channel_map_valid(&map)) {
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }

    pa_stream* stream = pa_stream_new(context, "Dictation", &spec, &map);
    if (!stream)
        return connection_->lastErrorLocked();
    capture_->stream = stream;
    capture_->streamSource = sourceName;
    capture_->streamChannels = spec.channels;
    capture_->running = false;
    capture_->filled = 0;
    pa_stream_set_state_callback(
        stream,
        [](pa_stream*, void* connection) { static_cast<PulseConnection*>(connection)->signalLocked(); },
        connection_.get());
    pa_stream_set_read_callback(stream, Capture::onRead, capture_.get());

    // Ask the server for fragments of one tap buffer, so that it wakes us once per buffer.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    std::uint32_t tapFrames = capture_->tapInstalled ? capture_->tapFrames : 4096;
    attributes.fragsize = tapFrames * spec.channels * kBytesPerSample;
    // A source that goes away ends the stream: the server would otherwise move it
    // to another source, possibly an output's monitor.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, sourceName.c_str(), &attributes, flags) < 0) {
        int status = connection_->lastErrorLocked();
        closeStreamLocked();
        return status;
    }
    auto deadline = connection_->deadlineLocked();
    for (;;) {
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            return 0;
        if (!PA_STREAM_IS_GOOD(state)) {
            int status = connection_->lastErrorLocked();
            closeStreamLocked();
            return status;
        }
        if (!connection_->waitLocked(deadline)) {
            closeStreamLocked();
            return -PA_ERR_TIMEOUT;
        }
    }
}

void PulseAudioEngine::closeStreamLocked() {
    if (!capture_->stream)
        return;
    pa_stream_set_state_callback(capture_->stream, nullptr, nullptr);
    pa_stream_set_read_callback(capture_->stream, nullptr, nullptr);
    pa_stream_disconnect(capture_->stream);
    pa_stream_unref(capture_->stream);
    capture_->stream = nullptr;
    capture_->streamSource.clear();
    capture_->running = false;
    capture_->filled = 0;
}

int PulseAudioEngine::resumeLocked() {
    int result = 0;
    int status = connection_->awaitLocked(pa_stream_cork(capture_->stream, 0, onSuccess, &result));
    if (status == 0)
        status = result;
    if (status == 0)
        capture_->running = true;
    return status;
}

void PulseAudioEngine::prepare() {
    // A failure here is reported by the start that follows, which tries again.
    auto source = currentSource();
    if (!source)
        return;
    auto format = streamFormat(source.value());
    PulseConnection::Lock lock(*connection_);
    if (!capture_->stream && format)
        openStreamLocked(source.value().name, format.value());
}

Result<void> PulseAudioEngine::start() {
    if (int status = connection_->connect(); status != 0)
        return serverError(status, "The sound server could not start recording");
    // Looked up again: after a restart of the server the same microphone has another index.
    auto source = currentSource();
    if (!source)
        return source.error();
    auto format = streamFormat(source.value());
    if (!format)
        return format.error();
    PulseConnection::Lock lock(*connection_);
    // A stream whose source went away since prepare(), or that records from
    // another source than the one to use now, is opened anew.
    if (capture_->stream && (pa_stream_get_state(capture_->stream) != PA_STREAM_READY ||
                             capture_->streamSource != source.value().name))
        closeStreamLocked();
    if (!capture_->stream) {
        if (int status = openStreamLocked(source.value().name, format.value()); status != 0)
            return serverError(status, "The sound server could not start recording");
    }
    if (capture_->running)
        return {};
    if (int status = resumeLocked(); status != 0) {
        closeStreamLocked();
        return serverError(status, "The sound server could not start recording");
    }
    return {};
}

void PulseAudioEngine::stop() {
    PulseConnection::Lock lock(*connection_);
    if (!capture_->stream || !capture_->running)
        return;
    capture_->running = false;
    capture_->filled = 0;
    // Paused and emptied: the next start does not hand on audio from before it.
    connection_->awaitLocked(pa_stream_cork(capture_->stream, 1, nullptr, nullptr));
    connection_->awaitLocked(pa_stream_flush(capture_->stream, nullptr, nullptr));
}

bool PulseAudioEngine::isRunning() const {
    PulseConnection::Lock lock(*connection_);
    return capture_->running && capture_->stream && pa_stream_get_state(capture_->stream) == PA_STREAM_READY;
}

Result<void> PulseAudioEngine::setCurrentDevice(const std::string& deviceUID) {
    auto previous = capture_->chosenSource;
    capture_->chosenSource = deviceUID;
    auto source = currentSource();
    if (!source) {
        // A refused device changes nothing.
        capture_->chosenSource = previous;
        return source.error();
    }
    PulseConnection::Lock lock(*connection_);
    if (!capture_->stream || capture_->streamSource == source.value().name)
        return {};
    // The stream stays on the source it was opened for: open a new one on the chosen
    // source, running again if it ran.
    AudioFormat format = capture_->tapInstalled ? capture_->tapFormat : source.value().format;
    bool wasRunning = capture_->running;
    closeStreamLocked();
    int status = openStreamLocked(source.value().name, format);
    if (status == 0 && wasRunning)
        status = resumeLocked();
    if (status != 0)
        return serverError(status, "The sound server could not record from the microphone");
    return {};
}

}  // namespace plumo
