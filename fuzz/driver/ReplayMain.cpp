// A libFuzzer-compatible driver for the ordinary build, so that every fuzz target
// is built and run by the test suite with any compiler: it runs the target on each
// input file given (folders: every file in them), then on `-runs` mutations of
// those inputs, drawn from `-seed`. The same arguments work with the libFuzzer
// build (`make fuzz`), which guides its mutations by coverage; this one cannot, so
// it is a smoke run that keeps the targets building and their seeds passing.
//
// A target signals a fault by crashing (__builtin_trap, a sanitizer's report);
// the input that was running is then written to <artifact_prefix>crash-input, and
// `<target> <that file>` repeats it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Present when a sanitizer is linked in: called when it has reported a fault, which
// it ends with an exit rather than a signal.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Input = std::vector<std::uint8_t>;

// Mutated inputs stay below this many bytes, as libFuzzer's -max_len does.
constexpr std::size_t kMaxLength = 1 << 16;

// The input being run, for the crash handler.
const std::uint8_t* runningData = nullptr;
std::size_t runningSize = 0;
std::string crashPath;

// Only async-signal-safe calls here.
void saveRunningInput() {
    const int fd = ::open(crashPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        for (std::size_t written = 0; written < runningSize;) {
            const ssize_t n = ::write(fd, runningData + written, runningSize - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    static const char message[] = "fuzz replay: the target crashed; its input is in ";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    (void)!::write(STDERR_FILENO, crashPath.c_str(), crashPath.size());
    (void)!::write(STDERR_FILENO, "\n", 1);
}

void onCrash(int signal) {
    saveRunningInput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void run(const Input& input) {
    // A copy of exactly the input's size, so that a sanitizer sees any read past its end.
    Input copy(input);
    runningData = copy.data();
    runningSize = copy.size();
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
    runningData = nullptr;
    runningSize = 0;
}

bool readInput(const std::filesystem::path& file, Input& out) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return false;
    out.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return !stream.bad();
}

// Bytes that parsers of text and of lengths stumble over.
constexpr std::uint8_t kSpecial[] = {0,   1,   0x7f, 0x80, 0xff, '"', '\\', '{', '}',  '[',  ']',
                                     ',', ':', '0',  '9',  '-',  'e', '.',  ' ', '\n', '\r', '='};

// One of libFuzzer's simple mutations, at random.
void mutate(Input& input, const std::vector<Input>& corpus, std::mt19937_64& random) {
    auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
    switch (random() % 7) {
        case 0:  // flip a bit
            if (!input.empty())
                input[below(input.size())] ^= static_cast<std::uint8_t>(1u << below(8));
            break;
        case 1:  // any byte
            if (!input.empty())
                input[below(input.size())] = static_cast<std::uint8_t>(random());
            break;
        case 2:  // a byte that matters to parsers
            if (!input.empty())
                input[below(input.size())] = kSpecial[below(std::size(kSpecial))];
            break;
        case 3: {  // erase a stretch
            const std::size_t at = below(input.size() + 1);
            const std::size_t n = std::min(input.size() - at, below(16) + 1);
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(at + n));
            break;
        }
        case 4: {  // insert special bytes
            const std::size_t at = below(input.size() + 1);
            const std::size_t n = below(8) + 1;
            Input bytes(n);
            for (auto& b : bytes) b = kSpecial[below(std::size(kSpecial))];
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
            break;
        }
        case 5: {  // repeat a stretch of the input
            if (input.empty())
                break;
            const std::size_t from = below(input.size());
            const std::size_t n = std::min(input.size() - from, below(64) + 1);
            const Input piece(input.begin() + static_cast<std::ptrdiff_t>(from),
                              input.begin() + static_cast<std::ptrdiff_t>(from + n));
            const std::size_t at = below(input.size() + 1);
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
            break;
        }
        default: {  // splice: this input's start, another's end
            const Input& other = corpus[below(corpus.size())];
            const std::size_t keep = below(input.size() + 1);
            const std::size_t from = below(other.size() + 1);
            input.resize(keep);
            input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            break;
        }
    }
    if (input.size() > kMaxLength)
        input.resize(kMaxLength);
}

bool option(std::string_view argument, std::string_view name, std::string_view& value) {
    if (!argument.starts_with(name))
        return false;
    value = argument.substr(name.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 0;
    std::uint64_t seed = 1;
    std::string prefix;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        std::string_view value;
        if (option(argument, "-runs=", value)) {
            runs = std::strtol(std::string(value).c_str(), nullptr, 10);
        } else if (option(argument, "-seed=", value)) {
            seed = std::strtoull(std::string(value).c_str(), nullptr, 10);
        } else if (option(argument, "-artifact_prefix=", value)) {
            prefix = value;
        } else if (argument.starts_with("-")) {
            std::fprintf(stderr, "fuzz replay: ignoring %s\n",
                         argv[i]);  // a libFuzzer option this driver lacks
        } else if (std::filesystem::is_directory(argument)) {
            for (const auto& entry : std::filesystem::directory_iterator(argument))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        } else {
            files.emplace_back(argument);
        }
    }
    // The same order on every machine, so that a seed gives the same mutations.
    std::sort(files.begin(), files.end());

    crashPath = prefix + "crash-input";
    for (int signal : {SIGILL, SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGTRAP}) std::signal(signal, onCrash);
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback([] {
            if (runningData)
                saveRunningInput();
        });

    std::vector<Input> corpus;
    for (const auto& file : files) {
        Input input;
        if (!readInput(file, input)) {
            std::fprintf(stderr, "fuzz replay: cannot read %s\n", file.c_str());
            return 2;
        }
        run(input);
        corpus.push_back(std::move(input));
    }
    if (corpus.empty())
        corpus.emplace_back();

    std::mt19937_64 random(seed);
    for (long i = 0; i < runs; ++i) {
        Input input = corpus[static_cast<std::size_t>(random() % corpus.size())];
        const int mutations = 1 + static_cast<int>(random() % 4);
        for (int m = 0; m < mutations; ++m) mutate(input, corpus, random);
        run(input);
    }
    std::printf("fuzz replay: %zu inputs and %ld mutations of them passed (seed %llu)\n", files.size(), runs,
                static_cast<unsigned long long>(seed));
    return 0;
}
