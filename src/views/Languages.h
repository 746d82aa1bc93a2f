#pragma once

#include "core/LanguageCatalog.h"

#include <string>
#include <string_view>

namespace plumo {

// The name to show for a history entry's language code: the table's name on an
// exact match, else the current locale's name for the language, else the code
// in capitals. Never fails. (The history card offers it as
// HistoryEntryView::languageDisplayName.)
std::string languageDisplayName(std::string_view code);

}  // namespace plumo
