#pragma once

#include <QUrl>

#include <functional>

namespace plumo {

// Opens a URL with the user's default handler; false when no handler took it.
using UrlOpener = std::function<bool(const QUrl&)>;

}  // namespace plumo
