#pragma once

#include "platform/Observable.h"
#include "platform/UserDefaults.h"

#include <QUuid>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace plumo {

// One history record.
struct TranscriptionEntry {
    QUuid id;
    double timestamp = 0;  // seconds since 2001-01-01 00:00:00 UTC
    std::string text;
    std::string language;
    bool operator==(const TranscriptionEntry&) const = default;
};

// The stored form of the history: a compact JSON array of entries. Decoding gives none
// when the bytes are not exactly that form; encoding gives none for a list that cannot
// be written (a timestamp that is not finite, a text that is not UTF-8).
std::optional<std::vector<TranscriptionEntry>> decodeHistory(const Bytes& data);
std::optional<Bytes> encodeHistory(const std::vector<TranscriptionEntry>& entries);

// The dictation history: newest first, at most `limit` entries, published in
// `entries` (which the transcription manager shows as transcriptionHistory) and
// stored under "transcriptionHistory" in the user defaults. Every change goes
// through an operation here, which stores the list as it publishes it.
// Main thread only.
class HistoryStore {
  public:
    static constexpr std::size_t limit = 50;

    HistoryStore(UserDefaults& defaults, Published<std::vector<TranscriptionEntry>>& entries);

    // Publishes the stored list; an unreadable value is left stored until the next save replaces it.
    void load();
    // Stores the published list; a list that cannot be encoded leaves the stored one as it was.
    void save();
    // A new entry first, stamped now; the oldest beyond the limit dropped.
    void add(const std::string& text, const std::string& language);
    void clear();
    void remove(const QUuid& id);

  private:
    UserDefaults& defaults_;
    Published<std::vector<TranscriptionEntry>>& entries_;
};

}  // namespace plumo
