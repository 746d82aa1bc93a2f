/*
 * Turns libpulse's asynchronous client API into blocking calls with a deadline, on a threaded main
 * loop. A caller takes the loop lock, connectLocked makes or waits for a ready context, runLocked
 * starts one operation whose callback fills a Collected buffer or an int, and awaitLocked sleeps
 * on the loop's signal until the operation ends or time runs out. A missed deadline sets stalled_,
 * which fails later calls at once until a probe answer or a context state change clears it. State
 * and subscription callbacks run on the loop thread, notify source listeners and, while any exist,
 * arm a reconnect timer.
 */
#include "platform/pulse/PulseConnection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include <sys/time.h>

namespace plumo {
namespace {

// Gives an empty string when the list or the key is missing, so callers test presence with
// empty().
std::string property(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
}

// A null name or description becomes an empty string, and a source is a monitor exactly when
// monitor_of_sink names a sink.
PulseConnection::SourceInfo toSourceInfo(const pa_source_info& i) {
    PulseConnection::SourceInfo info;
    info.index = i.index;
    info.name = i.name ? i.name : "";
    info.description = i.description ? i.description : "";
    info.isMonitor = i.monitor_of_sink != PA_INVALID_INDEX;
    info.card = i.card;
    info.sampleRate = i.sample_spec.rate;
    info.channels = i.sample_spec.channels;
    info.channelMap = i.channel_map;
    info.formFactor = property(i.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    info.bus = property(i.proplist, PA_PROP_DEVICE_BUS);
    return info;
}

PulseConnection::SinkInfo toSinkInfo(const pa_sink_info& i) {
    // The whole pa_cvolume is kept, with its channel count, so callers can read and write back
    // individual channels.
    return PulseConnection::SinkInfo{i.index, i.name ? i.name : "", i.mute != 0, i.volume};
}

struct CardProperties {
    std::string formFactor, bus;
};

CardProperties toCardProperties(const pa_card_info& card) {
    return CardProperties{property(card.proplist, PA_PROP_DEVICE_FORM_FACTOR),
                          property(card.proplist, PA_PROP_DEVICE_BUS)};
}

// What one list or info query collects; the callbacks run on the loop's thread.
template <class T>
struct Collected {
    // Stays empty when the server lists nothing.
    std::vector<T> items;
    // 0, or the negated context error of a failed query.
    int error = 0;
};

// libpulse calls this once per item with eol 0 and once more at the end with eol 1, or negative on
// failure, so list and single-item queries share it. Each item is converted at once because info
// is only valid during the callback.
template <class T, class Info, T (*convert)(const Info&)>
void collect(pa_context* context, const Info* info, int eol, void* userdata) {
    auto* result = static_cast<Collected<T>*>(userdata);
    if (eol < 0) {
        result->error = -pa_context_errno(context);
    } else if (eol == 0 && info) {
        result->items.push_back(convert(*info));
    }
}

// Takes the loop as userdata, so timer and operation callbacks can wake a waiter without a
// connection pointer.
void signalLoop(void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Writes 0, or the negated context error, into the int the caller passed as userdata.
void onSuccess(pa_context* context, int success, void* userdata) {
    *static_cast<int*>(userdata) = success ? 0 : -pa_context_errno(context);
}

// The first argument wins when set: errorOr(0, -5) gives -5 and errorOr(-3, -5) gives -3.
int errorOr(int error, int fallback) {
    return error != 0 ? error : fallback;
}

}  // namespace

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_) {
    pa_threaded_mainloop_lock(loop_);
}
PulseConnection::Lock::~Lock() {
    pa_threaded_mainloop_unlock(loop_);
}

PulseConnection::PulseConnection(std::string threadName, std::chrono::milliseconds deadline)
    : deadline_(deadline), loop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_set_name(loop_, threadName.c_str());
    // The thread runs from here on, but no context exists until a blocking call or connect() needs
    // one.
    pa_threaded_mainloop_start(loop_);
}

PulseConnection::~PulseConnection() {
    // The timer and listeners go first, under the lock, so no loop callback reaches them while the
    // object is torn down.
    pa_threaded_mainloop_lock(loop_);
    if (reconnectTimer_) {
        pa_threaded_mainloop_get_api(loop_)->time_free(reconnectTimer_);
        reconnectTimer_ = nullptr;
    }
    sourceListeners_.clear();
    dropContextLocked();
    pa_threaded_mainloop_unlock(loop_);
    // libpulse requires the lock to be released before stopping, since stopping joins the loop
    // thread.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::inLoopThread() const {
    return pa_threaded_mainloop_in_thread(loop_) != 0;
}

pa_context* PulseConnection::contextLocked() {
    // Null both with no context and while one is still connecting or has failed, so only READY
    // counts as connected.
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY ? context_ : nullptr;
}
void PulseConnection::signalLocked() {
    pa_threaded_mainloop_signal(loop_, 0);
}

std::chrono::steady_clock::time_point PulseConnection::deadlineLocked() const {
    // Counted from this call, so connectLocked and awaitLocked each get their own, and one
    // blocking call that connects and then queries can wait more than one deadline in all.
    return std::chrono::steady_clock::now() + deadline_;
}

bool PulseConnection::waitLocked(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    // A deadline already past counts as a miss without any wait.
    if (left <= std::chrono::steady_clock::duration::zero()) {
        markStalledLocked();
        return false;
    }
    // A timer on the loop wakes us at the deadline if nothing else does first.
    struct timeval when {};
    pa_gettimeofday(&when);
    pa_timeval_add(
        &when, static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) { signalLoop(loop); }, loop_);
    // Releases the loop lock while asleep; any signal wakes it, so the outcome rests only on the
    // clock check below.
    pa_threaded_mainloop_wait(loop_);
    // Freed at once, so a timer left from an early wake never signals a later wait.
    api->time_free(timer);
    // A wake before the deadline means some callback signalled; the caller rechecks its own
    // condition.
    if (std::chrono::steady_clock::now() < deadline)
        return true;
    markStalledLocked();
    return false;
}

