// Any text as tokenizer.json, then decoding ids drawn from the input.
#include "speech/Tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = plumo::Tokenizer::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed)
        return 0;
    const auto& tokenizer = parsed.value();
    std::vector<int> ids;
    for (std::size_t i = 0; i + 1 < size && ids.size() < 64; i += 2)
        ids.push_back((data[i] << 8 | data[i + 1]) - 8);
    const std::string text = tokenizer.decode(ids);
    // Decoded text is always valid UTF-8.
    if (plumo::sanitizeUtf8(text) != text)
        __builtin_trap();
    tokenizer.decode(ids, false);
    return 0;
}
