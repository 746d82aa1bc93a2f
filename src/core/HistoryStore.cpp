#include "core/HistoryStore.h"

#include "platform/Log.h"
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

// One element of the stored array as an entry; further keys are ignored.
std::optional<TranscriptionEntry> entryFrom(yyjson_val* object) {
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
    return TranscriptionEntry{*id, yyjson_get_num(timestamp), std::move(*text), std::move(*language)};
}

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// An array that does not parse (cut short, a broken element): its elements are
// found by their brackets and strings alone and read one by one.
void readElementByElement(std::string_view text, HistoryRead& read) {
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && isJsonSpace(text[i])) ++i;
    };
    skipSpace();
    if (i == text.size() || text[i] != '[')
        return;  // not an array at all: nothing can be told apart
    ++i;
    for (;;) {
        skipSpace();
        if (i == text.size() || text[i] == ']')
            return;
        const std::size_t start = i;
        int depth = 0;
        bool inString = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (inString) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (i > text.size())
            i = text.size();
        const std::string_view element = text.substr(start, i - start);
        std::unique_ptr<yyjson_doc, DocFree> doc(
            yyjson_read(element.data(), element.size(), YYJSON_READ_NOFLAG));
        auto entry = doc ? entryFrom(yyjson_doc_get_root(doc.get())) : std::nullopt;
        if (entry)
            read.entries.push_back(std::move(*entry));
        else
            ++read.unreadable;
        if (i >= text.size())
            return;  // cut short
        if (text[i] == ',')
            ++i;
        else if (text[i] == ']')
            return;
        else
            ++i;  // a stray closing bracket: go on after it
    }
}

}  // namespace

HistoryRead readHistory(const Bytes& data) {
    HistoryRead read;
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    std::unique_ptr<yyjson_doc, DocFree> doc(yyjson_read(text.data(), text.size(), YYJSON_READ_NOFLAG));
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_arr(root)) {
        read.damaged = true;
        readElementByElement(text, read);
        return read;
    }
    read.entries.reserve(yyjson_arr_size(root));
    std::size_t index, count;
    yyjson_val* element;
    yyjson_arr_foreach(root, index, count, element) {
        if (auto entry = entryFrom(element))
            read.entries.push_back(std::move(*entry));
        else
            ++read.unreadable;
    }
    read.damaged = read.unreadable > 0;
    return read;
}

std::optional<std::vector<TranscriptionEntry>> decodeHistory(const Bytes& data) {
    HistoryRead read = readHistory(data);
    if (read.damaged)
        return std::nullopt;
    return std::move(read.entries);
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

HistoryStore::HistoryStore(UserDefaults& defaults, Published<std::vector<TranscriptionEntry>>& entries,
                           Published<std::optional<std::string>>& problem)
    : defaults_(defaults), entries_(entries), problem_(problem) {}

void HistoryStore::load() {
    auto stored = defaults_.objectForKey(historyKey);
    if (!stored && !defaults_.holdsUnreadableValue(historyKey))
        return;
    const Bytes* data = stored ? std::get_if<Bytes>(&*stored) : nullptr;
    HistoryRead read = data ? readHistory(*data) : HistoryRead{{}, 0, true};
    if (!read.entries.empty())
        entries_.set(std::move(read.entries));
    if (!read.damaged)
        return;
    // What could not be read is copied aside first; then the stored value becomes
    // what was read, so that the copy is made once.
    if (keepStoredCopy(read.unreadable))
        save();
}

bool HistoryStore::keepStoredCopy(std::size_t unreadable) {
    unreadable_ = unreadable;
    const std::string what =
        unreadable == 0   ? std::string(entries_().empty() ? "The stored history could not be read."
                                                           : "Part of the stored history could not be read.")
        : unreadable == 1 ? std::string("1 history entry could not be read.")
                          : std::to_string(unreadable) + " history entries could not be read.";
    auto copy = defaults_.keepCopy(historyKey);
    if (!copy) {
        // Told once; each save tries again.
        if (!uncopied_) {
            const std::string told = what + " No copy of the stored history could be kept (" +
                                     copy.error().description +
                                     "), so it is left as it is and new entries are not saved.";
            systemLog("[Plumo] " + told);
            problem_.set(told);
        }
        uncopied_ = true;
        return false;
    }
    uncopied_ = false;
    systemLog("[Plumo] " + what + " The stored history was copied to " + copy.value() + ".");
    problem_.set(what + " A copy of the stored history was kept as " + copy.value() + ".");
    return true;
}

void HistoryStore::save() {
    // Never over a stored value that could not be read and of which no copy is kept.
    if (uncopied_ && !keepStoredCopy(unreadable_))
        return;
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
    // The copy stays where it was kept; the list it was about is gone.
    if (!uncopied_)
        problem_.set(std::nullopt);
}

void HistoryStore::remove(const QUuid& id) {
    entries_.modify([&id](std::vector<TranscriptionEntry>& list) {
        std::erase_if(list, [&id](const TranscriptionEntry& entry) { return entry.id == id; });
    });
    save();
}

}  // namespace plumo
