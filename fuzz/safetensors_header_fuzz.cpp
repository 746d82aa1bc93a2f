// Any bytes as a weights file: parsing must reject or hand out tensors that lie
// wholly inside the input, which converting every element then proves.
#include "speech/SafeTensors.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
    auto parsed = plumo::SafeTensors::parse(file);
    if (!parsed)
        return 0;
    std::vector<float> values;
    for (const auto& [name, entry] : parsed.value().tensors()) {
        const auto count = static_cast<std::size_t>(entry.elementCount());
        if (entry.data.size() != count * plumo::elementSize(entry.type))
            __builtin_trap();
        if (entry.data.data() < file.data() ||
            entry.data.data() + entry.data.size() > file.data() + file.size())
            __builtin_trap();
        values.resize(count);
        plumo::convertToFloat(entry.type, entry.data.data(), count, values.data());
    }
    return 0;
}
