/*
 * An HTTP/1.1 server for tests that serves one request per connection. The constructor binds a
 * loopback socket to a port the kernel picks and starts an accept thread. That thread gives each
 * accepted socket its own thread running serve(), which reads and parses the request head, logs it
 * and counts it, calls the matching handler and writes a status line, headers and a body. The body
 * may be ranged, cut short or sent slowly. Routes, counters, the request log and the open sockets
 * are shared under mutex_. stop() wakes every wait through an eventfd, shuts the sockets down and
 * joins every thread.
 */
#include "support/http/HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace plumo::test {
namespace {

// serve() checks this before each read, so a head can grow to this size plus one read buffer
// before the connection is dropped.
constexpr std::size_t maxRequestHead = 64 * 1024;
// The body buffer size when the response does not trickle.
constexpr std::size_t chunkSize = 64 * 1024;

// Any status not listed gets a generic phrase; clients go by the number.
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Lengths are compared first, so strncasecmp only ever compares strings of equal length.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Rejects empty text, values too large for 64 bits and trailing characters: "12" gives 12, "12x"
// gives none.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "bytes=a-" or "bytes=a-b": the first byte and the last byte (if given).
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parseRange(std::string_view value) {
    // Only a single range with a start is accepted: "bytes=100-" gives {100, none}, "bytes=0-99"
    // gives {0, 99}, while "bytes=-500" (no start), "bytes=10-5" (end before start) and any comma
    // list give none.
    if (!value.starts_with("bytes="))
        return std::nullopt;
    value.remove_prefix(6);
    auto dash = value.find('-');
    if (dash == std::string_view::npos || value.find(',') != std::string_view::npos)
        return std::nullopt;
    auto first = parseNumber(value.substr(0, dash));
    if (!first)
        return std::nullopt;
    auto rest = value.substr(dash + 1);
    if (rest.empty())
        return std::pair{*first, std::optional<std::uint64_t>{}};
    auto last = parseNumber(rest);
    if (!last || *last < *first)
        return std::nullopt;
    return std::pair{*first, last};
}

// The request line is split at its first two spaces: "GET /a?x=1 HTTP/1.1" gives method GET,
// target "/a?x=1" and path "/a". Header lines follow until the blank line; lines without a colon
// are skipped, and duplicates are kept in order.
bool parseRequestHead(std::string_view head, HttpTestServer::Request& request) {
    auto lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto space1 = line.find(' ');
    auto space2 = line.find(' ', space1 == std::string_view::npos ? 0 : space1 + 1);
    if (space1 == std::string_view::npos || space2 == std::string_view::npos)
        return false;
    request.method = std::string(line.substr(0, space1));
    request.target = std::string(line.substr(space1 + 1, space2 - space1 - 1));
    // With no '?' the find gives npos and the whole target becomes the path.
    request.path = request.target.substr(0, request.target.find('?'));
    std::size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos)
            end = head.size();
        std::string_view header = head.substr(pos, end - pos);
        pos = end + 2;
        // The blank line ends the head; any bytes sent after it are ignored.
        if (header.empty())
            break;
        auto colon = header.find(':');
        if (colon == std::string_view::npos)
            continue;
        request.headers.emplace_back(std::string(trimmed(header.substr(0, colon))),
                                     std::string(trimmed(header.substr(colon + 1))));
    }
    return true;
}

}  // namespace

std::optional<std::string> HttpTestServer::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name))
            return value;
    }
    return std::nullopt;
}

