#include "platform/input/SessionKeyboardLayout.h"

#include <cstdlib>
#include <fstream>
#include <vector>

namespace plumo {

namespace {

// Configuration files are small; a larger one is not a keyboard configuration.
constexpr std::size_t kMaxConfigSize = 64 * 1024;

std::string_view trim(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const auto end = text.find('\n');
        result.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return result;
}

std::string unquote(std::string_view value) {
    value = trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// XKB names are short words, commas, and a few signs; anything else is not taken.
bool plausibleNames(const std::string& names) {
    if (names.size() > 256)
        return false;
    for (char c : names) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == ',' || c == '_' || c == '-' || c == '(' || c == ')' || c == '+' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<KeyboardLayoutNames> named(std::string layout, std::string variant) {
    if (layout.empty() || !plausibleNames(layout) || !plausibleNames(variant))
        return std::nullopt;
    return KeyboardLayoutNames{std::move(layout), std::move(variant), {}};
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    if (path.empty())
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string text(kMaxConfigSize + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto size = static_cast<std::size_t>(file.gcount());
    if (size > kMaxConfigSize)
        return std::nullopt;
    text.resize(size);
    return text;
}

}  // namespace

std::optional<KeyboardLayoutNames> layoutFromKxkbrc(std::string_view text) {
    bool inLayout = false;
    bool used = true;
    std::string layouts;
    std::string variants;
    for (std::string_view line : lines(text)) {
        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inLayout = line == "[Layout]";
            continue;
        }
        if (!inLayout)
            continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, equals));
        const std::string value(trim(line.substr(equals + 1)));
        if (key == "LayoutList")
            layouts = value;
        else if (key == "VariantList")
            variants = value;
        else if (key == "Use")
            used = value != "false";
    }
    // Use=false: KDE leaves the layout to the system's configuration.
    if (!used)
        return std::nullopt;
    return named(layouts, variants);
}

std::optional<KeyboardLayoutNames> layoutFromXorgKeyboardConf(std::string_view text) {
    std::string layout;
    std::string variant;
    for (std::string_view line : lines(text)) {
        line = trim(line);
        if (line.rfind("Option", 0) != 0)
            continue;
        // Option "XkbLayout" "us,ru"
        line = trim(line.substr(6));
        const auto nameEnd = line.find('"', 1);
        if (line.empty() || line.front() != '"' || nameEnd == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(1, nameEnd - 1);
        const std::string value = unquote(line.substr(nameEnd + 1));
        if (name == "XkbLayout")
            layout = value;
        else if (name == "XkbVariant")
            variant = value;
    }
    return named(layout, variant);
}

std::optional<KeyboardLayoutNames> layoutFromDefaultKeyboard(std::string_view text) {
    std::string layout;
    std::string variant;
    for (std::string_view line : lines(text)) {
        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, equals));
        if (key == "XKBLAYOUT")
            layout = unquote(line.substr(equals + 1));
        else if (key == "XKBVARIANT")
            variant = unquote(line.substr(equals + 1));
    }
    return named(layout, variant);
}

KeyboardLayoutSources KeyboardLayoutSources::ofThisSession() {
    KeyboardLayoutSources sources;
    if (const char* layout = std::getenv("XKB_DEFAULT_LAYOUT"))
        sources.environmentLayout = layout;
    if (const char* variant = std::getenv("XKB_DEFAULT_VARIANT"))
        sources.environmentVariant = variant;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        sources.kxkbrc = std::filesystem::path(config) / "kxkbrc";
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        sources.kxkbrc = std::filesystem::path(home) / ".config" / "kxkbrc";
    return sources;
}

KeyboardLayoutNames sessionKeyboardLayout(const KeyboardLayoutSources& sources) {
    if (auto names = named(sources.environmentLayout, sources.environmentVariant)) {
        names->source = "XKB_DEFAULT_LAYOUT";
        return *names;
    }
    const struct {
        const std::filesystem::path& path;
        std::optional<KeyboardLayoutNames> (*parse)(std::string_view);
    } files[] = {
        {sources.kxkbrc, layoutFromKxkbrc},
        {sources.xorgKeyboardConf, layoutFromXorgKeyboardConf},
        {sources.defaultKeyboard, layoutFromDefaultKeyboard},
    };
    for (const auto& file : files) {
        const auto text = readSmallFile(file.path);
        if (!text)
            continue;
        if (auto names = file.parse(*text)) {
            names->source = file.path.string();
            return *names;
        }
    }
    return {"us", "", ""};
}

}  // namespace plumo
