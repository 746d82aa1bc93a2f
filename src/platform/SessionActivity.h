#pragma once

#include <functional>

namespace plumo {

// Whether Plumo's own login session is the active one: the session at the
// machine's screen and keyboard. Other users' sessions (after a switch of user)
// make it inactive. Main thread only.
class SessionActivity {
  public:
    virtual ~SessionActivity() = default;

    virtual bool active() const = 0;
    // Called on the main thread at each change of active(), after it has changed.
    virtual void onChange(std::function<void(bool active)> handler) = 0;
};

}  // namespace plumo
