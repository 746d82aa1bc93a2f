/*
 * Loads the user's settings once, in the constructor, and writes each back when it is assigned.
 * Each stored value passes through a helper that checks its type or its text and falls back to a
 * default. Those defaults stay in memory and are not written back. launchAtLogin alone is read
 * with boolForKey, so when nothing is stored it takes whatever that call gives rather than true.
 * Each property's callback stores its current value under its key. launchAtLogin's callback also
 * asks the login item to follow it.
 */
#include "core/SettingsManager.h"

#include "core/InputDevices.h"
#include "core/LanguageCatalog.h"
#include "platform/AudioHardware.h"
#include "platform/Log.h"
#include "platform/LoginItem.h"
#include "platform/UserDefaults.h"

namespace plumo {
namespace {

// Keys equal the property names.
constexpr std::string_view sourceLanguageKey = "sourceLanguage";
constexpr std::string_view autoCopyToClipboardKey = "autoCopyToClipboard";
constexpr std::string_view muteSystemAudioWhileRecordingKey = "muteSystemAudioWhileRecording";
constexpr std::string_view launchAtLoginKey = "launchAtLogin";
constexpr std::string_view hotkeyModifierKey = "hotkeyModifier";
constexpr std::string_view selectedInputDeviceUIDKey = "selectedInputDeviceUID";

// A stored value counts only when it really is a Boolean; anything else gives true.
bool storedBoolOrTrue(const UserDefaults& defaults, std::string_view key) {
    auto value = defaults.objectForKey(key);
    if (!value)
        return true;
    // Only a real Boolean is honoured: a string such as "false" stored under the key still gives
    // true.
    if (const bool* flag = std::get_if<bool>(&*value))
        return *flag;
    return true;
}

HotkeyModifier storedHotkeyModifier(const UserDefaults& defaults) {
    auto text = defaults.stringForKey(hotkeyModifierKey);
    if (!text)
        return defaultHotkeyModifier;
    // Raw text that names no modifier yields nullopt and falls back to the default, just as a
    // missing value does.
    return hotkeyModifierFromRawValue(*text).value_or(defaultHotkeyModifier);
}

// One of the picker's languages, else "en-US": a stored text that is none of them
// (a hand edit, a damaged file, ten megabytes of it) would otherwise travel into
// every decoding and every history entry.
std::string storedSourceLanguage(const UserDefaults& defaults) {
    auto text = defaults.stringForKey(sourceLanguageKey);
    if (!text)
        return "en-US";
    if (isSupportedLanguage(*text))
        return *text;
    // Logs only the byte count, not the text, because the text may be of any length.
    systemLog("[Plumo] The stored sourceLanguage (" + std::to_string(text->size()) +
              " bytes) is not one of Plumo's languages; \"en-US\" applies.");
    return "en-US";
}

}  // namespace

// Defaults substituted here stay in memory: Published's initial value is not an
// assignment, so nothing is written while loading.
SettingsManager::SettingsManager(UserDefaults& defaults, AudioHardware& audioHardware, LoginItem& loginItem)
    : defaults_(defaults),
      audioHardware_(audioHardware),
      loginItem_(loginItem),
      sourceLanguage(*this, storedSourceLanguage(defaults_), [this] { persistSourceLanguage(); }),
      autoCopyToClipboard(*this, storedBoolOrTrue(defaults_, autoCopyToClipboardKey),
                          [this] { persistAutoCopyToClipboard(); }),
      muteSystemAudioWhileRecording(*this, storedBoolOrTrue(defaults_, muteSystemAudioWhileRecordingKey),
                                    [this] { persistMuteSystemAudioWhileRecording(); }),
      launchAtLogin(*this, defaults_.boolForKey(launchAtLoginKey), [this] { persistLaunchAtLogin(); }),
      hotkeyModifier(*this, storedHotkeyModifier(defaults_), [this] { persistHotkeyModifier(); }),
      selectedInputDeviceUID(*this, loadSelectedInputDeviceUID(),
                             [this] { persistSelectedInputDeviceUID(); }) {}

std::string SettingsManager::loadSelectedInputDeviceUID() {
    auto stored = defaults_.stringForKey(selectedInputDeviceUIDKey);
    // An empty stored identifier counts as no choice. The default input from InputDevices is then
    // used, and an empty string when there is none.
    if (stored && !stored->empty())
        return *stored;
    return InputDevices::defaultChoice(audioHardware_).value_or(std::string());
}

void SettingsManager::updateLaunchAtLogin() {
    // A failure is only printed: the preference stays as assigned and saved, even though the
    // registration did not follow it.
    Result<void> result = launchAtLogin() ? loginItem_.registerItem() : loginItem_.unregisterItem();
    if (!result)
        printLine("Failed to update launch at login: " + result.error().description);
}

void SettingsManager::persistSourceLanguage() {
    defaults_.setString(sourceLanguageKey, sourceLanguage());
}

void SettingsManager::persistAutoCopyToClipboard() {
    defaults_.setBool(autoCopyToClipboardKey, autoCopyToClipboard());
}

void SettingsManager::persistMuteSystemAudioWhileRecording() {
    defaults_.setBool(muteSystemAudioWhileRecordingKey, muteSystemAudioWhileRecording());
}

void SettingsManager::persistLaunchAtLogin() {
    // Stores the flag before touching the login item, so a failed registration still leaves the
    // preference saved.
    defaults_.setBool(launchAtLoginKey, launchAtLogin());
    updateLaunchAtLogin();
}

void SettingsManager::persistHotkeyModifier() {
    // Stored as the modifier's raw text, the same form storedHotkeyModifier parses back.
    defaults_.setString(hotkeyModifierKey, std::string(rawValue(hotkeyModifier())));
}

void SettingsManager::persistSelectedInputDeviceUID() {
    // An empty identifier is written as is. On the next load it reads as no choice, and the
    // default input is picked again.
    defaults_.setString(selectedInputDeviceUIDKey, selectedInputDeviceUID());
}

}  // namespace plumo
