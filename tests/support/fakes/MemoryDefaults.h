#pragma once

#include "platform/UserDefaults.h"

#include <map>
#include <set>
#include <string>

namespace plumo {

// User defaults held in memory: the fake for unit tests. Counts writes so that
// tests can tell that nothing was written.
class MemoryDefaults final : public UserDefaults {
  public:
    std::optional<DefaultsValue> objectForKey(std::string_view key) const override {
        auto it = values_.find(std::string(key));
        if (it == values_.end())
            return std::nullopt;
        return it->second;
    }
    void setObject(std::string_view key, DefaultsValue value) override {
        ++writeCount_;
        values_[std::string(key)] = std::move(value);
        unreadable.erase(std::string(key));
    }
    void removeObject(std::string_view key) override {
        ++writeCount_;
        values_.erase(std::string(key));
        unreadable.erase(std::string(key));
    }
    bool holdsUnreadableValue(std::string_view key) const override {
        return unreadable.count(std::string(key)) > 0;
    }
    // A copy is kept in `copies` under a name of its own ("copy 1 of <key>"), or
    // refused while `copiesFail` is set. As in the real store, a copy of the same
    // value is kept once.
    Result<std::string> keepCopy(std::string_view key) override {
        if (copiesFail)
            return Error::make("the disk is full");
        DefaultsValue value;
        if (auto stored = objectForKey(key)) {
            value = *stored;
        } else if (holdsUnreadableValue(key)) {
            value = std::string("(a value of an unknown form)");
        } else {
            return Error::make("nothing is stored under it");
        }
        const std::string suffix = " of " + std::string(key);
        for (const auto& [name, kept] : copies) {
            if (name.ends_with(suffix) && kept == value)
                return name;
        }
        std::string name = "copy " + std::to_string(copies.size() + 1) + suffix;
        copies[name] = std::move(value);
        return name;
    }

    // Keys whose stored value is of a form the store cannot read (they read as missing).
    std::set<std::string> unreadable;
    std::map<std::string, DefaultsValue> copies;
    bool copiesFail = false;
    int writeCount() const { return writeCount_; }
    const std::map<std::string, DefaultsValue, std::less<>>& values() const { return values_; }

  private:
    std::map<std::string, DefaultsValue, std::less<>> values_;
    int writeCount_ = 0;
};

}  // namespace plumo
