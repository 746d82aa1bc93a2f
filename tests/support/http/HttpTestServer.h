#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plumo::test {

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests. Each
// connection gets its own thread and serves exactly one request
// ("Connection: close"), so clients never depend on keep-alive behaviour.
// Routes are matched on the path without its query; unknown paths get 404.
class HttpTestServer {
  public:
    struct Request {
        std::string method;
        std::string target;  // as sent, query included
        std::string path;    // without the query
        std::vector<std::pair<std::string, std::string>> headers;
        int sequence = 0;  // 0 for the first request to this path, 1 for the next, ...

        // The first header of that name (case-insensitive), if any.
        std::optional<std::string> header(std::string_view name) const;
    };

    // Fills `out` with the bytes of the body starting at `offset`.
    using BodyGenerator = std::function<void(std::uint64_t offset, std::span<char> out)>;

    struct Response {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // When set, the body comes from the generator instead of `body`, in chunks,
        // so that large bodies are never held in memory. With no `length` the body
        // has no Content-Length and runs until the client hangs up.
        BodyGenerator generator;
        std::optional<std::uint64_t> length;
        // Answer "Range: bytes=a-" / "bytes=a-b" with 206 and Content-Range.
        bool honourRange = false;
        // Close the connection after this many body bytes have been sent.
        std::optional<std::uint64_t> cutAfter;
        // Read the request and then never answer (until the client or the server gives up).
        bool neverAnswer = false;
        // A slow server: the body goes out `trickleBytes` at a time with `tricklePause`
        // between pieces (0: as fast as the connection takes it).
        std::size_t trickleBytes = 0;
        std::chrono::milliseconds tricklePause{0};
    };

    using Handler = std::function<Response(const Request&)>;

    HttpTestServer();  // listening at once
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;

    // Handlers run on connection threads: they must be thread-safe.
    void route(const std::string& path, Handler handler);
    // A fixed response for every request to `path`.
    void route(const std::string& path, Response response);

    int requestCount(const std::string& path) const;
    int totalRequestCount() const;
    std::vector<Request> requests() const;
    // Body bytes actually written for `path`, over all requests.
    std::uint64_t bytesServed(const std::string& path) const;

    // Closes every connection and joins every thread; called by the destructor.
    void stop();

    // Helpers for routes.
    static Response reply(int status, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {});
    static Response redirect(const std::string& location, int status = 302);
    // A body of `length` bytes, byte i = patternByte(i), generated on the fly.
    static Response generated(std::uint64_t length);
    static char patternByte(std::uint64_t index);
    static std::string pattern(std::uint64_t offset, std::uint64_t length);

  private:
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void acceptLoop();
    void serve(int fd);
    bool sendAll(int fd, const char* data, std::size_t size);
    bool waitReadable(int fd);
    // Waits `duration`; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds duration);
    void reapFinished();

    int listenFd_ = -1;
    int wakeFd_ = -1;  // eventfd: readable once the server stops
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::uint64_t> served_;
    std::vector<Request> log_;
    std::vector<int> openFds_;
    std::vector<Connection> connections_;
};

}  // namespace plumo::test
