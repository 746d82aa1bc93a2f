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

// What can be read of a stored history that may be damaged: every entry that is
// whole and of the stored form, in order, also from an array cut short or with a
// malformed element; `unreadable` counts the elements that are not; `damaged` is
// set when the bytes are anything but exactly the stored form.
struct HistoryRead {
    std::vector<TranscriptionEntry> entries;
    std::size_t unreadable = 0;
    bool damaged = false;
};
HistoryRead readHistory(const Bytes& data);

// The dictation history: newest first, at most `limit` entries, published in
// `entries` (which the transcription manager shows as transcriptionHistory) and
// stored under "transcriptionHistory" in the user defaults. Every change goes
// through an operation here, which stores the list as it publishes it.
//
// A stored history that cannot be read whole keeps every entry that can be read;
// what is stored is copied aside (UserDefaults::keepCopy) before anything replaces
// it, and `problem` says how many entries could not be read and where the copy is.
// The stored value stays as it is until the next save, so every start until then
// says so again (and finds the copy it kept). While no copy could be kept, nothing
// is written over it.
// Main thread only.
class HistoryStore {
  public:
    static constexpr std::size_t limit = 50;
    // The longest text an entry holds, as the stored form writes it (escapes
    // counted), and the longest language code. A longer text is not kept (the user
    // is told); a stored entry past either bound reads as damaged. With these
    // bounds the largest history stays within the largest settings file Plumo reads.
    static constexpr std::size_t largestText = 1u << 20;
    static constexpr std::size_t largestLanguage = 64;

    HistoryStore(UserDefaults& defaults, Published<std::vector<TranscriptionEntry>>& entries,
                 Published<std::optional<std::string>>& problem);

    // Publishes the stored list, or what can be read of it (see above).
    void load();
    // Stores the published list; a list that cannot be encoded leaves the stored one as it was.
    void save();
    // A new entry first, stamped now; the oldest beyond the limit dropped. A text
    // longer than largestText is refused with a problem told; a language that is no
    // language code is stored as "auto". Whether the entry was added.
    bool add(const std::string& text, const std::string& language);
    void clear();
    void remove(const QUuid& id);

  private:
    // Copies the stored value aside; false (and the problem told) when that failed.
    bool keepStoredCopy(std::size_t unreadable);

    UserDefaults& defaults_;
    Published<std::vector<TranscriptionEntry>>& entries_;
    Published<std::optional<std::string>>& problem_;
    // The stored value could not be read and no copy of it could be kept yet.
    bool uncopied_ = false;
    std::size_t unreadable_ = 0;
};

}  // namespace plumo
