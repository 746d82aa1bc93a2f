#pragma once

#include "support/TempDir.h"
#include "support/process/Process.h"

#include <string>
#include <vector>

namespace plumo::test {

// A private X display for one test or suite: starts Xvfb on a free display
// number, sets DISPLAY for this process while it lives, and stops it afterwards.
class XvfbServer {
  public:
    // `extraArguments` go to Xvfb as they stand ("-extension", "XTEST" turns one off).
    explicit XvfbServer(int width = 1280, int height = 800,
                        const std::vector<std::string>& extraArguments = {});
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }
    bool ok() const { return ok_; }

  private:
    TempDir dir_;
    Process process_;
    std::string display_;
    std::string previousDisplay_;
    bool hadDisplay_ = false;
    bool ok_ = false;
};

}  // namespace plumo::test