// Leaves one question with the server: its answer, or the end of the connection,
// ends the stall. Until then no caller waits on the server again.
void PulseConnection::markStalledLocked() {
    // At most one probe is outstanding at a time.
    if (stalled_)
        return;
    // A connection that has already ended is no stall: the next call connects anew.
    if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        return;
    stalled_ = true;
    if (!contextLocked())
        return;  // still connecting: the context's next state change ends the stall
    // The probe's callback runs on the loop thread with the lock held, so it can clear stalled_
    // and call the listeners directly.
    pa_operation* probe = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info*, void* self) {
            auto* connection = static_cast<PulseConnection*>(self);
            connection->stalled_ = false;
            // What was refused meanwhile (a restore of the output, say) can be done now.
            connection->tellSourceListenersLocked();
        },
        this);
    if (probe)
        pa_operation_unref(probe);
    else
        stalled_ = false;
}

int PulseConnection::lastErrorLocked() {
    // With no context the error is connection terminated, and a context with no recorded error
    // gives unknown, so this never returns 0.
    int error = context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED;
    return -(error != 0 ? error : PA_ERR_UNKNOWN);
}

void PulseConnection::dropContextLocked() {
    if (!context_)
        return;
    // Callbacks are detached first, so the disconnect's own state change never reaches
    // onContextState or schedules a reconnect.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    // Only ends the connection: libpulse frees it on the loop's thread, so this
    // never waits on the server (a stalled one included).
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    // The next context starts unstalled.
    stalled_ = false;
}

void PulseConnection::onContextState(pa_context* context, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    pa_context_state_t state = pa_context_get_state(context);
    // Any news from the server ends a stall.
    if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state))
        connection->stalled_ = false;
    if (state == PA_CONTEXT_READY) {
        // wasReady_ tells a reconnection apart from the first connection, which listeners hear of
        // only when the loop found the server itself.
        bool reconnected = connection->wasReady_;
        const bool found = connection->searching_;
        connection->wasReady_ = true;
        connection->searching_ = false;
        if (!connection->sourceListeners_.empty()) {
            // A subscription belongs to one context, so each new ready context subscribes again
            // while listeners exist.
            if (pa_operation* o =
                    pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
                pa_operation_unref(o);
            // A new server numbers its sources anew, and a server found at last by the
            // loop's own search is news too: the listeners look again.
            if (reconnected || found)
                connection->tellSourceListenersLocked();
        }
    } else if (!PA_CONTEXT_IS_GOOD(state) && !connection->sourceListeners_.empty()) {
        // Failure or termination while anyone listens starts the half-second retry.
        connection->scheduleReconnectLocked();
    }
    // Wakes a caller blocked in connectLocked, which then rechecks the state.
    connection->signalLocked();
}

