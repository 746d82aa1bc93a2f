#pragma once

#include "platform/LoginItem.h"

#include <filesystem>

namespace plumo {

// The login item as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/plumo.desktop.
class XdgAutostartLoginItem final : public LoginItem {
  public:
    // `entry` is the desktop file to write; `executable` the program it starts.
    XdgAutostartLoginItem(std::filesystem::path entry, std::filesystem::path executable);
    static std::filesystem::path standardLocation();

    Result<void> registerItem() override;
    Result<void> unregisterItem() override;

  private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

}  // namespace plumo