// The listening socket and the eventfd are both close-on-exec. The eventfd is never read, so once
// stop() writes to it, it stays readable for every poll that includes it.
HttpTestServer::HttpTestServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listenFd_ < 0 || wakeFd_ < 0)
        throw std::runtime_error("HttpTestServer: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() then reads back the one it chose.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd_);
        ::close(wakeFd_);
        throw std::runtime_error("HttpTestServer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started only after port_ is set, so accepted connections and callers of port() see the same
    // value.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    stop();
}

std::string HttpTestServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// A later call for the same path replaces the handler, and this may happen while the server runs.
void HttpTestServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void HttpTestServer::route(const std::string& path, Response response) {
    // The response is copied into the handler, and each request gets its own copy.
    route(path, [response](const Request&) { return response; });
}

int HttpTestServer::requestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

int HttpTestServer::totalRequestCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(log_.size());
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::uint64_t HttpTestServer::bytesServed(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = served_.find(path);
    return it == served_.end() ? 0 : it->second;
}

void HttpTestServer::stop() {
    // The exchange makes stop() run once; the destructor's call after an explicit stop() returns
    // at once.
    if (stopping_.exchange(true))
        return;
    std::uint64_t one = 1;
    // One write wakes the accept poll and every connection thread waiting in waitReadable() or
    // pause().
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::vector<Connection> connections;
    {
        std::lock_guard lock(mutex_);
        // Unblocks connection threads stuck in send() to a client that stopped reading.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        // Taken out under the lock and joined outside it, because each connection thread locks
        // mutex_ as it ends.
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection.thread.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

HttpTestServer::Response HttpTestServer::reply(int status, std::string body,
                                               std::vector<std::pair<std::string, std::string>> headers) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

HttpTestServer::Response HttpTestServer::redirect(const std::string& location, int status) {
    Response response;
    response.status = status;
    response.headers = {{"Location", location}};
    return response;
}

HttpTestServer::Response HttpTestServer::generated(std::uint64_t length) {
    Response response;
    response.length = length;
    // Each byte depends only on its absolute offset, so a ranged or resumed request gets the same
    // bytes as the full body.
    response.generator = [](std::uint64_t offset, std::span<char> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = patternByte(offset + i);
    };
    return response;
}

// Byte 0 is 0, byte 1 is 7 and byte 251 is (1757 + 1) % 256 = 222.
char HttpTestServer::patternByte(std::uint64_t index) {
    // Not periodic at any power of two, so a misplaced resume offset shows.
    return static_cast<char>((index * 7 + index / 251) % 256);
}

// The bytes a client should have received for that part of a generated body, for comparing
// downloads.
std::string HttpTestServer::pattern(std::uint64_t offset, std::uint64_t length) {
    std::string result(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i) result[i] = patternByte(offset + i);
    return result;
}

// Polls the listening socket together with the eventfd, so stop() can end the loop without a
// further connection arriving.
void HttpTestServer::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0 || stopping_)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Joining finished threads before each new one keeps connections_ from growing over a long
        // test.
        reapFinished();
        // Shared because Connection entries move within the vector, while the thread keeps its own
        // reference to set when it ends.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        // The descriptor is registered before its thread starts and removed before it is closed,
        // so stop() only shuts down descriptors that are still open. done is set last, once the
        // thread no longer touches the server.
        connections_.push_back({std::thread([this, fd, done] {
                                    serve(fd);
                                    {
                                        std::lock_guard inner(mutex_);
                                        std::erase(openFds_, fd);
                                    }
                                    ::close(fd);
                                    *done = true;
                                }),
                                done});
    }
}

void HttpTestServer::reapFinished() {
    std::vector<Connection> finished;
    {
        std::lock_guard lock(mutex_);
        // Unfinished connections go to the front; the finished ones are moved out and joined after
        // the lock is released.
        auto split = std::partition(connections_.begin(), connections_.end(),
                                    [](const Connection& c) { return !*c.done; });
        std::move(split, connections_.end(), std::back_inserter(finished));
        connections_.erase(split, connections_.end());
    }
    for (auto& connection : finished) connection.thread.join();
}

// Returns true on any event on fd, hangup and error included; the caller's recv() then returns 0
// or -1 and ends the connection. It returns false once the server stops.
bool HttpTestServer::waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (true) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[1].revents != 0)
            return false;
        return true;
    }
}

// The poll times out with 0 when the server keeps running, and returns 1 when the eventfd turns
// readable.
bool HttpTestServer::pause(std::chrono::milliseconds duration) {
    pollfd wake{wakeFd_, POLLIN, 0};
    return ::poll(&wake, 1, static_cast<int>(duration.count())) == 0;
}

