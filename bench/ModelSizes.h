#pragma once

// The hub's model sizes, as generated models with random weights, for the speech
// benchmarks.

#include "support/ModelWriter.h"

#include <optional>
#include <string>

namespace plumo::bench {

// The sizes of the hub's models, with their full vocabularies.
inline std::optional<ModelDimensions> dimensionsOf(const std::string& name, bool half) {
    struct Size {
        const char* name;
        int d, layers, heads, mels;
    };
    const Size sizes[] = {{"tiny", 384, 4, 6, 80},
                          {"base", 512, 6, 8, 80},
                          {"small", 768, 12, 12, 80},
                          {"large-v3", 1280, 32, 20, 128}};
    const bool english = name.ends_with(".en");
    const std::string base = english ? name.substr(0, name.size() - 3) : name;
    for (const Size& size : sizes) {
        if (base != size.name || (english && size.mels == 128))
            continue;
        ModelDimensions dims = tinyModelDimensions(!english);
        dims.dModel = size.d;
        dims.encoderLayers = dims.decoderLayers = size.layers;
        dims.encoderHeads = dims.decoderHeads = size.heads;
        dims.melBins = size.mels;
        if (size.mels == 128)
            dims.languages.push_back("yue");  // large-v3 has one language more
        dims.dtype = half || size.mels == 128 ? TensorType::f16 : TensorType::f32;
        return dims;
    }
    return std::nullopt;
}

}  // namespace plumo::bench
