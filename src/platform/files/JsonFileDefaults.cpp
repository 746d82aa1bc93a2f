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

}  // namespace

JsonFileDefaults::JsonFileDefaults(std::filesystem::path file) : file_(std::move(file)), target_(file_) {
    load();
    removeStaleTemporaryFiles();
}

std::filesystem::path JsonFileDefaults::standardLocation() {
    return xdgConfigHome() / "plumo" / "defaults.json";
}

std::optional<JsonFileDefaults::Values> JsonFileDefaults::parse(std::string_view text) {
    std::unique_ptr<yyjson_doc, DocFree> doc(yyjson_read(text.data(), text.size(), 0));
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root))
        return std::nullopt;
    Values loaded;
    yyjson_val *key, *value;
    yyjson_obj_iter iter = yyjson_obj_iter_with(root);
    while ((key = yyjson_obj_iter_next(&iter))) {
        value = yyjson_obj_iter_get_val(key);
        auto decoded = decodeValue(value);
        if (!decoded)
            return std::nullopt;
        loaded[std::string(yyjson_get_str(key), yyjson_get_len(key))] = std::move(*decoded);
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
        values_ = std::move(*loaded);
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

std::optional<DefaultsValue> JsonFileDefaults::objectForKey(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

void JsonFileDefaults::setObject(std::string_view key, DefaultsValue value) {
    values_[std::string(key)] = std::move(value);
    save();
}

void JsonFileDefaults::removeObject(std::string_view key) {
    auto it = values_.find(key);
    if (it == values_.end())
        return;
    values_.erase(it);
    save();
}

void JsonFileDefaults::save() {
    if (readOnly_)
        return;  // the unreadable file stays as it is; the values live in memory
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
