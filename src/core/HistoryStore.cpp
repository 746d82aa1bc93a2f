#include "core/HistoryStore.h"

#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <yyjson.h>

#include <algorithm>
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

// The length of `text` as a JSON string's content, escapes included.
std::size_t escapedLength(std::string_view text) {
    std::size_t length = 0;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            length += 2;
        else if (c < 0x20)
            length += 6;  // \u00XX
        else
            length += 1;
    }
    return length;
}

// A language code as the picker and the engine give them: letters, digits and hyphens.
bool isLanguageCode(std::string_view code) {
    return code.size() <= HistoryStore::largestLanguage && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
           });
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
    // Past the bounds that Plumo writes within: not taken, so that it is not written again.
    if (escapedLength(*text) > HistoryStore::largestText || language->size() > HistoryStore::largestLanguage)
        return std::nullopt;
    auto id = parseUuid(*idText);
    if (!id)
        return std::nullopt;
    return TranscriptionEntry{*id, yyjson_get_num(timestamp), std::move(*text), std::move(*language)};
}

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The four keys of an entry as they stand in the stored text, a quote on each side:
// inside a text, a quote is always escaped, so these appear only as keys.
constexpr std::string_view entryKeys[] = {R"("id":)", R"("timestamp":)", R"("text":)", R"("language":)"};

// Where an entry may begin: an opening brace right before one of its keys.
bool entryStartsAt(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '{')
        return false;
    const std::string_view rest = text.substr(at + 1);
    return std::any_of(std::begin(entryKeys), std::end(entryKeys),
                       [&](std::string_view key) { return rest.starts_with(key); });
}

std::size_t nextEntryStart(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find('{', from); at != std::string_view::npos; at = text.find('{', at + 1)) {
        if (entryStartsAt(text, at))
            return at;
    }
    return text.size();
}

// How many entries a damaged stretch held: one damage can spoil one key of an
// entry, not all four, so the key seen most often counts them.
std::size_t entriesIn(std::string_view stretch) {
    std::size_t most = 0;
    for (std::string_view key : entryKeys) {
        std::size_t count = 0;
        for (std::size_t at = stretch.find(key); at != std::string_view::npos; at = stretch.find(key, at + 1))
            ++count;
        most = std::max(most, count);
    }
    return most;
}

// A stored array that does not parse (cut short, a broken bracket or quote): each
// element is read on its own, and after a damaged one the reading takes up again
// at the next place where an entry begins, so that damage costs only the entries
// it touches.
void readElementByElement(std::string_view text, HistoryRead& read) {
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && isJsonSpace(text[i])) ++i;
    };
    // Where the damaged stretch before `i` began, if there is one. Its entries are
    // counted by their keys once it ends, so that stray bytes between two entries
    // cost nothing and one entry broken into pieces counts once.
    constexpr std::size_t none = std::string_view::npos;
    std::size_t brokenFrom = none;
    auto endBroken = [&] {
        if (brokenFrom != none)
            read.unreadable += entriesIn(text.substr(brokenFrom, i - brokenFrom));
        brokenFrom = none;
    };
    skipSpace();
    if (i < text.size() && text[i] == '[')
        ++i;
    while (i < text.size()) {
        skipSpace();
        if (i == text.size())
            break;
        if (text[i] == ']') {
            const std::size_t closing = i++;
            skipSpace();
            if (i == text.size()) {
                i = closing;
                break;  // the array's end
            }
            i = closing;  // a stray bracket: read on after it
        }
        if (text[i] == ',' && brokenFrom == none) {  // a separator too many
            ++i;
            continue;
        }
        const std::string_view rest = text.substr(i);
        std::unique_ptr<yyjson_doc, DocFree> doc(
            yyjson_read(rest.data(), rest.size(), YYJSON_READ_STOP_WHEN_DONE));
        auto entry = doc ? entryFrom(yyjson_doc_get_root(doc.get())) : std::nullopt;
        if (entry) {
            endBroken();
            read.entries.push_back(std::move(*entry));
            i += yyjson_doc_get_read_size(doc.get());
            skipSpace();
            if (i < text.size() && text[i] == ',')
                ++i;
            continue;
        }
        // Not an entry: passed over up to where the next entry may begin (a stray
        // quote may have read the next entry's beginning as a text, a lost key made
        // an object of other keys).
        if (brokenFrom == none)
            brokenFrom = i;
        i = nextEntryStart(text, i + 1);
    }
    endBroken();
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
    // The stored value is copied aside (once: the copy of the same bytes is found
    // again at the next start) and is left as it is until the history is next
    // saved, so that every start until then says what was lost.
    keepStoredCopy(read.unreadable);
}

bool HistoryStore::keepStoredCopy(std::size_t unreadable) {
    unreadable_ = unreadable;
    // Every entry was read (stray bytes between entries, say): worth a copy and a
    // log line, not a word to the user.
    const bool nothingLost = unreadable == 0 && !entries_().empty();
    const std::string what =
        unreadable == 0
            ? std::string(nothingLost ? "The stored history was damaged, but every entry in it was read."
                                      : "The stored history could not be read.")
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
    if (!nothingLost)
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

bool HistoryStore::add(const std::string& text, const std::string& language) {
    if (escapedLength(text) > largestText) {
        const std::string told = "A text of " + std::to_string(text.size()) +
                                 " bytes was too long for the history, which keeps texts of up to " +
                                 std::to_string(largestText >> 20) + " MiB; it was delivered but not saved.";
        systemLog("[Plumo] " + told);
        problem_.set(told);
        return false;
    }
    std::string code = language;
    if (!isLanguageCode(code)) {
        systemLog("[Plumo] A dictation's language (" + std::to_string(code.size()) +
                  " bytes) is no language code; the entry is stored with \"auto\".");
        code = "auto";
    }
    TranscriptionEntry entry{QUuid::createUuid(), secondsSinceReferenceDate(), text, std::move(code)};
    entries_.modify([&](std::vector<TranscriptionEntry>& list) { list.insert(list.begin(), entry); });
    if (entries_().size() > limit)
        entries_.modify([](std::vector<TranscriptionEntry>& list) { list.resize(limit); });
    save();
    return true;
}

// The largest history that can be stored: `limit` entries at their bounds, with
// their keys, identifiers and timestamps, as base64 (data in the settings file),
// with room for the other settings. It must fit the largest file Plumo reads.
static_assert((HistoryStore::limit * (HistoryStore::largestText + HistoryStore::largestLanguage + 256) + 2) /
                          3 * 4 +
                      (4u << 20) <=
                  largestDefaultsFile,
              "the largest history Plumo stores must fit the largest settings file it reads");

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
