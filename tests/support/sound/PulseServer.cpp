/*
 * Runs a private PulseAudio daemon from a temporary folder and points this process's PULSE_SERVER,
 * and in the refusing mode PULSE_COOKIE, at it until destruction restores them. The constructor
 * builds the daemon's command once into command_, and launch() runs it and polls with pactl until
 * the daemon answers; stop(), start() and restart() reuse that command on the same socket. Devices
 * are loaded through pactl load-module, and each pipe source leaves a write end in pipes_, keyed
 * by source name, that feed() writes to and stop() or the destructor closes. sineWave builds
 * interleaved samples in the layout feed() expects.
 */
#include "support/sound/PulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace plumo::test {
namespace {

// Joins pairs as key="value" separated by single spaces, in map key order: {{"a","1"},{"b","2"}}
// gives a="1" b="2", and an empty map gives "".
std::string propertyList(const PulseServer::Properties& properties) {
    std::string list;
    for (const auto& [key, value] : properties) {
        if (!list.empty())
            list += ' ';
        list += key + "=\"" + value + "\"";
    }
    return list;
}

}  // namespace

PulseServer::PulseServer(bool allowClients) {
    // Saved before it is overwritten, so the destructor can put back the caller's value or unset
    // it.
    if (const char* current = std::getenv("PULSE_SERVER")) {
        hadServer_ = true;
        previousServer_ = current;
    }
    auto socket = dir_ / "native";
    // pactl() passes this address through --server, so its calls reach this daemon whatever the
    // environment says.
    server_ = "unix:" + socket.string();
    ::setenv("PULSE_RUNTIME_PATH", dir_.path().c_str(), 1);
    ::setenv("PULSE_STATE_PATH", dir_.path().c_str(), 1);
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
    std::string protocol = "module-native-protocol-unix socket=" + socket.string();
    if (allowClients) {
        protocol += " auth-anonymous=1";
    } else {
        // The server makes its own random cookie; clients present another one.
        protocol +=
            " auth-anonymous=0 auth-cookie-enabled=1 auth-cookie=" + (dir_ / "server-cookie").string();
        // The old cookie is saved only in this branch, and setCookie_ tells the destructor whether
        // PULSE_COOKIE is its to restore.
        if (const char* current = std::getenv("PULSE_COOKIE")) {
            hadCookie_ = true;
            previousCookie_ = current;
        }
        // A cookie of 256 'x' bytes, which the daemon's own random cookie does not match.
        writeFile(dir_ / "client-cookie", std::string(256, 'x'));
        ::setenv("PULSE_COOKIE", (dir_ / "client-cookie").c_str(), 1);
        setCookie_ = true;
    }
    std::vector<std::string> command = {"pulseaudio",
                                        "-n",
                                        "--daemonize=no",
                                        "--exit-idle-time=-1",
                                        "--use-pid-file=no",
                                        "--disable-shm=yes",
                                        "--log-target=stderr",
                                        "-L",
                                        protocol};
    // Without root the constructor returns before command_ is set and launch() runs, so ok_ stays
    // false.
    if (!allowClients) {
        // A server grants its own user access whatever the cookie, so it must run as
        // another user; only root can arrange that.
        if (::geteuid() != 0)
            return;
        // That user makes its own private folders inside ours.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
        // Prepends env and setpriv: the daemon gets its own HOME and Pulse folders inside ours and
        // runs under another uid and gid with no supplementary groups.
        command.insert(command.begin(), {"env", "HOME=" + (dir_ / "home").string(),
                                         "PULSE_RUNTIME_PATH=" + (dir_ / "run").string(),
                                         "PULSE_STATE_PATH=" + (dir_ / "state").string(), "setpriv",
                                         "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    command_ = std::move(command);
    allowClients_ = allowClients;
    launch();
}

bool PulseServer::launch() {
    ok_ = false;
    auto socket = dir_ / "native";
    process_ = Process(command_, (dir_ / "pulseaudio.log").string());
    // Up to 250 tries 20 ms apart, about 5 seconds, ending early if the daemon exits.
    for (int i = 0; i < 250 && process_.running(); ++i) {
        std::string answer;
        // Ready once the socket exists and pactl info succeeds; for a refusing server an "Access
        // denied" answer also counts, since it shows the daemon is listening and checking cookies.
        if (std::filesystem::exists(socket) &&
            (pactl({"info"}, &answer) == 0 ||
             (!allowClients_ && answer.find("Access denied") != std::string::npos))) {
            ok_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ok_;
}

bool PulseServer::restart() {
    stop();
    return launch();
}

bool PulseServer::start() {
    return launch();
}

void PulseServer::stop() {
    ok_ = false;
    // Write ends are closed before the kill, and the map is emptied so feed() fails until a new
    // pipe source is added.
    for (auto& [name, fd] : pipes_) ::close(fd);
    pipes_.clear();
    process_.kill();
    std::error_code ignored;
    // Removing the old socket makes the next launch() wait for the new daemon's socket rather than
    // see the dead one's.
    std::filesystem::remove(dir_ / "native", ignored);
    // A killed server leaves its pipe sources' FIFOs behind; a new one makes its own.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ignored)) {
        if (entry.path().extension() == ".fifo")
            std::filesystem::remove(entry.path(), ignored);
    }
}

void PulseServer::pause() {
    process_.signal(SIGSTOP);
}

void PulseServer::resume() {
    process_.signal(SIGCONT);
}

PulseServer::~PulseServer() {
    for (auto& [name, fd] : pipes_) ::close(fd);
    // Ends the daemon with terminate(), where stop() uses kill().
    process_.terminate();
    if (hadServer_) {
        ::setenv("PULSE_SERVER", previousServer_.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    if (setCookie_) {
        if (hadCookie_) {
            ::setenv("PULSE_COOKIE", previousCookie_.c_str(), 1);
        } else {
            ::unsetenv("PULSE_COOKIE");
        }
    }
}

int PulseServer::pactl(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {"pactl", "--server=" + server_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, output);
}

int PulseServer::addNullSink(const std::string& name, const Properties& properties) {
    std::vector<std::string> args = {"load-module", "module-null-sink", "sink_name=" + name};
    if (!properties.empty())
        args.push_back("sink_properties='" + propertyList(properties) + "'");
    std::string out;
    if (pactl(args, &out) != 0)
        return -1;
    // load-module prints the new module index; atoi reads the leading digits, so "23\n" gives 23.
    return std::atoi(out.c_str());
}

int PulseServer::addPipeSource(const std::string& name, std::uint32_t rate, std::uint32_t channels,
                               const Properties& properties) {
    auto fifo = dir_ / (name + ".fifo");
    std::vector<std::string> args = {"load-module",
                                     "module-pipe-source",
                                     "source_name=" + name,
                                     "file=" + fifo.string(),
                                     "format=float32le",
                                     "rate=" + std::to_string(rate),
                                     "channels=" + std::to_string(channels)};
    if (!properties.empty())
        args.push_back("source_properties='" + propertyList(properties) + "'");
    std::string out;
    if (pactl(args, &out) != 0)
        return -1;
    // Opened only after the module is loaded, because the module creates the FIFO and holds its
    // read end; a non-blocking write-only open fails instead of waiting when there is no reader.
    // If it fails, no pipe is kept and feed() returns false, yet the module index is still
    // returned.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, 0);  // blocking writes from here on
        // Adding a source under a name already used closes the earlier write end.
        if (auto it = pipes_.find(name); it != pipes_.end())
            ::close(it->second);
        pipes_[name] = fd;
    }
    return std::atoi(out.c_str());
}

bool PulseServer::feed(const std::string& sourceName, const std::vector<float>& interleaved) {
    auto it = pipes_.find(sourceName);
    if (it == pipes_.end())
        return false;
    // Floats go out in host byte order, which matches format=float32le on little-endian hosts.
    const char* data = reinterpret_cast<const char*>(interleaved.data());
    std::size_t left = interleaved.size() * sizeof(float);
    // write() may accept only part of the buffer: one second of mono at 48000 Hz is 192000 bytes,
    // so the loop continues from where it stopped and blocks while the pipe is full.
    while (left > 0) {
        ssize_t n = ::write(it->second, data, left);
        if (n < 0)
            return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool PulseServer::unloadModule(int index) {
    return pactl({"unload-module", std::to_string(index)}) == 0;
}

void PulseServer::setDefaultSource(const std::string& name) {
    pactl({"set-default-source", name});
}
void PulseServer::setDefaultSink(const std::string& name) {
    pactl({"set-default-sink", name});
}

bool PulseServer::addSpeakersAndMicrophone(std::uint32_t rate) {
    if (addNullSink("speakers") < 0 || addPipeSource("microphone", rate, 1) < 0)
        return false;
    setDefaultSink("speakers");
    setDefaultSource("microphone");
    return true;
}

bool PulseServer::sinkMuted(const std::string& name) {
    std::string out;
    pactl({"get-sink-mute", name}, &out);
    // A failed pactl leaves out empty, which reads as not muted.
    return out.find("yes") != std::string::npos;
}

std::vector<float> sineWave(double frequency, double seconds, std::uint32_t rate, std::uint32_t channels,
                            float amplitude) {
    // Truncated frame count: 0.5 s at 48000 Hz is 24000 frames, and with 2 channels 48000 samples.
    auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        float v =
            amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
        // The same value goes to every channel of frame i.
        for (std::uint32_t c = 0; c < channels; ++c) samples[i * channels + c] = v;
    }
    return samples;
}

}  // namespace plumo::test
