#include "platform/PulseAudioEngine.h"

#include "platform/PulseConnection.h"

#include <pulse/error.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cmath>

namespace plumo {

struct PulseAudioEngine::Capture {
    // Main thread only.
    std::optional<std::uint32_t> sourceIndex;  // the chosen source; none = the default one
    std::string sourceName;
    pa_channel_map sourceMap{};  // of the source last asked for its format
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

namespace {

constexpr std::uint32_t kBytesPerSample = sizeof(float);

bool isFormatRefusal(int status) {
    return status == -PA_ERR_NOTSUPPORTED || status == -PA_ERR_INVALID;
}

Error startError(int status) {
    if (isFormatRefusal(status)) {
        return Error::status(kAudioFormatNotSupportedStatus,
                             "The sound server does not support the input format.");
    }
    return Error::status(
        status, std::string("The sound server could not start recording (") + pa_strerror(-status) + ").");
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

AudioFormat PulseAudioEngine::inputFormat() {
    auto info = capture_->sourceIndex ? connection_->source(*capture_->sourceIndex)
                                      : connection_->sourceByName("@DEFAULT_SOURCE@");
    if (!info.ok())
        return {};
    capture_->sourceMap = info.value.channelMap;
    return {static_cast<double>(info.value.sampleRate), info.value.channels};
}

AudioFormat PulseAudioEngine::streamFormat() {
    return capture_->tapInstalled ? capture_->tapFormat : inputFormat();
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

int PulseAudioEngine::openStreamLocked(AudioFormat format) {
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
    // A chosen source that goes away ends the stream instead of moving it to another one.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                (capture_->sourceIndex ? PA_STREAM_DONT_MOVE : 0));
    const char* device = capture_->sourceIndex ? capture_->sourceName.c_str() : nullptr;
    if (pa_stream_connect_record(stream, device, &attributes, flags) < 0) {
        int status = connection_->lastErrorLocked();
        closeStreamLocked();
        return status;
    }
    for (;;) {
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            return 0;
        if (!PA_STREAM_IS_GOOD(state)) {
            int status = connection_->lastErrorLocked();
            closeStreamLocked();
            return status;
        }
        connection_->waitLocked();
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
    if (connection_->connect() != 0)
        return;
    AudioFormat format = streamFormat();
    PulseConnection::Lock lock(*connection_);
    // A failure here is reported by the start that follows, which tries again.
    if (!capture_->stream)
        openStreamLocked(format);
}

Result<void> PulseAudioEngine::start() {
    if (int status = connection_->connect(); status != 0)
        return startError(status);
    AudioFormat format = streamFormat();
    PulseConnection::Lock lock(*connection_);
    // A stream whose source went away since prepare() is opened anew.
    if (capture_->stream && pa_stream_get_state(capture_->stream) != PA_STREAM_READY)
        closeStreamLocked();
    if (!capture_->stream) {
        if (int status = openStreamLocked(format); status != 0)
            return startError(status);
    }
    if (capture_->running)
        return {};
    if (int status = resumeLocked(); status != 0) {
        closeStreamLocked();
        return startError(status);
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

AudioStatus PulseAudioEngine::setCurrentDevice(AudioDeviceID device) {
    auto info = connection_->source(pulseIndexForDeviceID(device));
    if (!info.ok())
        return info.status;
    if (capture_->sourceIndex == info.value.index)
        return 0;
    capture_->sourceIndex = info.value.index;
    capture_->sourceName = info.value.name;
    capture_->sourceMap = info.value.channelMap;

    AudioFormat format = streamFormat();
    PulseConnection::Lock lock(*connection_);
    if (!capture_->stream)
        return 0;
    // The stream stays on the source it was opened for: open a new one on the chosen
    // source, running again if it ran.
    bool wasRunning = capture_->running;
    closeStreamLocked();
    if (int status = openStreamLocked(format); status != 0)
        return status;
    return wasRunning ? resumeLocked() : 0;
}

}  // namespace plumo
