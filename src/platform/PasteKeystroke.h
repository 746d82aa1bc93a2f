#pragma once

namespace plumo {

// Types the paste shortcut into whatever has the keyboard focus (X11: XTest
// Control_L down, v down, v up, Control_L up). Events that cannot be made are
// skipped; nothing is reported. Main thread.
class PasteKeystroke {
  public:
    virtual ~PasteKeystroke() = default;
    virtual void postPasteKeystrokes() = 0;
};

}  // namespace plumo
