#pragma once

#include "platform/Clipboard.h"
#include "platform/Lifetime.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

class QTimer;

namespace plumo {

class WaylandConnection;

// The Wayland clipboard through a data-control protocol on Plumo's own connection:
// ext-data-control-v1 where the compositor offers it, else the wlroots
// zwlr-data-control-unstable-v1 (the two have the same shape). Plumo becomes the
// source of the seat's selection without needing the keyboard focus, offers the text
// as UTF-8 plain text under the usual type names and serves it until another client
// replaces the selection. The text is the PRIMARY selection too where the protocol
// version has one (see PasteShortcut); that lasts until another client selects text.
//
// Every transfer writes to its pipe without blocking, driven by the event loop, so a
// reader that never reads holds up nothing but itself; one that makes no progress for
// `stallTimeout` is given up. When the compositor drops the connection (or the seat's
// device goes away) the text, and every later one, goes to `fallback`, with one log
// line. Main thread only.
class DataControlClipboard final : public Clipboard {
  public:
    static constexpr std::chrono::seconds stallTimeout{30};

    // None when the connection offers no data-control protocol or no seat.
    static std::unique_ptr<DataControlClipboard> create(std::shared_ptr<WaylandConnection> connection,
                                                        Clipboard& fallback);
    ~DataControlClipboard() override;

    void clearContents() override;
    bool setString(const std::string& text) override;

    // "ext-data-control-v1" or "wlr-data-control-unstable-v1".
    const char* protocolName() const;
    // Whether Plumo's text is the seat's selection right now.
    bool serving() const { return text_ != nullptr && !fellBack_; }
    // Whether the text now goes to the fallback.
    bool fellBack() const { return fellBack_; }
    std::size_t transfersInProgress() const { return transfers_.size(); }

    class Device;

  private:
    struct Transfer;
    DataControlClipboard(std::shared_ptr<WaylandConnection> connection, Clipboard& fallback);
    void send(int fd, bool primary);
    void cancelled(bool primary);
    void fallBack(const char* why);
    void pump(Transfer& transfer);
    void finish(Transfer& transfer);
    void dropStalled();

    std::shared_ptr<WaylandConnection> connection_;
    Clipboard& fallback_;
    std::unique_ptr<Device> device_;
    std::shared_ptr<const std::string> text_;
    std::shared_ptr<const std::string> primaryText_;
    std::list<std::unique_ptr<Transfer>> transfers_;
    std::unique_ptr<QTimer> stallTimer_;
    bool fellBack_ = false;
    Lifetime<DataControlClipboard> lifetime_{this};
};

}  // namespace plumo
