/*
 * Each fake keeps its answers in public fields the test sets, and records its calls for later
 * checks. Microphone requests wait until the test answers them. Login-item calls are logged and
 * fail with one shared error while it is set.
 */
#pragma once

// Small fakes of platform services for unit tests.

#include "platform/AccessibilityTrust.h"
#include "platform/Clipboard.h"
#include "platform/LoginItem.h"
#include "platform/MicrophoneAuthorization.h"
#include "platform/PasteKeystroke.h"

#include <optional>
#include <string>
#include <vector>

namespace plumo {

class FakeMicrophoneAuthorization final : public MicrophoneAuthorization {
  public:
    MicrophoneAuthorizationStatus current = MicrophoneAuthorizationStatus::authorized;
    std::string reason;  // given for `other`
    // Completions waiting for answer(); requestAccess never changes `current` itself.
    std::vector<std::function<void(bool)>> pendingRequests;

    MicrophoneAuthorizationStatus status() override { return current; }
    std::string otherStatusReason() const override { return reason; }
    void requestAccess(std::function<void(bool)> completion) override {
        pendingRequests.push_back(std::move(completion));
    }
    // Answers every pending request (as the system would, on any thread).
    void answer(bool granted) {
        // The list is moved out first, so a completion that asks again is queued for the next
        // answer() rather than this one.
        auto requests = std::move(pendingRequests);
        pendingRequests.clear();
        // Set before any completion runs, so completions that read status() see the new value.
        current = granted ? MicrophoneAuthorizationStatus::authorized : MicrophoneAuthorizationStatus::denied;
        for (auto& r : requests) r(granted);
    }
};

class FakeLoginItem final : public LoginItem {
  public:
    std::vector<std::string> calls;  // "register" / "unregister"
    std::optional<Error> failure;

    Result<void> registerItem() override { return record("register"); }
    Result<void> unregisterItem() override { return record("unregister"); }

  private:
    Result<void> record(std::string call) {
        // Logged even when the call then fails.
        calls.push_back(std::move(call));
        if (failure)
            return *failure;
        return {};
    }
};

class FakeClipboard final : public Clipboard {
  public:
    std::optional<std::string> contents;
    std::vector<std::string> log;  // "clear", "set:<text>"

    void clearContents() override {
        contents.reset();
        log.push_back("clear");
    }
    bool setString(const std::string& text) override {
        contents = text;
        log.push_back("set:" + text);
        // Always succeeds, so the contents always become the text given.
        return true;
    }
};

class FakePasteKeystroke final : public PasteKeystroke {
  public:
    int count = 0;
    std::function<void()> onPost;
    void postPasteKeystrokes() override {
        ++count;
        // Runs after the count rises, so the hook sees the new count.
        if (onPost)
            onPost();
    }
};

class FakeAccessibilityTrust final : public AccessibilityTrust {
  public:
    bool trusted = true;
    // What the platform says is missing (Wayland); empty as on X11.
    std::string missing;
    bool isTrusted() override { return trusted; }
    // When trusted, nothing is reported missing, whatever `missing` holds.
    std::string whatIsMissing() override { return trusted ? std::string() : missing; }
    // The halves that Wayland tells apart.
    bool keysHeard = true;
    // These two answer independently of `trusted` and of each other.
    bool pasteTypable = true;
    bool canHearKeys() override { return keysHeard; }
    bool canTypePaste() override { return pasteTypable; }
};

}  // namespace plumo