// MSG_NOSIGNAL turns a write to a client that hung up into an error here rather than SIGPIPE for
// the whole test program; partial sends are continued.
bool HttpTestServer::sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void HttpTestServer::serve(int fd) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head; body bytes already received with it are
    // ignored.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > maxRequestHead || !waitReadable(fd))
            return;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    if (!parseRequestHead(head, request))
        return;

    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // The count before the increment, so the first request to a path gets 0.
        request.sequence = counts_[request.path]++;
        // Logged and counted before the handler runs, so neverAnswer requests and requests still
        // being served show up too.
        log_.push_back(request);
        if (auto it = routes_.find(request.path); it != routes_.end())
            handler = it->second;
    }
    // The handler runs without the lock, so a slow handler blocks neither other connections nor
    // the test's queries.
    Response response = handler ? handler(request) : reply(404, "Not Found");

    // Reads and discards until the client closes or stop() wakes the wait.
    if (response.neverAnswer) {
        // Hold the connection until the client hangs up or the server stops.
        while (waitReadable(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        return;
    }

    // A generator without a length has no total: no Content-Length is sent, no Range is honoured,
    // and the body runs until the client hangs up or the server stops.
    std::optional<std::uint64_t> total =
        response.generator ? response.length : std::optional<std::uint64_t>(response.body.size());
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end = total;  // exclusive; none = until the client hangs up
    int status = response.status;
    auto headers = response.headers;
    auto range = request.header("Range");
    // Applies only to a 200 response with a known size; a Range header that does not parse leaves
    // the full 200 answer.
    if (response.honourRange && range && total && status == 200) {
        if (auto parsed = parseRange(*range)) {
            if (parsed->first >= *total) {
                status = 416;
                headers.emplace_back("Content-Range", "bytes */" + std::to_string(*total));
                end = start;
            } else {
                status = 206;
                start = parsed->first;
                end = std::min(*total, parsed->second ? *parsed->second + 1 : *total);
                headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                          std::to_string(*end - 1) + "/" +
                                                          std::to_string(*total));
            }
        }
    }
    // A Content-Length set by the route is kept as given, even when it does not match the body.
    bool hasLength = std::any_of(headers.begin(), headers.end(),
                                 [](const auto& h) { return equalsIgnoringCase(h.first, "Content-Length"); });
    if (!hasLength && end)
        headers.emplace_back("Content-Length", std::to_string(*end - start));

    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n\r\n";
    // A HEAD request gets the headers only, including the length of the body a GET would get.
    if (!sendAll(fd, out.data(), out.size()) || request.method == "HEAD")
        return;

    // cutAfter counts body bytes sent on this connection, not absolute offsets: a 206 from 200
    // with cutAfter 100 stops after offset 299.
    std::uint64_t limit = response.cutAfter.value_or(UINT64_MAX);
    std::uint64_t sent = 0;
    const std::size_t piece = response.trickleBytes > 0 ? response.trickleBytes : chunkSize;
    std::vector<char> chunk(piece);
    for (std::uint64_t offset = start; (!end || offset < *end) && sent < limit && !stopping_;) {
        // No pause before the first piece; a stop during a pause ends the body early.
        if (response.trickleBytes > 0 && sent > 0 && !pause(response.tricklePause))
            break;
        // With 64 KiB pieces, 100 bytes left before the cut and 800 before the end, this piece is
        // 100 bytes.
        std::uint64_t n = std::min<std::uint64_t>({piece, limit - sent, end ? *end - offset : piece});
        std::span<char> bytes(chunk.data(), static_cast<std::size_t>(n));
        if (response.generator) {
            response.generator(offset, bytes);
        } else {
            // An offset within the body, since a body from `body` always has a total and end never
            // passes its size.
            std::copy_n(response.body.data() + offset, n, bytes.data());
        }
        if (!sendAll(fd, bytes.data(), bytes.size()))
            break;
        offset += n;
        sent += n;
        std::lock_guard lock(mutex_);
        // Added per piece, so bytesServed() can be read while a transfer is still running.
        served_[request.path] += n;
    }
}

}  // namespace plumo::test