// While someone listens for source changes, a lost server is looked for again
// every half second, so that the listeners hear of its return.
void PulseConnection::scheduleReconnectLocked() {
    // A pending timer already covers this request.
    if (reconnectTimer_)
        return;
    struct timeval when {};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, 500 * PA_USEC_PER_MSEC);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    reconnectTimer_ = api->time_new(
        api, &when,
        [](pa_mainloop_api* a, pa_time_event* e, const struct timeval*, void* self) {
            auto* connection = static_cast<PulseConnection*>(self);
            // The one-shot timer frees itself and clears reconnectTimer_, so a later call can arm
            // another.
            a->time_free(e);
            connection->reconnectTimer_ = nullptr;
            if (connection->sourceListeners_.empty() || connection->contextLocked())
                return;
            if (connection->context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(connection->context_)))
                return;  // a connection is being made already
            // Marks the loop's own search, so reaching READY tells the listeners even on a first
            // connection.
            connection->searching_ = true;
            // Only a failure to begin connecting rearms here; a later failure reaches
            // onContextState, which rearms then.
            if (connection->startContextLocked() != 0)
                connection->scheduleReconnectLocked();
        },
        this);
}

void PulseConnection::tellSourceListenersLocked() {
    // Listeners run on the loop thread with the lock held, in the order they were added.
    for (const auto& listener : sourceListeners_) listener.onChange();
}

int PulseConnection::startContextLocked() {
    // Any previous context is dropped first, so at most one exists.
    dropContextLocked();
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Plumo");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "plumo");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Plumo", properties);
    pa_proplist_free(properties);
    if (!context_)
        return -PA_ERR_INTERNAL;

    pa_context_set_state_callback(context_, onContextState, this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
            // The event is split into the kind of object and the new, change or remove type.
            auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            // Only arrivals and departures change the device list; "change" events
            // (volume, suspension) would only cause needless refreshes.
            if (facility != PA_SUBSCRIPTION_EVENT_SOURCE || type == PA_SUBSCRIPTION_EVENT_CHANGE)
                return;
            static_cast<PulseConnection*>(self)->tellSourceListenersLocked();
        },
        this);
    // Never start a sound server of our own: only the session's server counts.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        int error = lastErrorLocked();
        dropContextLocked();
        return error;
    }
    return 0;
}

int PulseConnection::connectLocked() {
    if (contextLocked())
        return 0;
    // A stalled server fails at once instead of costing another full deadline.
    if (stalledLocked())
        return -PA_ERR_TIMEOUT;
    // A connection still being made (one that missed an earlier deadline, or the
    // loop's own reconnection) is waited for rather than begun again.
    if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        // Only a missing or failed context is replaced; one still connecting is waited on below.
        if (int status = startContextLocked(); status != 0)
            return status;
    }
    auto deadline = deadlineLocked();
    for (;;) {
        pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY)
            return 0;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            int error = lastErrorLocked();
            // The failed context is dropped, so the next call starts afresh.
            dropContextLocked();
            return error;
        }
        // waitLocked has already marked the stall; the half-made context is kept for the next
        // call.
        if (!waitLocked(deadline))
            return -PA_ERR_TIMEOUT;
    }
}

// `start(context, &result)` begins one operation; callbacks may store a failure in `result`.
template <class Start>
int PulseConnection::runLocked(Start&& start) {
    int result = 0;
    // A nonzero await status yields the operation's own stored failure when there is one:
    // cancelled with result -7 gives -7, and success with result -3 gives -3.
    int status = awaitLocked(start(context_, &result));
    return status != 0 ? errorOr(result, status) : result;
}

// Connects if need be and runs one operation, the loop locked for both.
template <class Start>
int PulseConnection::runConnected(Start&& start) {
    if (inLoopThread())
        return -PA_ERR_BADSTATE;
    Lock lock(*this);
    if (int status = connectLocked(); status != 0)
        return status;
    return runLocked(std::forward<Start>(start));
}

