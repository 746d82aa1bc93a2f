/*
 * Maps a settings page and the XDG_CURRENT_DESKTOP list to a settings program, and starts that
 * program detached when it is on the PATH.
 */
#include "app/SystemSettings.h"

#include <QProcess>
#include <QStandardPaths>

namespace plumo {

std::optional<SettingsCommand> systemSettingsCommand(SystemSettingsPage page, const QString& currentDesktop) {
    const bool microphone = page == SystemSettingsPage::microphone;
    // Entries are tried in order and the first known one wins: "ubuntu:GNOME" skips UBUNTU and
    // gives gnome-control-center with "sound" for the microphone.
    for (const QString& desktop : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString name = desktop.trimmed().toUpper();
        if (name == QLatin1String("GNOME") || name == QLatin1String("UNITY")) {
            // Input devices live on the sound page; key watching and typing on the privacy page.
            return SettingsCommand{QStringLiteral("gnome-control-center"),
                                   {microphone ? QStringLiteral("sound") : QStringLiteral("privacy")}};
        }
        if (name == QLatin1String("KDE")) {
            return SettingsCommand{
                QStringLiteral("systemsettings"),
                {microphone ? QStringLiteral("kcm_pulseaudio") : QStringLiteral("kcm_access")}};
        }
    }
    return std::nullopt;
}

void openSystemSettings(SystemSettingsPage page) {
    const auto command = systemSettingsCommand(page, qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
    // A missing program is caught here, since startDetached's result is not looked at.
    if (!command || QStandardPaths::findExecutable(command->program).isEmpty())
        return;
    QProcess::startDetached(command->program, command->arguments);
}

}  // namespace plumo
