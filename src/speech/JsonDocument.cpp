/*
 * Parses a model's JSON files with yyjson into an owned document and reads typed members with
 * readable errors. load goes through readModelFile, which caps the size and turns each file-read
 * failure kind into a sentence, then passes the text to parse. The bounded readers report a
 * missing member as an empty optional and any wrong type or out-of-range value as an error that
 * names the file and key. The plain typed readers turn every problem into an empty optional.
 */
#include "speech/JsonDocument.h"

#include "platform/RegularFile.h"

namespace plumo::json {

Result<Document> Document::parse(std::string_view text, const std::string& what) {
    yyjson_read_err err{};
    // yyjson takes a non-const pointer, but without YYJSON_READ_INSITU it does not write into the
    // input, so the caller's text stays unchanged.
    yyjson_doc* doc =
        yyjson_read_opts(const_cast<char*>(text.data()), text.size(), YYJSON_READ_NOFLAG, nullptr, &err);
    if (!doc) {
        // err.pos is the byte offset where parsing stopped. err.msg may be null, hence the
        // fallback text.
        return Error::make(what + " is not valid JSON (" + (err.msg ? err.msg : "unknown error") +
                           " at byte " + std::to_string(err.pos) + ").");
    }
    Document d;
    // The Document now owns the yyjson document, which is freed with yyjson_doc_free when the last
    // owner is destroyed.
    d.doc_.reset(doc);
    return d;
}

Result<Document> Document::load(const std::filesystem::path& file) {
    auto text = readModelFile(file, jsonFileLimit);
    if (!text)
        return text.error();
    // The source name becomes, for example, "The model's config.json", so errors read "The model's
    // config.json is not valid JSON (… at byte N)."
    return parse(text.value(), "The model's " + file.filename().string());
}

Result<std::string> readModelFile(const std::filesystem::path& file, std::uint64_t limit) {
    const std::string name = file.filename().string();
    auto read = readRegularFile(file, limit);
    if (auto* text = std::get_if<std::string>(&read))
        return std::move(*text);
    const auto& failure = std::get<FileReadError>(read);
    // Kinds with their own sentence return here. unreadable falls through to the generic message,
    // which appends the system's reason.
    switch (failure.kind) {
        case FileReadError::Kind::missing:
            return Error::make("The model file " + name + " is missing.");
        case FileReadError::Kind::notRegular:
            return Error::make("The model file " + name + " is not a regular file.");
        case FileReadError::Kind::tooLarge:
            return Error::make("The model file " + name + " is too large (" + failure.reason + ").");
        case FileReadError::Kind::unreadable:
            break;
    }
    return Error::make("The model file " + name + " could not be read: " + failure.reason + ".");
}

Error invalidFile(const std::string& file, const std::string& what) {
    return Error::make("The model's " + file + " is invalid: " + what + ".");
}

namespace {

Error numberError(const std::string& file, const char* key, const std::string& what) {
    // The key leads the phrase, as in "n_mels is not a number", inside invalidFile's sentence.
    return invalidFile(file, key + (" " + what));
}

// `value` as a whole number in [minimum, maximum], or the reason it is not one.
Result<std::int64_t> checkedInteger(yyjson_val* value, const char* key, std::int64_t minimum,
                                    std::int64_t maximum, const std::string& file) {
    // The range text, for example "outside 1 to 128", is shared by both integer branches.
    const std::string range = "outside " + std::to_string(minimum) + " to " + std::to_string(maximum);
    // yyjson holds non-negative integers as uint and negative ones as sint, so each is
    // range-checked in its own type. A value above INT64_MAX is caught here rather than wrapping.
    if (yyjson_is_uint(value)) {
        auto v = yyjson_get_uint(value);
        // The lower bound is checked only when minimum > 0, because any unsigned value already
        // meets a minimum of zero or less. With [1, 128], both 0 and 200 are refused.
        if (v > static_cast<std::uint64_t>(maximum) ||
            (minimum > 0 && v < static_cast<std::uint64_t>(minimum)))
            return numberError(file, key, "is " + std::to_string(v) + ", " + range);
        return static_cast<std::int64_t>(v);
    }
    if (yyjson_is_sint(value)) {
        auto v = yyjson_get_sint(value);
        if (v < minimum || v > maximum)
            return numberError(file, key, "is " + std::to_string(v) + ", " + range);
        return v;
    }
    // A real such as 80.0 is refused even when its value is whole.
    if (yyjson_is_real(value))
        return numberError(file, key, "is not a whole number");
    return numberError(file, key, "is not a number");
}

}  // namespace

Result<std::optional<std::int64_t>> boundedInteger(yyjson_val* object, const char* key, std::int64_t minimum,
                                                   std::int64_t maximum, const std::string& file) {
    yyjson_val* v = yyjson_obj_get(object, key);
    // A missing member is not an error; the caller picks the default.
    if (!v)
        return std::optional<std::int64_t>();
    auto checked = checkedInteger(v, key, minimum, maximum, file);
    if (!checked)
        return checked.error();
    return std::optional<std::int64_t>(checked.value());
}

Result<std::optional<std::vector<std::int64_t>>> boundedIntegers(yyjson_val* object, const char* key,
                                                                 std::int64_t minimum, std::int64_t maximum,
                                                                 const std::string& file) {
    yyjson_val* v = yyjson_obj_get(object, key);
    if (!v)
        return std::optional<std::vector<std::int64_t>>();
    if (!yyjson_is_arr(v))
        return numberError(file, key, "is not a list of numbers");
    std::vector<std::int64_t> out;
    size_t i, n;
    yyjson_val* item;
    // The first bad element ends the whole list with its error. The message names the key, not the
    // element's index.
    yyjson_arr_foreach(v, i, n, item) {
        auto checked = checkedInteger(item, key, minimum, maximum, file);
        if (!checked)
            return checked.error();
        out.push_back(checked.value());
    }
    return std::optional<std::vector<std::int64_t>>(std::move(out));
}

// Unlike boundedInteger, there is no range check, and a missing member and a non-integer member
// both give none.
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
    // The length comes from yyjson, so the string keeps any embedded NUL bytes.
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
        // One non-integer element makes the whole result none, never a partial list.
        if (!yyjson_is_int(item))
            return std::nullopt;
        out.push_back(yyjson_get_sint(item));
    }
    return out;
}

}  // namespace plumo::json
