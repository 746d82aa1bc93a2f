// Any bytes as the update server's reply: decoding gives an error, no update, or
// an update whose version can be compared and turned into a download address.
#include "update/UpdateManager.h"
#include "update/Version.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = plumo::UpdateManager::decodeVersionResponse(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded || !decoded.value())
        return 0;
    const auto& info = *decoded.value();
    int order = plumo::compareVersions(info.latestVersion, "1.2.3");
    if (order != -plumo::compareVersions("1.2.3", info.latestVersion))
        __builtin_trap();
    if (plumo::compareVersions(info.latestVersion, info.latestVersion) != 0)
        __builtin_trap();
    if (!plumo::UpdateManager::releaseFileURL(info.latestVersion).isValid())
        __builtin_trap();
    return 0;
}
