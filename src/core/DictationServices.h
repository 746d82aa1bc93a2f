#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace plumo {

class AudioConverterFactory;
class AudioEngineFactory;
class AudioHardware;
class Clipboard;
class MicrophoneAuthorization;
class PasteKeystroke;
class RecordingOverlay;
class Scheduler;
class SpeechEngineFactory;
class UserDefaults;

// The platform services the dictation core works with; all outlive it. The
// transcription manager takes them as they are, the application's delegate
// takes them among its own.
struct DictationServices {
    Scheduler& scheduler;
    UserDefaults& defaults;
    AudioHardware& audioHardware;
    MicrophoneAuthorization& microphone;
    AudioEngineFactory& audioEngines;
    AudioConverterFactory& audioConverters;
    SpeechEngineFactory& speechEngines;
    Clipboard& clipboard;
    PasteKeystroke& pasteKeystroke;
    RecordingOverlay& overlay;
    // The user's Documents folder; none when it cannot be determined.
    std::function<std::optional<std::filesystem::path>()> documentsFolder;
    // A resource of the application, such as ("Models", "bundle"); none when absent.
    std::function<std::optional<std::filesystem::path>(std::string_view name, std::string_view extension)>
        resourcePath;
};

}  // namespace plumo
