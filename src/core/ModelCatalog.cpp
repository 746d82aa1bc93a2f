/*
 * Holds the fixed table of known Whisper models, handed out whole as a span or searched by
 * identifier.
 */
#include "core/ModelCatalog.h"

#include <array>

namespace plumo {

namespace {

// English-only rows, then multilingual, each smallest first; empty size labels keep the medium and
// large rows out of the picker.
constexpr std::array<CatalogModel, 9> kModels = {{
    {"openai_whisper-tiny.en", "Fast (English)", "152 MB", true},
    {"openai_whisper-base.en", "Balanced (English)", "290 MB", true},
    {"openai_whisper-small.en", "Accurate (English)", "967 MB", true},
    {"openai_whisper-medium.en", "High (English)", "", true},
    {"openai_whisper-tiny", "Fast (Multilingual)", "152 MB", false},
    {"openai_whisper-base", "Balanced (Multilingual)", "290 MB", false},
    {"openai_whisper-small", "Accurate (Multilingual)", "967 MB", false},
    {"openai_whisper-medium", "High (Multilingual)", "", false},
    {"openai_whisper-large-v3", "Max (Multilingual)", "", false},
}};

}  // namespace

std::span<const CatalogModel> modelCatalog() {
    return kModels;
}

// Exact match, so "openai_whisper-tiny" never finds the ".en" row; the pointer is into static
// storage and stays valid.
const CatalogModel* findCatalogModel(std::string_view identifier) {
    for (const auto& model : kModels)
        if (model.identifier == identifier)
            return &model;
    return nullptr;
}

}  // namespace plumo
