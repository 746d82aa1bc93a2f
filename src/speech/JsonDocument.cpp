#include "speech/JsonDocument.h"

#include <fstream>
#include <sstream>

namespace plumo::json {

Result<Document> Document::parse(std::string_view text, const std::string& what) {
    yyjson_read_err err{};
    yyjson_doc* doc =
        yyjson_read_opts(const_cast<char*>(text.data()), text.size(), YYJSON_READ_NOFLAG, nullptr, &err);
    if (!doc) {
        return Error::make(what + " is not valid JSON (" + (err.msg ? err.msg : "unknown error") +
                           " at byte " + std::to_string(err.pos) + ").");
    }
    Document d;
    d.doc_.reset(doc);
    return d;
}

Result<Document> Document::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Error::make("The model file " + file.filename().string() + " is missing.");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return Error::make("The model file " + file.filename().string() + " could not be read.");
    return parse(buffer.str(), "The model's " + file.filename().string());
}

std::optional<std::int64_t> integer(yyjson_val* object, const char* key) {
    yyjson_val* v = yyjson_obj_get(object, key);
    if (!v || !yyjson_is_int(v))
        return std::nullopt;
    return yyjson_get_sint(v);
}

std::optional<bool> boolean(yyjson_val* object, const char* key) {
    yyjson_val* v = yyjson_obj_get(object, key);
    if (!v || !yyjson_is_bool(v))
        return std::nullopt;
    return yyjson_get_bool(v);
}

std::optional<std::string> string(yyjson_val* object, const char* key) {
    yyjson_val* v = yyjson_obj_get(object, key);
    if (!v || !yyjson_is_str(v))
        return std::nullopt;
    return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

std::optional<std::vector<std::int64_t>> integers(yyjson_val* object, const char* key) {
    yyjson_val* v = yyjson_obj_get(object, key);
    if (!v || !yyjson_is_arr(v))
        return std::nullopt;
    std::vector<std::int64_t> out;
    size_t i, n;
    yyjson_val* item;
    yyjson_arr_foreach(v, i, n, item) {
        if (!yyjson_is_int(item))
            return std::nullopt;
        out.push_back(yyjson_get_sint(item));
    }
    return out;
}

}  // namespace plumo::json
