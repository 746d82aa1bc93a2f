/*
 * Keeps the user defaults in memory as a sorted map that is filled once from the JSON file on
 * construction and written back in full after each change. load decodes every member through
 * decodeValue and, on any failure, renames the file aside and keeps the map empty. setObject and
 * removeObject change the map, then call save, which encodes every entry and replaces the file
 * atomically. Reads never touch the disk.
 */
#include "platform/JsonFileDefaults.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"

#include <yyjson.h>
#include <QByteArray>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace plumo {
namespace {

// Deleter for both yyjson document kinds, so unique_ptr frees them on every return path.
struct DocFree {
    void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
    void operator()(yyjson_mut_doc* d) const { yyjson_mut_doc_free(d); }
};

std::optional<DefaultsValue> decodeValue(yyjson_val* value) {
    if (yyjson_is_str(value))
        return DefaultsValue(std::string(yyjson_get_str(value), yyjson_get_len(value)));
    if (yyjson_is_bool(value))
        return DefaultsValue(yyjson_get_bool(value));
    if (yyjson_is_num(value))
        return DefaultsValue(yyjson_get_num(value));
    // The only objects accepted are data values: exactly one member, named "data", holding base64
    // text. Any other shape, or bad base64, makes the whole file count as unreadable.
    if (yyjson_is_obj(value) && yyjson_obj_size(value) == 1) {
        yyjson_val* data = yyjson_obj_get(value, "data");
        if (!yyjson_is_str(data))
            return std::nullopt;
        QByteArray encoded(yyjson_get_str(data), static_cast<qsizetype>(yyjson_get_len(data)));
        // AbortOnBase64DecodingErrors makes malformed input fail instead of decoding partially.
        auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        return DefaultsValue(Bytes(decoded.decoded.begin(), decoded.decoded.end()));
    }
    return std::nullopt;
}

}  // namespace

JsonFileDefaults::JsonFileDefaults(std::filesystem::path file) : file_(std::move(file)) {
    load();
}

std::filesystem::path JsonFileDefaults::standardLocation() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    // An empty XDG_CONFIG_HOME counts as unset. Without HOME, the path is relative to the working
    // directory.
    if (config && *config) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : ".") / ".config";
    }
    return base / "plumo" / "defaults.json";
}

void JsonFileDefaults::load() {
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked, leaves the store empty and is not
    // set aside.
    if (!std::filesystem::exists(file_, ec))
        return;

    std::ifstream in(file_, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();

    // A stream that failed to open or to read counts as damage, just like bad JSON.
    bool good = in.good() || in.eof();
    // Entries go into a separate map, so a file that fails halfway through leaves values_ empty
    // rather than partly filled.
    std::map<std::string, DefaultsValue, std::less<>> loaded;
    if (good) {
        std::unique_ptr<yyjson_doc, DocFree> doc(yyjson_read(text.data(), text.size(), 0));
        yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
        good = yyjson_is_obj(root);
        if (good) {
            yyjson_val *key, *value;
            yyjson_obj_iter iter = yyjson_obj_iter_with(root);
            while ((key = yyjson_obj_iter_next(&iter))) {
                value = yyjson_obj_iter_get_val(key);
                auto decoded = decodeValue(value);
                if (!decoded) {
                    good = false;
                    break;
                }
                // When the file repeats a key, the last value wins.
                loaded[std::string(yyjson_get_str(key), yyjson_get_len(key))] = std::move(*decoded);
            }
        }
    }
    if (good) {
        values_ = std::move(loaded);
        return;
    }

    // The suffix is whole seconds since the epoch, so each damaged file gets its own name unless
    // two are set aside within the same second.
    auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto aside = file_;
    aside += ".damaged-" + std::to_string(stamp);
    std::filesystem::rename(file_, aside, ec);
    systemLog("[Plumo] Settings file " + file_.string() + " could not be read; kept it as " + aside.string() +
              " and started with defaults.");
}

std::optional<DefaultsValue> JsonFileDefaults::objectForKey(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

// Each call rewrites the whole file, even when the value is unchanged.
void JsonFileDefaults::setObject(std::string_view key, DefaultsValue value) {
    values_[std::string(key)] = std::move(value);
    save();
}

// Removing an absent key writes nothing.
void JsonFileDefaults::removeObject(std::string_view key) {
    auto it = values_.find(key);
    if (it == values_.end())
        return;
    values_.erase(it);
    save();
}

// Keys are written in the map's sorted order.
void JsonFileDefaults::save() const {
    std::unique_ptr<yyjson_mut_doc, DocFree> doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val* root = yyjson_mut_obj(doc.get());
    yyjson_mut_doc_set_root(doc.get(), root);
    for (const auto& [key, value] : values_) {
        yyjson_mut_val* k = yyjson_mut_strncpy(doc.get(), key.data(), key.size());
        yyjson_mut_val* v = nullptr;
        if (auto* text = std::get_if<std::string>(&value)) {
            v = yyjson_mut_strncpy(doc.get(), text->data(), text->size());
        } else if (auto* flag = std::get_if<bool>(&value)) {
            v = yyjson_mut_bool(doc.get(), *flag);
        } else if (auto* number = std::get_if<double>(&value)) {
            v = yyjson_mut_real(doc.get(), *number);
        } else {
            // Bytes are stored as a one-member object {"data": base64}, the shape decodeValue
            // reads back.
            const auto& bytes = std::get<Bytes>(value);
            QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
            QByteArray encoded = raw.toBase64();
            v = yyjson_mut_obj(doc.get());
            yyjson_mut_obj_add(
                v, yyjson_mut_str(doc.get(), "data"),
                yyjson_mut_strncpy(doc.get(), encoded.constData(), static_cast<std::size_t>(encoded.size())));
        }
        yyjson_mut_obj_add(root, k, v);
    }
    std::size_t length = 0;
    // yyjson_mut_write allocates the text with the default allocator, which is why std::free
    // releases it below.
    char* json = yyjson_mut_write(doc.get(), YYJSON_WRITE_PRETTY, &length);
    if (!json) {
        systemLog("[Plumo] Couldn't encode the settings file.");
        return;
    }
    auto written = writeFileAtomically(file_, std::string_view(json, length));
    std::free(json);
    // A failed write is only logged; the value stays set in memory.
    if (!written)
        systemLog("[Plumo] Couldn't save settings: " + written.error().description);
}

}  // namespace plumo
