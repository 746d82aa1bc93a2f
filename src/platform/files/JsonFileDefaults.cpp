#include "platform/files/JsonFileDefaults.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/RegularFile.h"
#include "platform/files/XdgPaths.h"

#include <yyjson.h>
#include <QByteArray>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace plumo {
namespace {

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
    if (yyjson_is_obj(value) && yyjson_obj_size(value) == 1) {
        yyjson_val* data = yyjson_obj_get(value, "data");
        if (!yyjson_is_str(data))
            return std::nullopt;
        QByteArray encoded(yyjson_get_str(data), static_cast<qsizetype>(yyjson_get_len(data)));
        auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        return DefaultsValue(Bytes(decoded.decoded.begin(), decoded.decoded.end()));
    }
    return std::nullopt;
}

yyjson_mut_val* encodeValue(yyjson_mut_doc* doc, const DefaultsValue& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return yyjson_mut_strncpy(doc, text->data(), text->size());
    if (const auto* flag = std::get_if<bool>(&value))
        return yyjson_mut_bool(doc, *flag);
    if (const auto* number = std::get_if<double>(&value))
        return yyjson_mut_real(doc, *number);
    const auto& bytes = std::get<Bytes>(value);
    QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QByteArray encoded = raw.toBase64();
    yyjson_mut_val* object = yyjson_mut_obj(doc);
    yyjson_mut_obj_add(
        object, yyjson_mut_str(doc, "data"),
        yyjson_mut_strncpy(doc, encoded.constData(), static_cast<std::size_t>(encoded.size())));
    return object;
}

// A key from the file as a log line shows it: no longer than a line.
std::string shortened(std::string_view key) {
    return key.size() <= 80 ? std::string(key) : std::string(key.substr(0, 80)) + "...";
}

}  // namespace

JsonFileDefaults::JsonFileDefaults(std::filesystem::path file) : file_(std::move(file)), target_(file_) {
    load();
    removeStaleTemporaryFiles();
}

std::filesystem::path JsonFileDefaults::standardLocation() {
    return xdgConfigHome() / "plumo" / "defaults.json";
}

std::optional<JsonFileDefaults::Contents> JsonFileDefaults::parse(std::string_view text) {
    std::unique_ptr<yyjson_doc, DocFree> doc(yyjson_read(text.data(), text.size(), 0));
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root))
        return std::nullopt;
    Contents loaded;
    yyjson_val *key, *value;
    yyjson_obj_iter iter = yyjson_obj_iter_with(root);
    while ((key = yyjson_obj_iter_next(&iter))) {
        value = yyjson_obj_iter_get_val(key);
        std::string name(yyjson_get_str(key), yyjson_get_len(key));
        // A key written twice: the last one counts, whatever its form.
        loaded.values.erase(name);
        loaded.unknown.erase(name);
        if (auto decoded = decodeValue(value)) {
            loaded.values[name] = std::move(*decoded);
            continue;
        }
        // A form we do not know (a later version's, or a hand edit) is kept as it is.
        std::size_t length = 0;
        char* json = yyjson_val_write(value, YYJSON_WRITE_NOFLAG, &length);
        if (!json)
            return std::nullopt;
        loaded.unknown[name] = std::string(json, length);
        std::free(json);
    }
    return loaded;
}

// mkstemp's "<name>.XXXXXX": six letters or digits. Only the store writes such names.
void JsonFileDefaults::removeStaleTemporaryFiles() const {
    for (const auto& path : {file_, target_}) {
        const std::string prefix = path.filename().string() + ".";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
            std::string name = entry.path().filename().string();
            if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
                continue;
            if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
                continue;
            std::error_code ignored;
            if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored))
                std::filesystem::remove(entry.path(), ignored);
        }
    }
}

void JsonFileDefaults::report(std::string problem) {
    problem_ = std::move(problem);
    problemTold_ = false;
    if (problemHandler_) {
        problemTold_ = true;
        problemHandler_(*problem_);
    }
}

void JsonFileDefaults::setProblemHandler(std::function<void(const std::string&)> handler) {
    problemHandler_ = std::move(handler);
    if (problemHandler_ && problem_ && !problemTold_) {
        problemTold_ = true;
        problemHandler_(*problem_);
    }
}

