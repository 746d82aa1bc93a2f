#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace plumo {

// The two settings pages the permission prompts send the user to.
enum class SystemSettingsPage { microphone, accessibility };

// A settings program and its arguments (run directly, never through a shell).
struct SettingsCommand {
    QString program;
    QStringList arguments;
    bool operator==(const SettingsCommand&) const = default;
};

// The command that opens `page` on the desktop named by `currentDesktop` (the
// value of XDG_CURRENT_DESKTOP, a colon-separated list); none when the desktop
// has no known page for it.
std::optional<SettingsCommand> systemSettingsCommand(SystemSettingsPage page, const QString& currentDesktop);

// Opens a settings page; injected so that tests can see what would be opened.
using SystemSettingsOpener = std::function<void(SystemSettingsPage)>;

// Opens the page on the running desktop when it has one and its program is
// installed; does nothing otherwise. The outcome is not reported.
void openSystemSettings(SystemSettingsPage page);

}  // namespace plumo
