/*
 * Sends each log line, under one mutex, either to the installed sink or to the channel's standard
 * stream.
 */
#include "platform/Log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace plumo {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

LogSink& sink() {
    static LogSink s;
    return s;
}

void emit(std::string_view channel, std::FILE* stream, std::string_view line) {
    std::lock_guard lock(sinkMutex());
    // The sink is called while the mutex is held, so a sink that logs would deadlock.
    if (sink()) {
        sink()(channel, line);
        return;
    }
    // The newline is added to a copy so that each line goes out in a single fwrite, then is
    // flushed at once.
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void systemLog(std::string_view line) {
    emit("system", stderr, line);
}
void printLine(std::string_view line) {
    emit("stdout", stdout, line);
}

void setLogSink(LogSink newSink) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(newSink);
}

}  // namespace plumo
