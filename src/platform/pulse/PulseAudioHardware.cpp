/*
 * Answers the core's device questions through a shared PulseConnection, mapping every device id to
 * a server index before each blocking query and back again on the way out. Inputs are non-monitor
 * sources with at least one channel, and outputs are sinks. Each volume() answer is remembered per
 * device together with its full channel volumes, under readVolumesMutex_, so that setVolume given
 * the same number writes those exact channels back. Device-list listeners are registered with the
 * queue as the owner tag, and the queues are recorded so the destructor can unregister them.
 */
#include "platform/pulse/PulseAudioHardware.h"

#include "platform/SerialQueue.h"
#include "platform/pulse/PulseConnection.h"

#include <pulse/error.h>

#include <algorithm>
#include <cmath>

namespace plumo {

PulseAudioHardware::PulseAudioHardware(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

PulseAudioHardware::~PulseAudioHardware() {
    // The connection is held by shared_ptr and can outlive this object, so each recorded queue is
    // unregistered from it here.
    for (SerialQueue* queue : listenerQueues_) connection_->removeSourceChangeListeners(queue);
}

std::vector<AudioDeviceID> PulseAudioHardware::inputCapableDevices() {
    std::vector<AudioDeviceID> devices;
    auto sources = connection_->sources();
    // A failed listing gives an empty list, the same answer as a server with no inputs.
    if (!sources.ok())
        return devices;
    for (const auto& source : sources.value) {
        // Each kept source index is shifted by one, so server index 0 becomes device id 1.
        if (!source.isMonitor && source.channels > 0)
            devices.push_back(deviceIDForPulseIndex(source.index));
    }
    return devices;
}

std::optional<std::string> PulseAudioHardware::deviceUID(AudioDeviceID device) {
    auto source = connection_->source(pulseIndexForDeviceID(device));
    if (!source.ok())
        return std::nullopt;
    return source.value.name;
}

std::optional<std::string> PulseAudioHardware::deviceName(AudioDeviceID device) {
    auto source = connection_->source(pulseIndexForDeviceID(device));
    if (!source.ok())
        return std::nullopt;
    // Falls back to the source name when the server gives no description, so the result is empty
    // only when both are.
    return source.value.description.empty() ? source.value.name : source.value.description;
}

std::optional<bool> PulseAudioHardware::isBuiltIn(AudioDeviceID device) {
    auto source = connection_->source(pulseIndexForDeviceID(device));
    if (!source.ok())
        return std::nullopt;
    // The form factor and bus may come from the source's card when the source itself lacks them
    // (see completeSourceInfoLocked).
    return source.value.formFactor == "internal" || source.value.bus == "pci";
}

StatusOr<AudioDeviceID> PulseAudioHardware::defaultInputDevice() {
    auto server = connection_->serverInfo();
    if (!server.ok())
        return {server.status, 0};
    if (server.value.defaultSourceName.empty())
        return {0, 0};
    auto source = connection_->sourceByName(server.value.defaultSourceName);
    if (!source.ok())
        return {source.status, 0};
    // With no microphone the server falls back to an output's monitor, which is no input device.
    if (source.value.isMonitor)
        return {0, 0};
    return {0, deviceIDForPulseIndex(source.value.index)};
}

StatusOr<AudioDeviceID> PulseAudioHardware::defaultOutputDevice() {
    auto server = connection_->serverInfo();
    if (!server.ok())
        return {server.status, 0};
    if (server.value.defaultSinkName.empty())
        return {0, 0};
    auto sink = connection_->sinkByName(server.value.defaultSinkName);
    if (!sink.ok())
        return {sink.status, 0};
    return {0, deviceIDForPulseIndex(sink.value.index)};
}

bool PulseAudioHardware::hasMuteControl(AudioDeviceID device) {
    // Every sink has a mute switch.
    return connection_->sink(pulseIndexForDeviceID(device)).ok();
}

StatusOr<bool> PulseAudioHardware::isMuted(AudioDeviceID device) {
    auto sink = connection_->sink(pulseIndexForDeviceID(device));
    if (!sink.ok())
        return {sink.status, false};
    return {0, sink.value.muted};
}

AudioStatus PulseAudioHardware::setMuted(AudioDeviceID device, bool muted) {
    return connection_->setSinkMute(pulseIndexForDeviceID(device), muted);
}

StatusOr<float> PulseAudioHardware::volume(AudioDeviceID device) {
    auto sink = connection_->sink(pulseIndexForDeviceID(device));
    if (!sink.ok())
        return {sink.status, 0.0f};
    // Example: channels 65536 and 32768, with PA_VOLUME_NORM at 65536, average 49152 and give
    // 0.75, while a boost above normal is clamped to 1.0.
    double average = static_cast<double>(pa_cvolume_avg(&sink.value.volume)) / PA_VOLUME_NORM;
    auto value = static_cast<float>(std::clamp(average, 0.0, 1.0));
    std::lock_guard lock(readVolumesMutex_);
    auto& reads = readVolumes_[device];
    // An earlier read of the same value is dropped before appending, so each value appears once
    // and its newest channels win in setVolume.
    std::erase_if(reads, [&](const ReadVolume& read) { return read.value == value; });
    reads.push_back(ReadVolume{value, sink.value.volume});
    // A few, so that reading the silenced sink does not forget what it was before.
    if (reads.size() > 4)
        reads.erase(reads.begin());
    return {0, value};
}

AudioStatus PulseAudioHardware::setVolume(AudioDeviceID device, float volume) {
    std::uint32_t index = pulseIndexForDeviceID(device);
    auto sink = connection_->sink(index);
    if (!sink.ok())
        return sink.status;
    {
        // The value read last, written back: the channels exactly as they were then.
        std::lock_guard lock(readVolumesMutex_);
        // A remembered read is reused only for exactly this float and the same channel count; any
        // other value is computed by scaling below.
        for (const ReadVolume& read : readVolumes_[device]) {
            if (read.value == volume && read.channels.channels == sink.value.volume.channels)
                return connection_->setSinkVolume(index, read.channels);
        }
    }
    pa_cvolume channels = sink.value.volume;
    double target = std::clamp(static_cast<double>(volume), 0.0, 1.0) * PA_VOLUME_NORM;
    double average = pa_cvolume_avg(&channels);
    // Scale every channel alike so that the balance between them survives.
    for (std::uint8_t c = 0; c < channels.channels; ++c) {
        // Example: channels 40000 and 20000 (average 30000) set to 0.5 give a target of 32768 and
        // a factor of about 1.0923, so 43691 and 21845. A silent sink (average 0) gets the target
        // on every channel.
        double value = average > 0 ? channels.values[c] * (target / average) : target;
        // Capped at PA_VOLUME_MAX before rounding, so the cast to pa_volume_t stays within the
        // server's range.
        channels.values[c] = static_cast<pa_volume_t>(std::lround(std::min(value, double{PA_VOLUME_MAX})));
    }
    return connection_->setSinkVolume(index, channels);
}

bool PulseAudioHardware::isNoAnswer(AudioStatus status) const {
    // Statuses are negative PulseAudio codes, so the sign is flipped before matching.
    switch (-status) {
        case PA_ERR_TIMEOUT:
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_INVALIDSERVER:
            return true;
        default:
            return false;
    }
}

AudioStatus PulseAudioHardware::addDeviceListListener(SerialQueue& queue, std::function<void()> listener) {
    // The connection's thread only queues the call: Plumo's listener never runs there.
    auto shared = std::make_shared<std::function<void()>>(std::move(listener));
    // Recorded before subscribing, so the destructor unregisters the queue even when subscribing
    // fails, because the connection keeps such a listener and keeps looking for the server.
    listenerQueues_.push_back(&queue);
    return connection_->subscribeToSourceChanges(
        &queue, [&queue, shared] { queue.async([shared](const SerialQueue::Context&) { (*shared)(); }); });
}

void PulseAudioHardware::removeDeviceListListeners(SerialQueue& queue) {
    connection_->removeSourceChangeListeners(&queue);
    // Removes every recorded entry of this queue, however many times it was added.
    std::erase(listenerQueues_, &queue);
}

}  // namespace plumo
