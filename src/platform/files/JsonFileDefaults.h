#pragma once

#include "platform/Lifetime.h"
#include "platform/UserDefaults.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

namespace plumo {

class Scheduler;

// User defaults kept as one JSON file, normally $XDG_CONFIG_HOME/plumo/defaults.json.
// Text, Boolean and number values are stored as the JSON types of the same name;
// data as {"data": "<base64>"}. Every write replaces the file atomically; when the
// file is a symbolic link, the file it points at is replaced and the link stays.
//
// At start, temporary files that an interrupted write left beside the file
// (".defaults.json.plumo-tmp-XXXXXX", see writeFileAtomically) are removed; no other
// file beside it is touched. A value of a form the store does not know
// (null, an array, another object) is that key's problem alone: it reads as missing,
// so the key's default applies, and it stays in the file as it is until the key is
// written (one log line). A file whose content does not parse as a JSON object is
// set aside (renamed with a ".damaged-<time>" suffix, one log line) and the store
// starts empty; the problem told names where the old file went. A file that cannot be read
// at all (permissions, a folder, a broken link, an I/O error, larger than largestDefaultsFile) is
// not damage: it stays where it is, the store runs on defaults and never writes over
// it in this run, and the problem is logged and told once.
class JsonFileDefaults final : public UserDefaults {
  public:
    using Values = std::map<std::string, DefaultsValue, std::less<>>;
    // A file's content: the values it holds, and the JSON text of each value of a
    // form the store does not know, by key.
    struct Contents {
        Values values;
        std::map<std::string, std::string, std::less<>> unknown;
    };

    // Every change is written before the call that made it returns.
    explicit JsonFileDefaults(std::filesystem::path file);
    // Changes are written on a queue of the store's own ("com.plumo.settingsFile"),
    // in order, so that no caller waits for the disk; a failure is told on
    // `mainThread`. Destruction waits for what is queued, for at most quitDeadline.
    JsonFileDefaults(std::filesystem::path file, Scheduler& mainThread);
    ~JsonFileDefaults() override;
    JsonFileDefaults(const JsonFileDefaults&) = delete;
    JsonFileDefaults& operator=(const JsonFileDefaults&) = delete;

    static constexpr std::chrono::milliseconds quitDeadline{5000};

    // $XDG_CONFIG_HOME/plumo/defaults.json (~/.config when unset).
    static std::filesystem::path standardLocation();
    // The values of a file's text; none when it is not a JSON object.
    static std::optional<Contents> parse(std::string_view text);

    std::optional<DefaultsValue> objectForKey(std::string_view key) const override;
    void setObject(std::string_view key, DefaultsValue value) override;
    void removeObject(std::string_view key) override;
    void setProblemHandler(std::function<void(const std::string&)> handler) override;
    bool holdsUnreadableValue(std::string_view key) const override;
    // Beside the file, as "<file>.<key>.damaged-<time>": data as its bytes, any other
    // value as its JSON text.
    Result<std::string> keepCopy(std::string_view key) override;

    // Waits until every change made so far is in the file (or its failure told), at
    // most `deadline`; whether it is. At once when writes are not queued.
    bool flush(std::chrono::milliseconds deadline);

    const std::filesystem::path& file() const { return file_; }
    // The problem found with the file, if any (see setProblemHandler).
    const std::optional<std::string>& problem() const { return problem_; }

  private:
    void removeStaleTemporaryFiles() const;
    void load();
    void save();
    // On the main thread, once a save has reached the disk or failed.
    void saved(const Result<void>& written);
    void report(std::string problem);
    struct Writer;

    std::filesystem::path file_;
    std::filesystem::path target_;  // what is written: the file, or where its link points
    Values values_;
    std::map<std::string, std::string, std::less<>> unknown_;  // kept as read, written back as is
    bool readOnly_ = false;                                    // the file could not be read: leave it alone
    bool saveFailing_ = false;
    std::optional<std::string> problem_;
    bool problemTold_ = false;
    std::function<void(const std::string&)> problemHandler_;
    Scheduler* scheduler_ = nullptr;  // with writer_: where the writes' outcomes are told
    std::unique_ptr<Writer> writer_;  // none: every save is written at once
    Lifetime<JsonFileDefaults> lifetime_{this};
};

}  // namespace plumo
