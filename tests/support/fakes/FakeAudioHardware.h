/*
 * Stands in for the audio hardware layer with a device table that tests fill in directly. Each
 * query looks a device up by id and answers with status -1, or nullopt, when it is absent. Mute
 * and volume writes are first appended to `writes` and then either fail with the device's scripted
 * status or change the stored value. Device-list listeners are kept per serial queue under a
 * mutex. notifyDeviceListChanged posts each listener to its own queue instead of running it in
 * place.
 */
#pragma once

#include "platform/AudioHardware.h"
#include "platform/SerialQueue.h"

#include <map>
#include <mutex>
#include <string_view>

namespace plumo {

// Audio hardware for unit tests: a table of devices the test edits, and a record
// of every mute and volume write.
class FakeAudioHardware final : public AudioHardware {
  public:
    struct Device {
        std::optional<std::string> uid;
        std::optional<std::string> name;
        std::optional<bool> builtIn;
        bool hasInput = true;
        // Output side.
        bool hasMute = true;
        // Status 0 with the value; a nonzero status makes reads of it fail.
        StatusOr<bool> muted{0, false};
        StatusOr<float> volume{0, 1.0f};
        // A nonzero status makes the matching write fail without changing the stored value.
        AudioStatus muteWriteStatus = 0;
        AudioStatus volumeWriteStatus = 0;
    };
    struct Write {
        AudioDeviceID device;
        enum class Kind { mute, volume } kind;
        // For mute writes, 1.0 means muted and 0.0 unmuted.
        float value;
    };

    std::map<AudioDeviceID, Device> devices;  // in the server's order of ids
    // When set, the input list comes back empty; onCall is still told of the query.
    bool listFails = false;
    // The status and id returned as they are, whatever the device table holds.
    StatusOr<AudioDeviceID> defaultInput{0, 0};
    StatusOr<AudioDeviceID> defaultOutput{0, 0};
    std::vector<Write> writes;
    // Told the name of each device-list query and listener registration, for tests of call order.
    std::function<void(std::string_view call)> onCall;

    std::vector<AudioDeviceID> inputCapableDevices() override {
        if (onCall)
            onCall("inputCapableDevices");
        std::vector<AudioDeviceID> ids;
        if (listFails)
            return ids;
        for (const auto& [id, d] : devices) {
            if (d.hasInput)
                ids.push_back(id);
        }
        return ids;
    }
    std::optional<std::string> deviceUID(AudioDeviceID id) override {
        return find(id) ? find(id)->uid : std::nullopt;
    }
    std::optional<std::string> deviceName(AudioDeviceID id) override {
        return find(id) ? find(id)->name : std::nullopt;
    }
    std::optional<bool> isBuiltIn(AudioDeviceID id) override {
        return find(id) ? find(id)->builtIn : std::nullopt;
    }
    StatusOr<AudioDeviceID> defaultInputDevice() override { return defaultInput; }
    StatusOr<AudioDeviceID> defaultOutputDevice() override { return defaultOutput; }
    bool hasMuteControl(AudioDeviceID id) override { return find(id) && find(id)->hasMute; }
    StatusOr<bool> isMuted(AudioDeviceID id) override {
        return find(id) ? find(id)->muted : StatusOr<bool>{-1, false};
    }
    AudioStatus setMuted(AudioDeviceID id, bool muted) override {
        // Recorded before the lookup, so writes to unknown devices and refused writes appear in
        // `writes` too.
        writes.push_back({id, Write::Kind::mute, muted ? 1.0f : 0.0f});
        auto* d = find(id);
        if (!d)
            return -1;
        if (d->muteWriteStatus != 0)
            return d->muteWriteStatus;
        d->muted = {0, muted};
        return 0;
    }
    StatusOr<float> volume(AudioDeviceID id) override {
        return find(id) ? find(id)->volume : StatusOr<float>{-1, 0};
    }
    AudioStatus setVolume(AudioDeviceID id, float v) override {
        // Like setMuted: logged first, then -1 for an unknown id or the scripted status.
        writes.push_back({id, Write::Kind::volume, v});
        auto* d = find(id);
        if (!d)
            return -1;
        if (d->volumeWriteStatus != 0)
            return d->volumeWriteStatus;
        d->volume = {0, v};
        return 0;
    }
    // The status that means the server did not answer.
    static constexpr AudioStatus noAnswer = -8;
    bool isNoAnswer(AudioStatus status) const override { return status == noAnswer; }
    AudioStatus addDeviceListListener(SerialQueue& queue, std::function<void()> listener) override {
        if (onCall)
            onCall("addDeviceListListener");
        std::lock_guard lock(mutex_);
        // A queue may register several listeners; each is kept and run.
        listeners_.push_back({&queue, std::move(listener)});
        return 0;
    }
    void removeDeviceListListeners(SerialQueue& queue) override {
        std::lock_guard lock(mutex_);
        // Removes every listener registered on that queue.
        std::erase_if(listeners_, [&](const auto& entry) { return entry.first == &queue; });
    }
    // Simulates a change of the device list: every listener runs on its queue.
    void notifyDeviceListChanged() {
        std::lock_guard lock(mutex_);
        for (auto& [queue, listener] : listeners_)
            queue->async([l = listener](const SerialQueue::Context&) { l(); });
    }
    std::size_t listenerCount() const {
        std::lock_guard lock(mutex_);
        return listeners_.size();
    }

  private:
    Device* find(AudioDeviceID id) {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : &it->second;
    }
    // Guards listeners_ only; the device table and write log are not locked.
    mutable std::mutex mutex_;
    std::vector<std::pair<SerialQueue*, std::function<void()>>> listeners_;
};

}  // namespace plumo
