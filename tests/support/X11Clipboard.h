#pragma once

#include <optional>
#include <string>

namespace plumo::test {

// Reads the CLIPBOARD selection (or another, such as "PRIMARY") as UTF-8 text the way another program would,
// over an X connection of its own, while this process's Qt event loop runs so
// that a Qt owner can answer. None when no one owns it or the request fails.
std::optional<std::string> clipboardAsSeenByAnotherProgram(const char* selection = "CLIPBOARD");

}  // namespace plumo::test
