#pragma once

#include "support/TempDir.h"
#include "support/process/Process.h"

#include <optional>
#include <string>
#include <vector>

namespace plumo::test {

// The real `plumo` program as a new user starts it: empty folders of its own
// (configuration, data, Documents, runtime), the update server and the model hub out
// of reach, and a D-Bus session of its own with the accessibility bus. The test reads
// its windows' texts and presses its buttons over that bus (plumo_atspi.py), as
// assistive technology does: a press moves no keyboard focus, on any Qt platform.
class PlumoProgram {
  public:
    PlumoProgram();
    ~PlumoProgram();
    PlumoProgram(const PlumoProgram&) = delete;
    PlumoProgram& operator=(const PlumoProgram&) = delete;

    // The user's home; its Documents folder holds the downloaded models.
    const TempDir& home() const { return home_; }
    // Starts it, with these entries added to the environment ("NAME=value") or taken
    // out of it ("-NAME"). False when its D-Bus session did not come up.
    bool start(const std::vector<std::string>& environment);
    bool running() const { return plumo_ && plumo_->running(); }
    std::string log() const { return readFile(home_ / "plumo.log"); }
    // How often `line` stands in its log as a whole line.
    int logged(const std::string& line) const;

    // Its windows on screen and their texts, as plumo_atspi.py prints them.
    std::string texts() const;
    // Presses its push button named `name`; false when none is on screen.
    bool press(const std::string& name) const;

  private:
    TempDir home_;
    Process bus_;
    std::string busAddress_;
    std::optional<Process> plumo_;
};

}  // namespace plumo::test