int PulseConnection::awaitLocked(pa_operation* operation) {
    // A null operation means libpulse did not send the request, and the context's error says why.
    if (!operation)
        return lastErrorLocked();
    pa_operation_set_state_callback(
        operation, [](pa_operation*, void* loop) { signalLoop(loop); }, loop_);
    auto deadline = deadlineLocked();
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        // A stall marked by another waiter while this one slept ends this wait too, so only the
        // first waiter pays the full deadline.
        if (stalledLocked() || !waitLocked(deadline)) {
            // Cancelled, its callbacks never touch the caller's data, which goes now.
            pa_operation_set_state_callback(operation, nullptr, nullptr);
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            return -PA_ERR_TIMEOUT;
        }
    }
    // A cancelled operation is one the context dropped, reported as a lost connection.
    bool cancelled = pa_operation_get_state(operation) == PA_OPERATION_CANCELLED;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    return cancelled ? -PA_ERR_CONNECTIONTERMINATED : 0;
}

std::string PulseConnection::describeError(int status) {
    // Accepts either sign, so -PA_ERR_TIMEOUT and PA_ERR_TIMEOUT read the same.
    int code = status < 0 ? -status : status;
    std::string serverWords = pa_strerror(code) ? pa_strerror(code) : "unknown error";
    switch (code) {
        case PA_ERR_TIMEOUT:
            return "The sound server does not answer.";
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_INVALIDSERVER:
            return "No sound server is running (" + serverWords + ").";
        case PA_ERR_CONNECTIONTERMINATED:
            return "The connection to the sound server was lost (" + serverWords + ").";
        case PA_ERR_ACCESS:
            return "The sound server refused access (" + serverWords + ").";
        default:
            return "The sound server reported an error (" + serverWords + ").";
    }
}

int PulseConnection::connect() {
    if (inLoopThread())
        return -PA_ERR_BADSTATE;
    Lock lock(*this);
    return connectLocked();
}

// Fills the form factor and bus from the card when the source itself does not say.
int PulseConnection::completeSourceInfoLocked(SourceInfo& info) {
    // Nothing to do when the source names both properties itself or belongs to no card.
    if ((!info.formFactor.empty() && !info.bus.empty()) || info.card == PA_INVALID_INDEX)
        return 0;
    Collected<CardProperties> cards;
    // Runs inside the caller's lock and connection. sources() and the single-source queries
    // discard this status and keep the source's own properties.
    int status = runLocked([&](pa_context* c, int*) {
        return pa_context_get_card_info_by_index(
            c, info.card, collect<CardProperties, pa_card_info, toCardProperties>, &cards);
    });
    // Any failure leaves info untouched; a card that simply is not listed gives errorOr(0, 0),
    // which is 0.
    if (status != 0 || cards.error != 0 || cards.items.empty())
        return errorOr(status, cards.error);
    if (info.formFactor.empty())
        info.formFactor = cards.items.front().formFactor;
    if (info.bus.empty())
        info.bus = cards.items.front().bus;
    return 0;
}

StatusOr<std::vector<PulseConnection::SourceInfo>> PulseConnection::sources() {
    if (inLoopThread())
        return {-PA_ERR_BADSTATE, {}};
    Lock lock(*this);
    if (int status = connectLocked(); status != 0)
        return {status, {}};
    Collected<SourceInfo> result;
    int status = runLocked([&](pa_context* c, int*) {
        return pa_context_get_source_info_list(c, collect<SourceInfo, pa_source_info, toSourceInfo>, &result);
    });
    // A failed listing returns no sources, even if some items arrived before the error.
    if (status = errorOr(status, result.error); status != 0)
        return {status, {}};
    // A card that cannot be read leaves the source as it describes itself.
    for (auto& info : result.items) completeSourceInfoLocked(info);
    return {0, std::move(result.items)};
}

template <class T, class Start, class Finish>
StatusOr<T> PulseConnection::queryOne(Start&& start, Finish&& finish) {
    if (inLoopThread())
        return {-PA_ERR_BADSTATE, {}};
    Lock lock(*this);
    if (int status = connectLocked(); status != 0)
        return {status, {}};
    Collected<T> result;
    // start receives the Collected buffer in place of the int, so a failure lands in result.error
    // through collect.
    int status = runLocked([&](pa_context* c, int*) { return start(c, &result); });
    status = errorOr(status, result.error);
    if (status == 0 && result.items.empty())
        status = -PA_ERR_NOENTITY;
    if (status != 0)
        return {status, {}};
    // finish runs with the lock still held, which completeSourceInfoLocked needs for its own card
    // query.
    finish(result.items.front());
    return {0, std::move(result.items.front())};
}

