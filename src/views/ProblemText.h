#pragma once

#include "core/Problem.h"

#include <string>

namespace plumo {

// The error line's sentence for `problem`: the one place where a problem's kind
// becomes words.
std::string problemText(const Problem& problem);

}  // namespace plumo
