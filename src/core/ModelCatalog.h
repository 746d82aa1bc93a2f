#pragma once

#include <span>
#include <string_view>

namespace plumo {

// The Whisper models Plumo knows by name: the one table behind the model
// picker and the names shown for downloaded models. Adding a model is one row.
struct CatalogModel {
    std::string_view identifier;   // the hub's folder name, "openai_whisper-tiny.en"
    std::string_view displayName;  // "Fast (English)"
    // What downloading it fetches from the hub, "152 MB"; empty for models the picker does not offer.
    std::string_view sizeLabel;
    bool englishOnly;

    bool offeredInPicker() const { return !sizeLabel.empty(); }
};

// Every known model, the smaller first within each language group.
std::span<const CatalogModel> modelCatalog();

// The row of `identifier` (exact, case included), or null.
const CatalogModel* findCatalogModel(std::string_view identifier);

}  // namespace plumo
