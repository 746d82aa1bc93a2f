#pragma once

#include "platform/UserDefaults.h"

#include <map>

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
    }
    void removeObject(std::string_view key) override {
        ++writeCount_;
        values_.erase(std::string(key));
    }
    int writeCount() const { return writeCount_; }
    const std::map<std::string, DefaultsValue, std::less<>>& values() const { return values_; }

  private:
    std::map<std::string, DefaultsValue, std::less<>> values_;
    int writeCount_ = 0;
};

}  // namespace plumo
