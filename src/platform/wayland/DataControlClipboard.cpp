/*
 * Serves text as the Wayland clipboard, and the PRIMARY selection where possible, through a
 * data-control device on Plumo's connection. A template device wraps whichever protocol the
 * connection offers and turns its send, cancelled and finished events into calls on the clipboard.
 * setString keeps the text in shared strings and publishes new sources. Each reader's send request
 * becomes a Transfer that writes to a non-blocking pipe, resumed by a socket notifier and dropped
 * by a once-a-second stall check. Losing the connection or the device switches to the fallback
 * clipboard for good, after closing every transfer and handing it the current text.
 */
#include "platform/wayland/DataControlClipboard.h"

#include "platform/Log.h"
#include "platform/wayland/WaylandConnection.h"

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace plumo {

namespace {

// What text-reading programs ask for: the MIME type, then the X11 names that
// toolkits bridged from X still use.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING",
                                      "TEXT"};

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the
// program; the write's EPIPE is handled instead.
void ignoreBrokenPipes() {
    // Changes only the default action, so a handler or ignore setting installed elsewhere is left
    // as it is.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
}

// The generated functions of the two protocols differ only in their prefix.
#define PLUMO_DATA_CONTROL_PROTOCOL(Name, prefix, label)                                                 \
    struct Name {                                                                                        \
        using Manager = prefix##_manager_v1;                                                             \
        using Device = prefix##_device_v1;                                                               \
        using Source = prefix##_source_v1;                                                               \
        using Offer = prefix##_offer_v1;                                                                 \
        using DeviceListener = prefix##_device_v1_listener;                                              \
        using SourceListener = prefix##_source_v1_listener;                                              \
        static constexpr const char* name = label;                                                       \
        static constexpr std::uint32_t primarySince = prefix##_primary_since;                            \
        static Device* getDevice(Manager* m, wl_seat* seat) {                                            \
            return prefix##_manager_v1_get_data_device(m, seat);                                         \
        }                                                                                                \
        static Source* createSource(Manager* m) { return prefix##_manager_v1_create_data_source(m); }    \
        static void offer(Source* s, const char* type) { prefix##_source_v1_offer(s, type); }            \
        static void setSelection(Device* d, Source* s) { prefix##_device_v1_set_selection(d, s); }       \
        static void setPrimary(Device* d, Source* s) { prefix##_device_v1_set_primary_selection(d, s); } \
        static bool hasPrimary(Device* d) {                                                              \
            return wl_proxy_get_version(reinterpret_cast<wl_proxy*>(d)) >= primarySince;                 \
        }                                                                                                \
        static void listen(Device* d, const DeviceListener* l, void* data) {                             \
            prefix##_device_v1_add_listener(d, l, data);                                                 \
        }                                                                                                \
        static void listen(Source* s, const SourceListener* l, void* data) {                             \
            prefix##_source_v1_add_listener(s, l, data);                                                 \
        }                                                                                                \
        static void destroy(Device* d) { prefix##_device_v1_destroy(d); }                                \
        static void destroy(Source* s) { prefix##_source_v1_destroy(s); }                                \
        static void destroy(Offer* o) { prefix##_offer_v1_destroy(o); }                                  \
    };

// The protocol version from which each device has PRIMARY selection requests; hasPrimary compares
// the bound device's version with it.
constexpr std::uint32_t ext_data_control_primary_since = 1;
constexpr std::uint32_t zwlr_data_control_primary_since = 2;
PLUMO_DATA_CONTROL_PROTOCOL(ExtDataControl, ext_data_control, "ext-data-control-v1")
PLUMO_DATA_CONTROL_PROTOCOL(WlrDataControl, zwlr_data_control, "wlr-data-control-unstable-v1")
#undef PLUMO_DATA_CONTROL_PROTOCOL

}  // namespace

// One seat's data device under either protocol. It owns at most one source, the
// one that is (or was just made) the selection.
class DataControlClipboard::Device {
  public:
    // Callbacks the device makes from inside Wayland event dispatch. send passes ownership of the
    // pipe fd to the receiver.
    struct Events {
        std::function<void(int fd, bool primary)> send;
        std::function<void(bool primary)> cancelled;
        std::function<void()> finished;
    };
    virtual ~Device() = default;
    virtual const char* protocolName() const = 0;
    // Makes a new source offering `types` the selection (or the PRIMARY selection);
    // the previous source is dropped. Where the compositor has no PRIMARY selection
    // for data-control, that request is left out.
    virtual void setSelection(const char* const* types, std::size_t count, bool primary) = 0;
    // Sets that selection to nothing and drops the source held for it.
    virtual void clearSelection(bool primary) = 0;
    virtual bool hasPrimary() const = 0;
};

namespace {

// P is one of the protocol traits structs above, so one body serves both protocols.
template <class P>
class DeviceOf final : public DataControlClipboard::Device {
  public:
    DeviceOf(typename P::Manager* manager, wl_seat* seat, Events events)
        : manager_(manager), events_(std::move(events)) {
        device_ = P::getDevice(manager, seat);
        // The listener gets `this` as its data. The static callbacks cast it back, so events must
        // stop before this object is destroyed.
        P::listen(device_, &deviceListener, this);
    }
    ~DeviceOf() override {
        // Sources go before the device that set them.
        dropSource(false);
        dropSource(true);
        P::destroy(device_);
    }

    const char* protocolName() const override { return P::name; }
    bool hasPrimary() const override { return P::hasPrimary(device_); }

    void setSelection(const char* const* types, std::size_t count, bool primary) override {
        if (primary && !hasPrimary())
            return;
        typename P::Source* source = P::createSource(manager_);
        // The listener is attached before the source is offered or set, so no send or cancelled
        // event finds it unlistened.
        P::listen(source, &sourceListener, this);
        for (std::size_t i = 0; i < count; ++i) P::offer(source, types[i]);
        if (primary)
            P::setPrimary(device_, source);
        else
            P::setSelection(device_, source);
        // The replaced source would only be told it was cancelled.
        dropSource(primary);
        (primary ? primary_ : source_) = source;
    }

    void clearSelection(bool primary) override {
        if (primary && !hasPrimary())
            return;
        if (primary)
            P::setPrimary(device_, nullptr);
        else
            P::setSelection(device_, nullptr);
        dropSource(primary);
    }

  private:
    void dropSource(bool primary) {
        // A reference to the member, so the nullptr below clears the right slot.
        typename P::Source*& source = primary ? primary_ : source_;
        if (source)
            P::destroy(source);
        source = nullptr;
    }

    // Nothing to do here; the offer is freed when the selection event announces it.
    static void dataOffer(void*, typename P::Device*, typename P::Offer*) {}
    // Other clients' offers are of no use here; each is freed when announced.
    static void selection(void*, typename P::Device*, typename P::Offer* offer) {
        if (offer)
            P::destroy(offer);
    }
    static void finished(void* data, typename P::Device*) {
        static_cast<DeviceOf*>(data)->events_.finished();
    }
    static void send(void* data, typename P::Source* source, const char*, std::int32_t fd) {
        auto* self = static_cast<DeviceOf*>(data);
        // A send for a source this device no longer holds still hands over an fd. Closing it lets
        // the reader see end of file instead of waiting.
        if (source == nullptr || (source != self->source_ && source != self->primary_)) {
            ::close(fd);
            return;
        }
        self->events_.send(fd, source == self->primary_);
    }
    static void cancelled(void* data, typename P::Source* source) {
        auto* self = static_cast<DeviceOf*>(data);
        if (source == nullptr || (source != self->source_ && source != self->primary_))
            return;
        // Worked out before dropSource clears the member it compares against.
        const bool primary = source == self->primary_;
        self->dropSource(primary);
        self->events_.cancelled(primary);
    }

    // The device listener slots, in protocol order, are data_offer, selection, finished and
    // primary_selection. The one selection handler frees offers for both kinds of selection.
    static constexpr typename P::DeviceListener deviceListener{dataOffer, selection, finished, selection};
    static constexpr typename P::SourceListener sourceListener{send, cancelled};

    typename P::Manager* manager_;
    typename P::Device* device_ = nullptr;
    typename P::Source* source_ = nullptr;
    typename P::Source* primary_ = nullptr;
    Events events_;
};

}  // namespace

// One reader's pending write: the pipe, the text being sent, how far it has got and when it last
// moved.
struct DataControlClipboard::Transfer {
    int fd = -1;
    // Shared, so the text stays alive for this reader even after setString replaces text_ or a
    // cancellation resets it.
    std::shared_ptr<const std::string> text;
    std::size_t written = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    // Starts at creation, so a reader that never takes a byte is dropped stallTimeout after its
    // request.
    std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
};

std::unique_ptr<DataControlClipboard> DataControlClipboard::create(
    std::shared_ptr<WaylandConnection> connection, Clipboard& fallback) {
    // A lost connection or a missing seat leaves nothing to bind the device to.
    if (!connection || connection->lost() || !connection->seat())
        return nullptr;
    if (!connection->extDataControl() && !connection->wlrDataControl())
        return nullptr;
    return std::unique_ptr<DataControlClipboard>(new DataControlClipboard(std::move(connection), fallback));
}

DataControlClipboard::DataControlClipboard(std::shared_ptr<WaylandConnection> connection, Clipboard& fallback)
    : connection_(std::move(connection)), fallback_(fallback) {
    // Done before any source exists, so the first send cannot end the program on a closed pipe.
    ignoreBrokenPipes();
    Device::Events events{
        [this](int fd, bool primary) { send(fd, primary); },
        [this](bool primary) { cancelled(primary); },
        // Deferred: the device must not be destroyed inside its own callback.
        [watch = lifetime_.watch()] {
            // The watch yields no object once the clipboard is destroyed, so the deferred call
            // then does nothing.
            QTimer::singleShot(0, [watch] {
                if (DataControlClipboard* self = watch.get())
                    self->fallBack("the compositor ended Plumo's clipboard device");
            });
        },
    };
    // ext-data-control-v1 is preferred when both protocols are present.
    if (auto* ext = connection_->extDataControl())
        device_ = std::make_unique<DeviceOf<ExtDataControl>>(ext, connection_->seat(), std::move(events));
    else
        device_ = std::make_unique<DeviceOf<WlrDataControl>>(connection_->wlrDataControl(),
                                                             connection_->seat(), std::move(events));
    connection_->addLostHandler([watch = lifetime_.watch()] {
        if (DataControlClipboard* self = watch.get())
            self->fallBack("the compositor closed Plumo's connection");
    });
    // Sends the get-device request now instead of waiting for some later flush.
    connection_->flush();

    // Created stopped. pump starts it when a write has to wait, and finish stops it once no
    // transfer is left.
    stallTimer_ = std::make_unique<QTimer>();
    stallTimer_->setInterval(std::chrono::seconds(1));
    QObject::connect(stallTimer_.get(), &QTimer::timeout, [this] { dropStalled(); });
}

DataControlClipboard::~DataControlClipboard() {
    while (!transfers_.empty()) finish(*transfers_.front());
    // The device and its sources are destroyed before the final flush, so their destroy requests
    // are sent.
    device_.reset();
    if (connection_)
        connection_->flush();
}

const char* DataControlClipboard::protocolName() const {
    return device_ ? device_->protocolName() : "none";
}

void DataControlClipboard::clearContents() {
    // Once fallen back, every call goes to the fallback clipboard.
    if (fellBack_)
        return fallback_.clearContents();
    text_.reset();
    primaryText_.reset();
    // Both are cleared; the PRIMARY call returns at once where the device has none.
    device_->clearSelection(false);
    device_->clearSelection(true);
    connection_->flush();
}

bool DataControlClipboard::setString(const std::string& text) {
    if (fellBack_)
        return fallback_.setString(text);
    // A fresh string every time, so transfers still running keep sending the text they started
    // with.
    text_ = std::make_shared<const std::string>(text);
    device_->setSelection(kTextTypes, std::size(kTextTypes), false);
    // The PRIMARY selection too: where the focused window is not known the paste is
    // Shift+Insert, which some terminals answer from PRIMARY.
    if (device_->hasPrimary()) {
        // Both selections share one string, but each keeps its own pointer. A cancellation of one
        // leaves the other served.
        primaryText_ = text_;
        device_->setSelection(kTextTypes, std::size(kTextTypes), true);
    }
    connection_->flush();
    // Readers fetch the text later through send events, so there is no failure to report here.
    return true;
}

void DataControlClipboard::cancelled(bool primary) {
    // Another client owns that selection now; the text is no longer needed for it.
    (primary ? primaryText_ : text_).reset();
}

void DataControlClipboard::fallBack(const char* why) {
    // Runs once. Both the lost-connection handler and the device's finished event can lead here.
    if (fellBack_)
        return;
    fellBack_ = true;
    // The single log line for the switch; later calls skip straight to the fallback.
    printLine(std::string("[Clipboard] ") + why + "; the text goes to the X11 or Qt clipboard from now on.");
    while (!transfers_.empty()) finish(*transfers_.front());
    if (!connection_->lost())
        device_.reset();
    // The text being served moves to the fallback, so a copy made before the switch is not lost.
    if (text_)
        fallback_.setString(*text_);
    // Cleared so serving() reports false and late send events find nothing to write.
    text_.reset();
    primaryText_.reset();
}

void DataControlClipboard::send(int fd, bool primary) {
    const std::shared_ptr<const std::string>& text = primary ? primaryText_ : text_;
    // Nothing to serve, because the selection was cleared or taken by another client. Closing at
    // once gives the reader end of file.
    if (!text) {
        ::close(fd);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Without O_NONBLOCK a reader that never reads would block the main thread inside write.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(fd);
        return;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->fd = fd;
    transfer->text = text;
    // The reference stays valid after the move, since the list holds the Transfer by unique_ptr.
    Transfer& t = *transfer;
    transfers_.push_back(std::move(transfer));
    // The first write happens at once; a short text usually fits in the pipe in one call.
    pump(t);
}

void DataControlClipboard::pump(Transfer& transfer) {
    const std::string& text = *transfer.text;
    // Partial writes advance `written`. For a 10-byte text, a write of 4 leaves 6 for the next
    // round.
    while (transfer.written < text.size()) {
        const ssize_t n =
            ::write(transfer.fd, text.data() + transfer.written, text.size() - transfer.written);
        if (n > 0) {
            transfer.written += static_cast<std::size_t>(n);
            transfer.lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // The reader has not caught up: go on when the pipe has room.
            if (!transfer.notifier) {
                transfer.notifier = std::make_unique<QSocketNotifier>(transfer.fd, QSocketNotifier::Write);
                // The raw Transfer pointer stays valid for as long as the notifier can fire.
                // finish disables and detaches the notifier before the Transfer is freed.
                QObject::connect(transfer.notifier.get(), &QSocketNotifier::activated,
                                 [this, t = &transfer] { pump(*t); });
            }
            // The stall check runs only while some transfer is waiting on a full pipe.
            if (!stallTimer_->isActive())
                stallTimer_->start();
            return;
        }
        break;  // the reader went away (EPIPE) or the pipe failed: nothing more to do
    }
    // Reached both when every byte is written and after a write error; closing the fd tells the
    // reader the text is complete.
    finish(transfer);
}

void DataControlClipboard::finish(Transfer& transfer) {
    if (transfer.notifier) {
        // Disabled first, so no further activation reaches pump for a Transfer about to be freed.
        transfer.notifier->setEnabled(false);
        // This may run inside the notifier's own signal.
        transfer.notifier.release()->deleteLater();
    }
    ::close(transfer.fd);
    // Removing frees the Transfer, so callers must not touch it after finish returns.
    transfers_.remove_if([&](const std::unique_ptr<Transfer>& t) { return t.get() == &transfer; });
    if (transfers_.empty() && stallTimer_)
        stallTimer_->stop();
}

void DataControlClipboard::dropStalled() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        // The iterator moves on before finish can erase the current element, so the loop stays
        // valid.
        Transfer& transfer = **it++;
        // Checked once a second against the last progress time. With a 30-second timeout, a reader
        // idle for 30.4 seconds is dropped at the next tick.
        if (now - transfer.lastProgress >= stallTimeout)
            finish(transfer);
    }
}

}  // namespace plumo
