#pragma once

#include "platform/Error.h"

namespace plumo {

// Registration of Plumo as a program started at login.
class LoginItem {
  public:
    virtual ~LoginItem() = default;
    virtual Result<void> registerItem() = 0;
    virtual Result<void> unregisterItem() = 0;
};

}  // namespace plumo
