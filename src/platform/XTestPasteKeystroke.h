#pragma once

#include "platform/PasteKeystroke.h"

namespace plumo {

// Types Ctrl+V through the XTest extension on the display named by DISPLAY,
// which delivers it to the window that has the keyboard focus.
class XTestPasteKeystroke final : public PasteKeystroke {
  public:
    void postPasteKeystrokes() override;
};

}  // namespace plumo