void JsonFileDefaults::load() {
    auto unreadable = [this](const std::string& reason) {
        readOnly_ = true;
        systemLog("[Plumo] Settings file " + file_.string() + " could not be read (" + reason +
                  "); left it as it is and started with defaults, which are not saved.");
        report("Plumo couldn't read its settings file " + file_.string() + " (" + reason +
               "). It runs on the default settings and leaves the file as it is.");
    };
    struct stat info {};
    if (::lstat(file_.c_str(), &info) != 0) {
        if (errno != ENOENT)
            unreadable(std::strerror(errno));
        return;  // no file yet: the first save creates it
    }
    if (S_ISLNK(info.st_mode)) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(file_, ec);
        if (ec) {
            std::error_code ignored;
            unreadable("it is a link to " + std::filesystem::read_symlink(file_, ignored).string() + ": " +
                       ec.message());
            return;
        }
        target_ = resolved;
    }
    // No settings file of Plumo's comes near this; a larger one is not read (it
    // would take seconds, and be written whole at every change).
    constexpr std::uint64_t kLargestSettingsFile = 64ull << 20;
    auto read = readRegularFile(target_, kLargestSettingsFile);
    if (auto* failure = std::get_if<FileReadError>(&read)) {
        unreadable(failure->kind == FileReadError::Kind::tooLarge
                       ? "it is larger than 64 MiB (" + failure->reason + ")"
                       : failure->reason);
        return;
    }
    const auto& text = std::get<std::string>(read);

    if (auto loaded = parse(text)) {
        values_ = std::move(loaded->values);
        unknown_ = std::move(loaded->unknown);
        for (const auto& [key, json] : unknown_) {
            systemLog("[Plumo] Settings file " + file_.string() + ": the value of \"" + shortened(key) +
                      "\" has a form Plumo does not know; its default applies, and the value stays in the "
                      "file until that setting is changed.");
        }
        return;
    }
    auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto aside = target_;
    aside += ".damaged-" + std::to_string(stamp);
    std::error_code ec;
    std::filesystem::rename(target_, aside, ec);
    if (ec) {
        // Not set aside: it must not be written over either.
        unreadable("its content is damaged, and setting it aside failed: " + ec.message());
        return;
    }
    systemLog("[Plumo] Settings file " + file_.string() + " could not be read; kept it as " + aside.string() +
              " and started with defaults.");
    report("Plumo's settings file " + file_.string() + " was damaged. It was set aside as " + aside.string() +
           "; Plumo started with the default settings and an empty history.");
}

bool JsonFileDefaults::holdsUnreadableValue(std::string_view key) const {
    return unknown_.find(key) != unknown_.end();
}

Result<std::string> JsonFileDefaults::keepCopy(std::string_view key) {
    std::string contents;
    if (auto it = values_.find(key); it != values_.end()) {
        if (const auto* bytes = std::get_if<Bytes>(&it->second)) {
            contents.assign(bytes->begin(), bytes->end());
        } else {
            std::unique_ptr<yyjson_mut_doc, DocFree> doc(yyjson_mut_doc_new(nullptr));
            yyjson_mut_doc_set_root(doc.get(), encodeValue(doc.get(), it->second));
            std::size_t length = 0;
            char* json = yyjson_mut_write(doc.get(), YYJSON_WRITE_NOFLAG, &length);
            if (!json)
                return Error::make("the value could not be written out");
            contents.assign(json, length);
            std::free(json);
        }
    } else if (auto unknown = unknown_.find(key); unknown != unknown_.end()) {
        contents = unknown->second;
    } else {
        return Error::make("nothing is stored under it");
    }
    // Only letters and digits of the key reach the name; a second copy in the same second gets a number.
    std::string name;
    for (char c : key) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto base = target_;
    base += "." + name.substr(0, 64) + ".damaged-" + std::to_string(stamp);
    auto copy = base;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(copy, ec)); ++n) {
        copy = base;
        copy += "-" + std::to_string(n);
    }
    if (auto written = writeFileAtomically(copy, contents); !written)
        return written.error();
    systemLog("[Plumo] Kept a copy of the stored \"" + shortened(key) + "\" as " + copy.string() + ".");
    return copy.string();
}

std::optional<DefaultsValue> JsonFileDefaults::objectForKey(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

void JsonFileDefaults::setObject(std::string_view key, DefaultsValue value) {
    values_[std::string(key)] = std::move(value);
    if (auto unknown = unknown_.find(key); unknown != unknown_.end())
        unknown_.erase(unknown);
    save();
}

void JsonFileDefaults::removeObject(std::string_view key) {
    auto it = values_.find(key);
    auto unknown = unknown_.find(key);
    if (it == values_.end() && unknown == unknown_.end())
        return;
    if (it != values_.end())
        values_.erase(it);
    if (unknown != unknown_.end())
        unknown_.erase(unknown);
    save();
}

void JsonFileDefaults::save() {
    if (readOnly_)
        return;  // the unreadable file stays as it is; the values live in memory
    std::unique_ptr<yyjson_mut_doc, DocFree> doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val* root = yyjson_mut_obj(doc.get());
    yyjson_mut_doc_set_root(doc.get(), root);
    for (const auto& [key, value] : values_) {
        yyjson_mut_obj_add(root, yyjson_mut_strncpy(doc.get(), key.data(), key.size()),
                           encodeValue(doc.get(), value));
    }
    // Values of unknown forms go back as they were read.
    std::vector<std::unique_ptr<yyjson_doc, DocFree>> unknownDocs;
    for (const auto& [key, json] : unknown_) {
        unknownDocs.emplace_back(yyjson_read(json.data(), json.size(), 0));
        yyjson_val* original = unknownDocs.back() ? yyjson_doc_get_root(unknownDocs.back().get()) : nullptr;
        if (!original)
            continue;
        yyjson_mut_obj_add(root, yyjson_mut_strncpy(doc.get(), key.data(), key.size()),
                           yyjson_val_mut_copy(doc.get(), original));
    }
    std::size_t length = 0;
    char* json = yyjson_mut_write(doc.get(), YYJSON_WRITE_PRETTY, &length);
    if (!json) {
        systemLog("[Plumo] Couldn't encode the settings file.");
        return;
    }
    auto written = writeFileAtomically(target_, std::string_view(json, length));
    std::free(json);
    if (written) {
        saveFailing_ = false;
        return;
    }
    // Told once; the next save tries again, and a new failure after a success is told again.
    if (saveFailing_)
        return;
    saveFailing_ = true;
    systemLog("[Plumo] Couldn't save settings: " + written.error().description);
    report("Plumo couldn't save its settings: " + written.error().description + ".");
}

}  // namespace plumo
