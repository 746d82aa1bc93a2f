#pragma once

#include <functional>
#include <string_view>

namespace plumo {

// Diagnostics are plain lines. The text is written as it is: nothing in it is
// read as a format directive.

// Lines for the system log ("[Plumo] ..."): standard error, which the session's
// journal collects for a desktop program.
void systemLog(std::string_view line);

// Lines printed to standard output ("[SystemAudio] ...").
void printLine(std::string_view line);

// Tests can watch every line. The sink runs on whatever thread logs; it receives
// the channel ("system" or "stdout") and the line. Passing an empty function
// restores the default.
using LogSink = std::function<void(std::string_view channel, std::string_view line)>;
void setLogSink(LogSink sink);

}  // namespace plumo
