#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace plumo {

// The domain of errors reported by the sound server; their code is the server's
// own error number, negated.
inline constexpr const char* kSoundServerErrorDomain = "sound server";

// An error as the user and the log see it. `description` is the readable text
// ("localized description"); `debugText` is the fuller textual form used in log
// lines; `domain` and `code` identify platform failures (kSoundServerErrorDomain).
struct Error {
    std::string description;
    std::string domain;
    std::int64_t code = 0;
    std::string debugText;

    static Error make(std::string description) { return Error{std::move(description), {}, 0, {}}; }
    static Error soundServer(std::int64_t code, std::string description) {
        return Error{std::move(description), kSoundServerErrorDomain, code, {}};
    }
    // The textual form: the debug text when there is one, else the description.
    const std::string& textualForm() const { return debugText.empty() ? description : debugText; }
    bool isSoundServerError(std::int64_t errorCode) const {
        return domain == kSoundServerErrorDomain && code == errorCode;
    }
};

// A value or an error.
template <class T>
class Result {
  public:
    Result(T value) : data_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
    Result(Error error) : data_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    const Error& error() const { return std::get<1>(data_); }

  private:
    std::variant<T, Error> data_;
};

template <>
class Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { return error_; }

  private:
    Error error_;
    bool ok_ = true;
};

}  // namespace plumo
