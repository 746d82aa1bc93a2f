#pragma once

#include "platform/AudioHardware.h"

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

// Plumo's device ids are the server's source or sink index plus one: the index
// 0 is an ordinary device there, while a device id of 0 means "none" to the core.
inline AudioDeviceID deviceIDForPulseIndex(std::uint32_t index) {
    return index + 1;
}
inline std::uint32_t pulseIndexForDeviceID(AudioDeviceID device) {
    return device - 1;
}

// One client connection to the sound server: a threaded main loop (its own
// thread, named after the connection) and a context on it. Every PulseAudio call
// in Plumo goes through an object of this class.
//
// Thread rules, stated per call below:
//  - "blocking": call from any thread except the loop's own, without the loop
//    lock held; returns once the server has answered, or with -PA_ERR_TIMEOUT
//    when it has not answered within the connection's deadline. A call from the
//    loop's thread fails with -PA_ERR_BADSTATE instead of deadlocking.
//  - "loop lock held": call only inside a Lock (or from a callback, which the
//    loop runs with its lock held).
// Failures are negative PulseAudio error codes (-PA_ERR_...); 0 is success.
//
// A server that once missed the deadline counts as stalled: every blocking call
// fails at once with -PA_ERR_TIMEOUT until the server answers again (a question
// left with it, or the connection's end, tells). A connection lost with the
// server is made again by the next blocking call; while someone listens for
// source changes it is also made again on its own, and the listeners hear of
// it, since the new server's sources may be numbered differently.
class PulseConnection {
  public:
    // How long a blocking call waits for the server.
    static constexpr std::chrono::milliseconds kDefaultDeadline{1000};

    struct SourceInfo {
        std::uint32_t index = 0;
        std::string name;
        std::string description;
        bool isMonitor = false;  // the monitor of an output, not a microphone
        std::uint32_t card = 0xFFFFFFFFu;
        std::uint32_t sampleRate = 0;
        std::uint32_t channels = 0;
        pa_channel_map channelMap{};
        std::string formFactor;  // "device.form_factor", of the source or else its card
        std::string bus;         // "device.bus", of the source or else its card
    };
    struct SinkInfo {
        std::uint32_t index = 0;
        std::string name;
        bool muted = false;
        pa_cvolume volume{};
    };
    struct ServerInfo {
        std::string defaultSourceName;
        std::string defaultSinkName;
    };

    // Holds the loop lock for a scope. Not from the loop's thread (callbacks hold it already).
    class Lock {
      public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    // Starts the loop thread; connects on the first blocking call (or connect()).
    explicit PulseConnection(std::string threadName, std::chrono::milliseconds deadline = kDefaultDeadline);
    // Disconnects and joins the loop thread. Not from the loop's thread.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Blocking. Connects when not connected; 0 when the server accepted us.
    int connect();

    // Blocking queries. Monitor sources are included (see SourceInfo::isMonitor).
    StatusOr<std::vector<SourceInfo>> sources();
    StatusOr<SourceInfo> source(std::uint32_t index);
    StatusOr<SourceInfo> sourceByName(const std::string& name);
    StatusOr<SinkInfo> sink(std::uint32_t index);
    StatusOr<SinkInfo> sinkByName(const std::string& name);
    StatusOr<ServerInfo> serverInfo();
    // Blocking writes.
    int setSinkMute(std::uint32_t index, bool muted);
    int setSinkVolume(std::uint32_t index, const pa_cvolume& volume);
    // Blocking: moves a record stream (by its source-output index) to another source.
    int moveSourceOutput(std::uint32_t sourceOutputIndex, std::uint32_t sourceIndex);

    // Blocking. Calls `onChange` on the loop's thread, with the loop lock held,
    // whenever a source appears or disappears, after every reconnection (the first
    // connection too, when the server was not there at first) and when a stalled
    // server answers again; it
    // must return at once and must not call back into this connection. Kept
    // across reconnections, until removed by owner; `owner` is any tag the caller chooses.
    int subscribeToSourceChanges(const void* owner, std::function<void()> onChange);
    // Blocking: no listener of `owner` runs once this returns.
    void removeSourceChangeListeners(const void* owner);

    // Loop lock held: the context, or null when not connected.
    pa_context* contextLocked();
    // Loop lock held: wakes a thread waiting in waitLocked().
    void signalLocked();
    // Loop lock held, not from the loop's thread: the end of a wait that starts now.
    std::chrono::steady_clock::time_point deadlineLocked() const;
    // Loop lock held, not from the loop's thread: waits for a signalLocked(); false
    // when `deadline` passed first, and the server then counts as stalled.
    bool waitLocked(std::chrono::steady_clock::time_point deadline);
    // Loop lock held: the server missed a deadline and the connection is still
    // there to tell when it answers (see the class comment).
    bool stalledLocked() const {
        return stalled_ && context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    }
    // Loop lock held: the context's last error as a negative code.
    int lastErrorLocked();
    // Loop lock held, not from the loop's thread: waits until `operation` has
    // ended and releases it; 0, or an error when the connection dropped it or
    // the deadline passed (the operation is then cancelled: its callbacks never run).
    // A null operation gives the context's last error.
    int awaitLocked(pa_operation* operation);
    bool inLoopThread() const;

    // A failure as a Linux user reads it, with the server's own words (pa_strerror).
    static std::string describeError(int status);

  private:
    int connectLocked();
    // Loop thread or lock held: begins connecting a new context, without waiting.
    int startContextLocked();
    void dropContextLocked();
    void markStalledLocked();
    static void onContextState(pa_context* context, void* self);
    void scheduleReconnectLocked();
    void tellSourceListenersLocked();
    // Runs `start` (which begins an operation) and waits for it with the lock held.
    template <class Start>
    int runLocked(Start&& start);
    // Not from the loop's thread: locks, connects if need be and runs one operation.
    template <class Start>
    int runConnected(Start&& start);
    int completeSourceInfoLocked(SourceInfo& info);
    // One item by index or name: connects, runs the query (`start` receives the context and
    // the collector to hand to libpulse), turns "nothing listed" into PA_ERR_NOENTITY and lets
    // `finish` complete the item while the lock is still held. Never from the loop's thread.
    template <class T, class Start, class Finish>
    StatusOr<T> queryOne(Start&& start, Finish&& finish);

    const std::chrono::milliseconds deadline_;
    pa_threaded_mainloop* loop_ = nullptr;
    // Loop lock:
    pa_context* context_ = nullptr;
    bool stalled_ = false;
    bool wasReady_ = false;   // some context of ours has been ready before
    bool searching_ = false;  // the loop itself is looking for a server that was not there
    pa_time_event* reconnectTimer_ = nullptr;
    struct SourceListener {
        const void* owner;
        std::function<void()> onChange;
    };
    std::vector<SourceListener> sourceListeners_;  // loop lock
};

}  // namespace plumo
