#pragma once

namespace plumo {

// The program's entry: the Qt application with no window of its own and the one
// application delegate.
class PlumoApp {
  public:
    static int run(int argc, char** argv);
};

}  // namespace plumo
