// Any bytes as the settings file and as the stored history: reading gives the values
// or nothing, a history that reads back is written and read to the same list, and so
// is what can be read of a damaged one.
#include "core/TranscriptionManager.h"
#include "platform/files/JsonFileDefaults.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void roundTrip(const plumo::Bytes& data) {
    // What can be read of a damaged history is written and read back whole.
    auto read = plumo::readHistory(data);
    if (!read.damaged && read.unreadable != 0)
        __builtin_trap();
    if (auto kept = plumo::encodeHistory(read.entries)) {
        auto back = plumo::decodeHistory(*kept);
        if (!back || *back != read.entries)
            __builtin_trap();
    }
    auto entries = plumo::decodeHistory(data);
    if (!entries)
        return;
    auto encoded = plumo::encodeHistory(*entries);
    if (!encoded)
        __builtin_trap();  // whatever was read can be written
    auto again = plumo::decodeHistory(*encoded);
    if (!again || *again != *entries)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto contents = plumo::JsonFileDefaults::parse(text)) {
        const auto& values = contents->values;
        if (auto it = values.find("transcriptionHistory"); it != values.end()) {
            if (const auto* history = std::get_if<plumo::Bytes>(&it->second))
                roundTrip(*history);
        }
    }
    // The history on its own, so that the fuzzer need not find its way through base64.
    roundTrip(plumo::Bytes(data, data + size));
    return 0;
}
