#include "platform/files/JsonFileDefaults.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/RegularFile.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"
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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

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

JsonFileDefaults::JsonFileDefaults(std::filesystem::path file, Scheduler& mainThread)
    : JsonFileDefaults(std::move(file)) {
    scheduler_ = &mainThread;
    writer_ = std::make_unique<Writer>();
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

// Only names that the store's own writes make (see writeFileAtomically): the user's
// "defaults.json.backup" or "defaults.json.orig12" beside it are never touched. Names
// of the earlier form ("defaults.json.XXXXXX") are left alone too, as a person may
// have chosen such a name.
void JsonFileDefaults::removeStaleTemporaryFiles() const {
    for (const auto& path : {file_, target_}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
            if (!isTemporaryNameOf(path, entry.path().filename().string()))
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
    // Plumo never writes a larger file (see save); a larger one is not read (it
    // would take seconds, and be written whole at every change).
    auto read = readRegularFile(target_, largestDefaultsFile);
    if (auto* failure = std::get_if<FileReadError>(&read)) {
        unreadable(failure->kind == FileReadError::Kind::tooLarge
                       ? "it is larger than " + std::to_string(largestDefaultsFile >> 20) + " MiB (" +
                             failure->reason + ")"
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
    const std::string prefix = target_.filename().string() + "." + name.substr(0, 64) + ".damaged-";
    // One copy for one damaged value: a copy of these very bytes, kept at an earlier
    // start (whose save may have failed since), is the copy.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(target_.parent_path(), ec)) {
        if (!entry.path().filename().string().starts_with(prefix))
            continue;
        std::error_code ignored;
        if (entry.is_symlink(ignored) || !entry.is_regular_file(ignored) ||
            entry.file_size(ignored) != contents.size())
            continue;
        auto kept = readRegularFile(entry.path(), contents.size());
        if (const auto* text = std::get_if<std::string>(&kept); text && *text == contents)
            return entry.path().string();
    }
    auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto base = target_.parent_path() / (prefix + std::to_string(stamp));
    auto copy = base;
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

namespace {

// The settings file's text for these values; none when it would be larger than the
// largest file Plumo reads. Values of unknown forms are left out (one log line)
// when only they make it too large: they are not Plumo's own.
Result<std::string> encodeFile(const JsonFileDefaults::Values& values,
                               const std::map<std::string, std::string, std::less<>>& unknown) {
    for (bool withUnknown : {true, false}) {
        if (!withUnknown && unknown.empty())
            break;
        std::unique_ptr<yyjson_mut_doc, DocFree> doc(yyjson_mut_doc_new(nullptr));
        yyjson_mut_val* root = yyjson_mut_obj(doc.get());
        yyjson_mut_doc_set_root(doc.get(), root);
        for (const auto& [key, value] : values) {
            yyjson_mut_obj_add(root, yyjson_mut_strncpy(doc.get(), key.data(), key.size()),
                               encodeValue(doc.get(), value));
        }
        // Values of unknown forms go back as they were read, as their compact text:
        // the pretty writer would indent every level of a deeply nested value, so
        // that its size would grow with the square of its depth.
        if (withUnknown) {
            for (const auto& [key, json] : unknown) {
                yyjson_mut_obj_add(root, yyjson_mut_strncpy(doc.get(), key.data(), key.size()),
                                   yyjson_mut_rawncpy(doc.get(), json.data(), json.size()));
            }
        }
        std::size_t length = 0;
        char* json = yyjson_mut_write(doc.get(), YYJSON_WRITE_PRETTY, &length);
        if (!json)
            return Error::make("the settings could not be written out");
        std::string text(json, length);
        std::free(json);
        if (text.size() <= largestDefaultsFile) {
            if (!withUnknown)
                systemLog(
                    "[Plumo] The settings file would be larger than Plumo reads; the values of forms "
                    "Plumo does not know were left out of it.");
            return text;
        }
    }
    return Error::make("the settings file would be larger than " + std::to_string(largestDefaultsFile >> 20) +
                       " MiB");
}

}  // namespace

// What the writer's thread shares with the store. The queue is the last member, so
// that it is stopped before anything it uses goes.
struct JsonFileDefaults::Writer {
    std::mutex mutex;
    std::condition_variable written;
    std::shared_ptr<const Contents> pending;  // the newest values not yet on their way to the disk
    std::uint64_t queued = 0;                 // changes handed to the writer
    std::uint64_t done = 0;                   // of them, those written (or failed)
    bool running = false;                     // a block of the queue is writing
    bool abandoned = false;                   // the store is gone: outcomes are not told
    SerialQueue queue{"com.plumo.settingsFile"};
};

void JsonFileDefaults::save() {
    if (readOnly_)
        return;  // the unreadable file stays as it is; the values live in memory
    if (!writer_) {
        auto text = encodeFile(values_, unknown_);
        saved(text ? writeFileAtomically(target_, text.value()) : Result<void>(text.error()));
        return;
    }
    // The newest values replace any that wait: the file is always written whole,
    // so the last write holds every change, in order.
    auto contents = std::make_shared<const Contents>(Contents{values_, unknown_});
    std::lock_guard lock(writer_->mutex);
    writer_->pending = std::move(contents);
    ++writer_->queued;
    if (writer_->running)
        return;
    writer_->running = true;
    writer_->queue.async([writer = writer_.get(), target = target_, scheduler = scheduler_,
                          watch = lifetime_.watch()](const SerialQueue::Context&) {
        for (;;) {
            std::shared_ptr<const Contents> next;
            std::uint64_t upTo = 0;
            {
                std::lock_guard guard(writer->mutex);
                if (!writer->pending) {
                    writer->running = false;
                    return;
                }
                next = std::move(writer->pending);
                upTo = writer->queued;
            }
            auto text = encodeFile(next->values, next->unknown);
            next.reset();
            Result<void> outcome =
                text ? writeFileAtomically(target, text.value()) : Result<void>(text.error());
            std::lock_guard guard(writer->mutex);
            if (!writer->abandoned) {
                scheduler->post([watch, outcome] {
                    if (JsonFileDefaults* self = watch.get())
                        self->saved(outcome);
                });
            }
            writer->done = upTo;
            writer->written.notify_all();
        }
    });
}

void JsonFileDefaults::saved(const Result<void>& written) {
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

bool JsonFileDefaults::flush(std::chrono::milliseconds deadline) {
    if (!writer_)
        return true;
    std::unique_lock lock(writer_->mutex);
    const std::uint64_t wanted = writer_->queued;
    return writer_->written.wait_for(lock, deadline, [&] { return writer_->done >= wanted; });
}

JsonFileDefaults::~JsonFileDefaults() {
    lifetime_.end();
    if (!writer_)
        return;
    if (flush(quitDeadline))
        return;
    // A disk that does not answer must not hold the quit: the write goes on, and
    // the process may end before it does (the file is then the one before).
    systemLog("[Plumo] The settings file was still being written after " +
              std::to_string(quitDeadline.count()) + " ms; not waiting for it any longer.");
    {
        std::lock_guard lock(writer_->mutex);
        writer_->abandoned = true;  // nobody is left to tell
    }
    new std::unique_ptr<Writer>(std::move(writer_));  // never joined
}

}  // namespace plumo
