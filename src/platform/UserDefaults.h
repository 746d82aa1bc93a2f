#pragma once

#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plumo {

using Bytes = std::vector<unsigned char>;
// A stored value keeps its type: text, Boolean, number or data.
using DefaultsValue = std::variant<std::string, bool, double, Bytes>;

// The largest database file that Plumo reads. What it stores must stay within it
// (the history's bounds are checked against it), so that what it writes it can read.
inline constexpr std::uint64_t largestDefaultsFile = 96ull << 20;

// The user-defaults database: typed values under text keys. Main thread only.
// Every write is persisted before it returns.
class UserDefaults {
  public:
    virtual ~UserDefaults() = default;

    virtual std::optional<DefaultsValue> objectForKey(std::string_view key) const = 0;
    virtual void setObject(std::string_view key, DefaultsValue value) = 0;
    virtual void removeObject(std::string_view key) = 0;

    // Told, in one sentence for the user, when the database itself fails: a file
    // that cannot be read, a save that cannot reach the disk. Each problem is told
    // once; one found before a handler is set is told to it when it is set.
    virtual void setProblemHandler(std::function<void(const std::string&)> handler) { (void)handler; }

    // A value is stored under `key` in a form this store cannot read: it reads as
    // missing and is kept as it is until the key is written.
    virtual bool holdsUnreadableValue(std::string_view key) const {
        (void)key;
        return false;
    }
    // Keeps a copy of what is stored under `key`, as it is stored, where writing the
    // key cannot reach it; returns where it went, in words for the user.
    virtual Result<std::string> keepCopy(std::string_view key) {
        (void)key;
        return Error::make("this store keeps no copies");
    }

    // Typed readers: a value of another type reads as missing.
    std::optional<std::string> stringForKey(std::string_view key) const;
    // false when missing or not a Boolean.
    bool boolForKey(std::string_view key) const;
    std::optional<Bytes> dataForKey(std::string_view key) const;

    void setString(std::string_view key, std::string value) { setObject(key, std::move(value)); }
    void setBool(std::string_view key, bool value) { setObject(key, value); }
    void setData(std::string_view key, Bytes value) { setObject(key, std::move(value)); }
};

}  // namespace plumo
