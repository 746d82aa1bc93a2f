#pragma once

#include <string>
#include <string_view>

namespace plumo {

// At least three parts: "1.2" gives "1.2.0", "" gives "0.0.0"; empty parts vanish.
std::string normalizedVersion(std::string_view version);
// The running version (a build setting), unchanged; "0.0.0" when the build has none.
std::string currentAppVersion();
// -1 when a is older than b, 0 when equal, 1 when newer. Parts compare as signed
// 64-bit numbers; a part that is not one counts as 0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace plumo
