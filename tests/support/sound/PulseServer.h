#pragma once

#include "support/TempDir.h"
#include "support/process/Process.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace plumo::test {

// A private PulseAudio daemon for one test or suite: its own runtime folder and
// socket, no default configuration, stopped afterwards. While it lives,
// PULSE_SERVER points this process's clients at it.
class PulseServer {
  public:
    // With `allowClients` false the server refuses every client access: it runs
    // as another user and its clients present a cookie it does not know. That
    // needs root; elsewhere ok() is false.
    explicit PulseServer(bool allowClients = true);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& serverAddress() const { return server_; }

    // Properties such as {"device.description", "Built-in Microphone"} or
    // {"device.form_factor", "internal"}.
    using Properties = std::map<std::string, std::string>;

    // A null sink (an output that discards). Returns the module index, or -1.
    int addNullSink(const std::string& name, const Properties& properties = {});
    // A source fed through a pipe with 32-bit float samples (interleaved). Returns
    // the module index, or -1. feed() writes to it.
    int addPipeSource(const std::string& name, std::uint32_t rate, std::uint32_t channels,
                      const Properties& properties = {});
    // Writes interleaved float frames to the named pipe source; returns false on failure.
    bool feed(const std::string& sourceName, const std::vector<float>& interleaved);
    bool unloadModule(int index);
    // Kills the daemon with SIGKILL and starts a new one on the same socket, with
    // no devices: the test loads them again, so that they may be numbered anew.
    // Returns ok().
    bool restart();
    // Kills the daemon (no server at all from now on) / starts it again on the same
    // socket, with no devices. start() returns ok().
    void stop();
    bool start();
    // SIGSTOP and SIGCONT: a server that stops answering, and answers again.
    void pause();
    void resume();
    pid_t pid() const { return process_.pid(); }
    // Runs pactl against this daemon; returns its exit status.
    int pactl(const std::vector<std::string>& args, std::string* output = nullptr);
    void setDefaultSource(const std::string& name);
    void setDefaultSink(const std::string& name);
    // A desktop's usual pair, both the defaults: a "speakers" null sink and a
    // "microphone" pipe source (mono, at `rate`). False when either could not be added.
    bool addSpeakersAndMicrophone(std::uint32_t rate = 48000);
    // Whether the named sink is muted now.
    bool sinkMuted(const std::string& name);

  private:
    bool launch();

    TempDir dir_;
    std::vector<std::string> command_;
    bool allowClients_ = true;
    Process process_;
    std::string server_;
    std::string previousServer_;
    bool hadServer_ = false;
    std::string previousCookie_;
    bool hadCookie_ = false;
    bool setCookie_ = false;
    bool ok_ = false;
    std::map<std::string, int> pipes_;  // source name -> write end
};

// A tone of `frequency` Hz at `amplitude`, `seconds` long, interleaved over `channels`.
std::vector<float> sineWave(double frequency, double seconds, std::uint32_t rate, std::uint32_t channels,
                            float amplitude = 0.5f);

}  // namespace plumo::test
