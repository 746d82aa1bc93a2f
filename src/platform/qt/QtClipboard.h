#pragma once

#include "platform/Clipboard.h"

namespace plumo {

// The Qt clipboard's CLIPBOARD selection, as plain text, and the PRIMARY selection
// alike where the platform has one (see PasteShortcut). Needs the application
// object; on X11 the event loop must run for other programs to read the text.
class QtClipboard final : public Clipboard {
  public:
    void clearContents() override;
    bool setString(const std::string& text) override;
};

}  // namespace plumo
