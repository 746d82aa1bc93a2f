#pragma once

#include <QLocalServer>
#include <QObject>

#include <filesystem>
#include <functional>
#include <string>

namespace plumo {

// A second start of Plumo shows the running one's window instead of a second
// program: the running Plumo listens on a local socket, and a later start that
// finds the single-instance lock taken connects and asks it to show itself.
//
// The socket lives in a private folder (the session's runtime folder when it is
// the user's own and closed to others, else the settings folder), is made
// user-only, and the server answers only peers of the same user. The request is
// one short line; nothing a peer sends is read beyond it.
class ActivationServer final : public QObject {
  public:
    explicit ActivationServer(std::function<void()> onActivate);
    ~ActivationServer() override;

    // Listens at `socketPath`. Only the holder of the single-instance lock calls
    // this, so a socket file already there is a leftover of a run that ended
    // without removing it, and is replaced. False (with `error` set) when the
    // socket cannot be made; Plumo then runs without activation.
    bool listen(const std::filesystem::path& socketPath, std::string* error = nullptr);

  private:
    void acceptPending();

    QLocalServer server_;
    std::function<void()> onActivate_;
};

// Asks the Plumo listening at `socketPath` to show its window, trying to
// connect again while nobody listens yet, and waits for its answer; all within
// `timeoutMs`. True when it answered.
bool requestActivation(const std::filesystem::path& socketPath, int timeoutMs = 3000);

// Where the running Plumo whose lock file is `lockFile` listens: a name derived
// from the lock file's path in $XDG_RUNTIME_DIR when that folder is private to
// this user, else "plumo.socket" beside the lock file.
std::filesystem::path activationSocketLocation(const std::filesystem::path& lockFile);

}  // namespace plumo
