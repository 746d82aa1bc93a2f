#include "core/HistoryStore.h"

#include "platform/UserDefaults.h"

#include <yyjson.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace plumo {
namespace {

constexpr std::string_view historyKey = "transcriptionHistory";
// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch: the stored timestamps count from there.
constexpr double referenceDateOffset = 978307200.0;

struct DocFree {
    void operator()(yyjson_doc* doc) const { yyjson_doc_free(doc); }
    void operator()(yyjson_mut_doc* doc) const { yyjson_mut_doc_free(doc); }
};

double secondsSinceReferenceDate() {
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - referenceDateOffset;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The canonical 36-character form only (8-4-4-4-12 hexadecimal digits), in either case.
std::optional<QUuid> parseUuid(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHexDigit(text[i]))
            return std::nullopt;
    }
    return QUuid::fromString(
        QAnyStringView(QByteArrayView(text.data(), static_cast<qsizetype>(text.size()))));
}

std::string uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::optional<std::string> stringMember(yyjson_val* object, const char* key) {
    yyjson_val* value = yyjson_obj_get(object, key);
    if (!yyjson_is_str(value))
        return std::nullopt;
    return std::string(yyjson_get_str(value), yyjson_get_len(value));
}

}  // namespace

// Further keys in an entry are ignored.
std::optional<std::vector<TranscriptionEntry>> decodeHistory(const Bytes& data) {
    std::unique_ptr<yyjson_doc, DocFree> doc(
        yyjson_read(reinterpret_cast<const char*>(data.data()), data.size(), YYJSON_READ_NOFLAG));
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_arr(root))
        return std::nullopt;

    std::vector<TranscriptionEntry> entries;
    entries.reserve(yyjson_arr_size(root));
    std::size_t index, count;
    yyjson_val* object;
    yyjson_arr_foreach(root, index, count, object) {
        if (!yyjson_is_obj(object))
            return std::nullopt;
        auto idText = stringMember(object, "id");
        auto text = stringMember(object, "text");
        auto language = stringMember(object, "language");
        yyjson_val* timestamp = yyjson_obj_get(object, "timestamp");
        if (!idText || !text || !language || !yyjson_is_num(timestamp))
            return std::nullopt;
        auto id = parseUuid(*idText);
        if (!id)
            return std::nullopt;
        entries.push_back({*id, yyjson_get_num(timestamp), std::move(*text), std::move(*language)});
    }
    return entries;
}

std::optional<Bytes> encodeHistory(const std::vector<TranscriptionEntry>& entries) {
    std::unique_ptr<yyjson_mut_doc, DocFree> doc(yyjson_mut_doc_new(nullptr));
    if (!doc)
        return std::nullopt;
    yyjson_mut_val* root = yyjson_mut_arr(doc.get());
    yyjson_mut_doc_set_root(doc.get(), root);
    for (const auto& entry : entries) {
        yyjson_mut_val* object = yyjson_mut_arr_add_obj(doc.get(), root);
        std::string id = uuidText(entry.id);
        yyjson_mut_obj_add_strncpy(doc.get(), object, "id", id.data(), id.size());
        yyjson_mut_obj_add_real(doc.get(), object, "timestamp", entry.timestamp);
        yyjson_mut_obj_add_strncpy(doc.get(), object, "text", entry.text.data(), entry.text.size());
        yyjson_mut_obj_add_strncpy(doc.get(), object, "language", entry.language.data(),
                                   entry.language.size());
    }
    std::size_t length = 0;
    // Shortest text that reads back as the same double.
    char* json = yyjson_mut_write(doc.get(), YYJSON_WRITE_NOFLAG, &length);
    if (!json)
        return std::nullopt;
    Bytes bytes(json, json + length);
    std::free(json);
    return bytes;
}

HistoryStore::HistoryStore(UserDefaults& defaults, Published<std::vector<TranscriptionEntry>>& entries)
    : defaults_(defaults), entries_(entries) {}

void HistoryStore::load() {
    auto data = defaults_.dataForKey(historyKey);
    if (!data)
        return;
    if (auto entries = decodeHistory(*data))
        entries_.set(std::move(*entries));
}

void HistoryStore::save() {
    if (auto data = encodeHistory(entries_()))
        defaults_.setData(historyKey, std::move(*data));
}

void HistoryStore::add(const std::string& text, const std::string& language) {
    TranscriptionEntry entry{QUuid::createUuid(), secondsSinceReferenceDate(), text, language};
    entries_.modify([&](std::vector<TranscriptionEntry>& list) { list.insert(list.begin(), entry); });
    if (entries_().size() > limit)
        entries_.modify([](std::vector<TranscriptionEntry>& list) { list.resize(limit); });
    save();
}

void HistoryStore::clear() {
    entries_.set({});
    save();
}

void HistoryStore::remove(const QUuid& id) {
    entries_.modify([&id](std::vector<TranscriptionEntry>& list) {
        std::erase_if(list, [&id](const TranscriptionEntry& entry) { return entry.id == id; });
    });
    save();
}

}  // namespace plumo