StatusOr<PulseConnection::SourceInfo> PulseConnection::source(std::uint32_t index) {
    return queryOne<SourceInfo>(
        [&](pa_context* c, void* collected) {
            return pa_context_get_source_info_by_index(
                c, index, collect<SourceInfo, pa_source_info, toSourceInfo>, collected);
        },
        [this](SourceInfo& info) { completeSourceInfoLocked(info); });
}

StatusOr<PulseConnection::SourceInfo> PulseConnection::sourceByName(const std::string& name) {
    return queryOne<SourceInfo>(
        [&](pa_context* c, void* collected) {
            return pa_context_get_source_info_by_name(
                c, name.c_str(), collect<SourceInfo, pa_source_info, toSourceInfo>, collected);
        },
        [this](SourceInfo& info) { completeSourceInfoLocked(info); });
}

StatusOr<PulseConnection::SinkInfo> PulseConnection::sink(std::uint32_t index) {
    return queryOne<SinkInfo>(
        [&](pa_context* c, void* collected) {
            return pa_context_get_sink_info_by_index(c, index, collect<SinkInfo, pa_sink_info, toSinkInfo>,
                                                     collected);
        },
        [](SinkInfo&) {});
}

StatusOr<PulseConnection::SinkInfo> PulseConnection::sinkByName(const std::string& name) {
    return queryOne<SinkInfo>(
        [&](pa_context* c, void* collected) {
            return pa_context_get_sink_info_by_name(c, name.c_str(),
                                                    collect<SinkInfo, pa_sink_info, toSinkInfo>, collected);
        },
        [](SinkInfo&) {});
}

StatusOr<PulseConnection::ServerInfo> PulseConnection::serverInfo() {
    ServerInfo info;
    int status = runConnected([&](pa_context* c, int*) {
        return pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* i, void* userdata) {
                auto* out = static_cast<ServerInfo*>(userdata);
                // A null info leaves both names empty, which PulseAudioHardware reads as no
                // default device.
                if (!i)
                    return;
                out->defaultSourceName = i->default_source_name ? i->default_source_name : "";
                out->defaultSinkName = i->default_sink_name ? i->default_sink_name : "";
            },
            &info);
    });
    if (status != 0)
        return {status, {}};
    return {0, std::move(info)};
}

int PulseConnection::setSinkMute(std::uint32_t index, bool muted) {
    return runConnected([&](pa_context* c, int* result) {
        // onSuccess writes the outcome into runLocked's result.
        return pa_context_set_sink_mute_by_index(c, index, muted ? 1 : 0, onSuccess, result);
    });
}

int PulseConnection::setSinkVolume(std::uint32_t index, const pa_cvolume& volume) {
    return runConnected([&](pa_context* c, int* result) {
        return pa_context_set_sink_volume_by_index(c, index, &volume, onSuccess, result);
    });
}

int PulseConnection::moveSourceOutput(std::uint32_t sourceOutputIndex, std::uint32_t sourceIndex) {
    return runConnected([&](pa_context* c, int* result) {
        return pa_context_move_source_output_by_index(c, sourceOutputIndex, sourceIndex, onSuccess, result);
    });
}

int PulseConnection::subscribeToSourceChanges(const void* owner, std::function<void()> onChange) {
    if (inLoopThread())
        return -PA_ERR_BADSTATE;
    Lock lock(*this);
    // Kept even when connecting fails, so the listener is called once the reconnect timer finds
    // the server.
    sourceListeners_.push_back({owner, std::move(onChange)});
    if (int status = connectLocked(); status != 0) {
        // Not there yet: the loop keeps looking and the listener hears when it is.
        scheduleReconnectLocked();
        return status;
    }
    // A connection made just now has subscribed already; asking twice is harmless.
    return runLocked([](pa_context* c, int* result) {
        return pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE, onSuccess, result);
    });
}

void PulseConnection::removeSourceChangeListeners(const void* owner) {
    // The loop lock cannot be taken on its own thread, so a call from there leaves the list
    // unchanged.
    if (inLoopThread())
        return;
    Lock lock(*this);
    // Removes every listener with this owner; listeners run only with the lock held, so none is
    // running meanwhile.
    std::erase_if(sourceListeners_, [&](const SourceListener& listener) { return listener.owner == owner; });
}

}  // namespace plumo
