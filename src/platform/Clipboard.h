#pragma once

#include <string>

namespace plumo {

// The general pasteboard (X11 CLIPBOARD selection), plain text. Main thread.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual void clearContents() = 0;
    // Puts the text on the clipboard; the result says whether it was taken.
    virtual bool setString(const std::string& text) = 0;
};

}  // namespace plumo
