#include "speech/hub/ModelHubClient.h"

#include "platform/ModelStore.h"
#include "support/TempDir.h"
#include "support/http/HttpTestServer.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <span>

namespace plumo {
namespace {

namespace fs = std::filesystem;
using test::HttpTestServer;

constexpr std::uint64_t modelSize = 3 * 1024 * 1024 + 123;
const std::string repoPath = "/openai/whisper-test/resolve/main/";
const std::string identifier = "openai_whisper-test";

std::string sha256Hex(const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Every path below `folder`, relative to it.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        paths.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

class ModelHubClientTest : public ::testing::Test {
  protected:
    test::TempDir documents;
    HttpTestServer server;
    fs::path storeRoot = model_store::root(documents.path());
    fs::path modelFolder = model_store::modelFolder(storeRoot, identifier);
    fs::path metadataFolder = model_store::metadataFolder(storeRoot, identifier);
    const std::map<std::string, std::string> smallFiles = {{"config.json", R"({"d_model": 4})"},
                                                           {"generation_config.json", R"({"max_length": 8})"},
                                                           {"tokenizer.json", R"({"model": {}})"}};

    ModelHubClient client() {
        ModelHubClient::Options options;
        options.endpoint = server.baseUrl() + "/";
        return ModelHubClient(storeRoot, options);
    }

    // The hub's layout: small files served directly, the weights through a
    // redirect that announces their size and checksum, the way the hub serves large files.
    void serveSmallFiles() {
        for (const auto& [name, body] : smallFiles)
            server.route(repoPath + name, HttpTestServer::reply(200, body));
    }
    void serveModel(HttpTestServer::Handler weights) {
        serveSmallFiles();
        auto redirect = HttpTestServer::redirect("/cdn/weights");
        redirect.headers.emplace_back("X-Linked-ETag",
                                      "\"" + sha256Hex(HttpTestServer::pattern(0, modelSize)) + "\"");
        redirect.headers.emplace_back("X-Linked-Size", std::to_string(modelSize));
        server.route(repoPath + "model.safetensors", redirect);
        server.route("/cdn/weights", std::move(weights));
    }
    static HttpTestServer::Response weights(bool honourRange = true) {
        auto response = HttpTestServer::generated(modelSize);
        response.honourRange = honourRange;
        return response;
    }

    void expectCompleteModel() {
        ASSERT_TRUE(fs::is_directory(modelFolder));
        for (const auto& [name, body] : smallFiles)
            EXPECT_EQ(test::readFile(modelFolder / name), body) << name;
        EXPECT_TRUE(test::readFile(modelFolder / "model.safetensors") ==
                    HttpTestServer::pattern(0, modelSize));
        EXPECT_FALSE(fs::exists(modelFolder / "preprocessor_config.json"));
        EXPECT_FALSE(fs::exists(metadataFolder / "staging"));
        EXPECT_FALSE(fs::exists(metadataFolder / "model.safetensors.incomplete"));
    }
};

TEST_F(ModelHubClientTest, DownloadsEveryFileThroughRedirectsAndSkipsAMissingOptionalFile) {
    serveModel([](const HttpTestServer::Request&) { return weights(); });

    auto result = client().download(identifier);

    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result.value(), modelFolder);
    expectCompleteModel();
    EXPECT_EQ(server.requestCount(repoPath + "preprocessor_config.json"), 1);

    // A finished model is returned as it is, without asking the hub again.
    int before = server.totalRequestCount();
    auto again = client().download(identifier);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(server.totalRequestCount(), before);
}

long peakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(ModelHubClientTest, LargeWeightsStreamToDiskWithoutBeingHeldInMemory) {
    constexpr std::uint64_t large = 128ull * 1024 * 1024;
    serveSmallFiles();
    server.route(repoPath + "model.safetensors", HttpTestServer::generated(large));
    long before = peakResidentKiB();

    auto result = client().download(identifier);

    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(fs::file_size(modelFolder / "model.safetensors"), large);
    // Holding the body would raise the peak by 128 MiB; streaming needs a few buffers.
    EXPECT_LT(peakResidentKiB() - before, 32 * 1024);
}

TEST_F(ModelHubClientTest, InterruptedDownloadLeavesNoModelFolderAndResumesWithARangeRequest) {
    const std::uint64_t cut = modelSize / 3;
    serveModel([cut](const HttpTestServer::Request& request) {
        auto response = weights();
        if (request.sequence == 0)
            response.cutAfter = cut;
        return response;
    });

    auto first = client().download(identifier);
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().description.find("model.safetensors"), std::string::npos)
        << first.error().description;
    EXPECT_FALSE(fs::exists(modelFolder));
    EXPECT_EQ(fs::file_size(metadataFolder / "model.safetensors.incomplete"), cut);

    auto second = client().download(identifier);
    ASSERT_TRUE(second.ok()) << second.error().description;
    expectCompleteModel();
    auto requests = server.requests();
    auto last =
        std::find_if(requests.rbegin(), requests.rend(), [](auto& r) { return r.path == "/cdn/weights"; });
    EXPECT_EQ(last->header("Range"), "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(server.bytesServed("/cdn/weights"), modelSize);  // nothing fetched twice
    // Small files finished in the first attempt are not fetched again.
    EXPECT_EQ(server.requestCount(repoPath + "config.json"), 1);
}

// How much has arrived, told as it comes: the small files first without a whole
// (files still to come have no size yet), then with the weights the whole model's
// size, and at the end the whole. A resumed download counts what it had already.
TEST_F(ModelHubClientTest, ProgressTellsHowMuchOfTheModelHasArrived) {
    std::uint64_t small = 0;
    for (const auto& [name, body] : smallFiles) small += body.size();
    const std::uint64_t whole = small + modelSize;
    const std::uint64_t cut = modelSize / 3;
    serveModel([cut](const HttpTestServer::Request& request) {
        auto response = weights();
        if (request.sequence == 0)
            response.cutAfter = cut;
        // A slow hub: the weights in pieces, 20 ms apart.
        response.trickleBytes = modelSize / 30;
        response.tricklePause = std::chrono::milliseconds(20);
        return response;
    });

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "cut off" : "resumed");
        std::vector<DownloadAmount> told;
        auto result = client().download(identifier, [&](const DownloadAmount& a) { told.push_back(a); });
        ASSERT_EQ(result.ok(), attempt == 1);
        ASSERT_FALSE(told.empty());
        auto withWhole = std::find_if(told.begin(), told.end(), [](auto& a) { return a.total.has_value(); });
        ASSERT_NE(withWhole, told.end());
        EXPECT_TRUE(std::all_of(told.begin(), withWhole, [&](auto& a) { return a.received <= small; }));
        EXPECT_TRUE(std::all_of(withWhole, told.end(), [&](auto& a) { return a.total == whole; }));
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end(),
                                   [](auto& a, auto& b) { return a.received < b.received; }));
        EXPECT_TRUE(std::any_of(told.begin(), told.end(), [&](auto& a) {
            return a.received > small + (attempt == 1 ? cut : 0) && a.received < whole;
        })) << "partway through the weights";
        if (attempt == 0) {
            EXPECT_LE(told.back().received, small + cut);
        } else {
            EXPECT_GE(withWhole->received, small + cut) << "what arrived before counts";
            EXPECT_EQ(told.back(), (DownloadAmount{whole, whole}));
        }
    }
    expectCompleteModel();
}

TEST_F(ModelHubClientTest, ServerThatIgnoresTheRangeMakesTheFileStartAgain) {
    serveModel([](const HttpTestServer::Request& request) {
        auto response = weights(/*honourRange=*/false);
        if (request.sequence == 0)
            response.cutAfter = modelSize / 2;
        return response;
    });

    ASSERT_FALSE(client().download(identifier).ok());
    auto second = client().download(identifier);

    ASSERT_TRUE(second.ok()) << second.error().description;
    EXPECT_EQ(fs::file_size(modelFolder / "model.safetensors"), modelSize);
    expectCompleteModel();
}

// The weights' partial file as a first, cut download leaves it.
TEST_F(ModelHubClientTest, RangeAnswersThatDoNotFitThePartialFileAreNeverAppended) {
    const std::uint64_t cut = modelSize / 3;
    struct Case {
        const char* name;
        // The answer to the resuming request (which carries a Range header).
        std::function<HttpTestServer::Response(const HttpTestServer::Request&)> resumed;
    };
    std::vector<Case> cases = {
        {"416: the partial file no longer fits the file",
         [](const HttpTestServer::Request&) {
             return HttpTestServer::reply(416, {}, {{"Content-Range", "bytes */" + std::to_string(cut / 2)}});
         }},
        {"206 that starts past the partial file",
         [](const HttpTestServer::Request&) {
             auto response = HttpTestServer::generated(modelSize);
             response.status = 206;
             response.length = modelSize - cut - 1;
             response.generator = [](std::uint64_t offset, std::span<char> out) {
                 for (std::size_t i = 0; i < out.size(); ++i)
                     out[i] = HttpTestServer::patternByte(cut + 1 + offset + i);
             };
             response.headers = {{"Content-Range", "bytes " + std::to_string(cut + 1) + "-" +
                                                       std::to_string(modelSize - 1) + "/" +
                                                       std::to_string(modelSize)}};
             return response;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir docs;
        HttpTestServer hub;
        for (const auto& [name, body] : smallFiles)
            hub.route(repoPath + name, HttpTestServer::reply(200, body));
        hub.route(repoPath + "model.safetensors", [&](const HttpTestServer::Request& request) {
            if (request.header("Range"))
                return c.resumed(request);
            auto response = HttpTestServer::generated(modelSize);
            if (request.sequence == 0)
                response.cutAfter = cut;
            return response;
        });
        ModelHubClient::Options options;
        options.endpoint = hub.baseUrl();
        auto root = model_store::root(docs.path());
        ASSERT_FALSE(ModelHubClient(root, options).download(identifier).ok());

        auto second = ModelHubClient(root, options).download(identifier);

        ASSERT_TRUE(second.ok()) << second.error().description;
        auto folder = model_store::modelFolder(root, identifier);
        EXPECT_TRUE(test::readFile(folder / "model.safetensors") == HttpTestServer::pattern(0, modelSize));
        // The file started again with a plain request.
        auto requests = hub.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().path, repoPath + "model.safetensors");
        EXPECT_FALSE(requests.back().header("Range").has_value());
    }
}

TEST_F(ModelHubClientTest, ResumingAsksForTheSameVersionOfTheFile) {
    std::atomic<int> version = 1;
    serveSmallFiles();
    server.route(repoPath + "model.safetensors", [&](const HttpTestServer::Request& request) {
        const std::string etag = "\"v" + std::to_string(version.load()) + "\"";
        auto response = weights();
        response.headers = {{"ETag", etag}};
        // A changed file comes whole, as a server does when If-Range names an older version.
        if (request.header("Range") && request.header("If-Range") != etag)
            response.honourRange = false;
        if (request.sequence == 0)
            response.cutAfter = modelSize / 4;
        return response;
    });

    ASSERT_FALSE(client().download(identifier).ok());
    version = 2;
    auto second = client().download(identifier);

    ASSERT_TRUE(second.ok()) << second.error().description;
    auto resumed = server.requests().back();
    EXPECT_EQ(resumed.header("Range"), "bytes=" + std::to_string(modelSize / 4) + "-");
    EXPECT_EQ(resumed.header("If-Range"), "\"v1\"");
    EXPECT_TRUE(test::readFile(modelFolder / "model.safetensors") == HttpTestServer::pattern(0, modelSize));
}

TEST_F(ModelHubClientTest, ABodyThatEndsBeforeItsSizeIsKnownIsResumedNotKept) {
    const std::uint64_t cut = modelSize / 2;
    serveSmallFiles();
    // No length, no size header, no checksum: the first answer just stops halfway.
    server.route(repoPath + "model.safetensors", [cut](const HttpTestServer::Request& request) {
        auto response = HttpTestServer::generated(modelSize);
        response.honourRange = true;
        if (request.sequence == 0) {
            response.length.reset();
            response.cutAfter = cut;
        }
        return response;
    });

    auto result = client().download(identifier);

    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_TRUE(test::readFile(modelFolder / "model.safetensors") == HttpTestServer::pattern(0, modelSize));
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(cut) + "-");
}

TEST_F(ModelHubClientTest, AServerThatNeverTellsTheSizeLeavesAPartialFileNotAModel) {
    serveSmallFiles();
    server.route(repoPath + "model.safetensors", [](const HttpTestServer::Request&) {
        auto response = HttpTestServer::generated(modelSize);
        response.length.reset();
        response.cutAfter = modelSize / 2;
        return response;
    });

    auto result = client().download(identifier);

    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().description.find("did not say how large model.safetensors is"),
              std::string::npos)
        << result.error().description;
    EXPECT_FALSE(fs::exists(modelFolder));
    EXPECT_EQ(fs::file_size(metadataFolder / "model.safetensors.incomplete"), modelSize / 2);
}

TEST_F(ModelHubClientTest, AWholeFileWithoutAnySizeIsConfirmedByAskingForWhatFollows) {
    serveSmallFiles();
    server.route(repoPath + "model.safetensors", [](const HttpTestServer::Request& request) {
        auto response = HttpTestServer::generated(modelSize);
        response.honourRange = true;  // the range past the end gets 416 "bytes */<size>"
        if (!request.header("Range")) {
            response.length.reset();
            response.cutAfter = modelSize;  // then the connection closes
        }
        return response;
    });

    auto result = client().download(identifier);

    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_TRUE(test::readFile(modelFolder / "model.safetensors") == HttpTestServer::pattern(0, modelSize));
    EXPECT_EQ(server.bytesServed(repoPath + "model.safetensors"), modelSize);
}

TEST_F(ModelHubClientTest, ATricklingServerIsGivenUpAndTheNextDownloadContinues) {
    serveSmallFiles();
    server.route(repoPath + "model.safetensors", [](const HttpTestServer::Request& request) {
        auto response = weights();
        if (request.sequence == 0) {
            response.trickleBytes = 2;
            response.tricklePause = std::chrono::milliseconds(50);
            response.cutAfter = 400;  // 10 s at this pace
        }
        return response;
    });
    ModelHubClient::Options options;
    options.endpoint = server.baseUrl();
    options.stallTimeout = std::chrono::seconds(2);  // 40 bytes a second is under the floor

    auto first = ModelHubClient(storeRoot, options).download(identifier);

    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().description.find("sent model.safetensors too slowly"), std::string::npos)
        << first.error().description;
    auto kept = fs::file_size(metadataFolder / "model.safetensors.incomplete");
    EXPECT_GT(kept, 0u);

    auto second = ModelHubClient(storeRoot, options).download(identifier);

    ASSERT_TRUE(second.ok()) << second.error().description;
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
    expectCompleteModel();
}

TEST_F(ModelHubClientTest, FailuresEndWithAReadableErrorAndWriteNothingOutsideTheStore) {
    struct Case {
        const char* name;
        std::function<void(HttpTestServer&)> setUp;
        std::string expected;  // part of the description
    };
    std::vector<Case> cases = {
        {"missing required file",
         [](HttpTestServer& s) { s.route(repoPath + "tokenizer.json", HttpTestServer::reply(404)); },
         "The model hub has no file tokenizer.json for openai/whisper-test (HTTP 404)."},
        {"access refused",
         [](HttpTestServer& s) { s.route(repoPath + "config.json", HttpTestServer::reply(401)); },
         "The model hub refused access to openai/whisper-test (HTTP 401)."},
        {"hostile file name",
         [](HttpTestServer& s) {
             s.route(
                 repoPath + "config.json",
                 HttpTestServer::reply(
                     200, "{}", {{"Content-Disposition", "attachment; filename=\"../../../../evil.json\""}}));
         },
         "unsafe file name for config.json: \"../../../../evil.json\""},
        {"hostile encoded file name",
         [](HttpTestServer& s) {
             s.route(repoPath + "config.json",
                     HttpTestServer::reply(
                         200, "{}",
                         {{"Content-Disposition", "attachment; filename*=UTF-8''..%2F..%2Fevil.json"}}));
         },
         "unsafe file name"},
        {"checksum mismatch",
         [](HttpTestServer& s) {
             auto response = HttpTestServer::generated(modelSize);
             response.headers = {{"ETag", "\"" + std::string(64, 'a') + "\""}};
             s.route(repoPath + "model.safetensors", response);
         },
         "The download of model.safetensors is damaged (checksum mismatch)."},
        {"announced size differs",
         [](HttpTestServer& s) {
             auto redirect = HttpTestServer::redirect("/cdn/weights");
             redirect.headers = {{"Location", "/cdn/weights"}, {"X-Linked-Size", "5"}};
             s.route(repoPath + "model.safetensors", redirect);
             s.route("/cdn/weights", HttpTestServer::generated(modelSize));
         },
         "two different sizes"},
        {"a header line of 1 MB",
         [](HttpTestServer& s) {
             s.route(repoPath + "config.json",
                     HttpTestServer::reply(200, "{}", {{"X-Padding", std::string(1 << 20, 'a')}}));
         },
         "The model hub's answer for config.json was too large."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir docs;
        HttpTestServer hub;
        for (const auto& [name, body] : smallFiles)
            hub.route(repoPath + name, HttpTestServer::reply(200, body));
        hub.route(repoPath + "model.safetensors", HttpTestServer::generated(modelSize));
        c.setUp(hub);
        ModelHubClient::Options options;
        options.endpoint = hub.baseUrl();
        auto root = model_store::root(docs.path());

        auto result = ModelHubClient(root, options).download(identifier);

        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().description.find(c.expected), std::string::npos)
            << result.error().description;
        EXPECT_FALSE(fs::exists(model_store::modelFolder(root, identifier)));
        for (const auto& path : listing(docs.path())) EXPECT_TRUE(path.starts_with("huggingface")) << path;
        EXPECT_FALSE(fs::exists(docs.path().parent_path() / "evil.json"));
    }
}

TEST_F(ModelHubClientTest, DamagedFileIsDiscardedSoTheNextAttemptStartsClean) {
    serveSmallFiles();
    server.route(repoPath + "model.safetensors", [](const HttpTestServer::Request& request) {
        auto response = weights();
        // First the hub announces a checksum that the bytes do not have.
        auto sha =
            request.sequence == 0 ? std::string(64, '0') : sha256Hex(HttpTestServer::pattern(0, modelSize));
        response.headers = {{"X-Linked-ETag", sha}};
        return response;
    });

    ASSERT_FALSE(client().download(identifier).ok());
    EXPECT_FALSE(fs::exists(metadataFolder / "model.safetensors.incomplete"));

    auto second = client().download(identifier);
    ASSERT_TRUE(second.ok()) << second.error().description;
    EXPECT_FALSE(server.requests().back().header("Range").has_value());
    expectCompleteModel();
}

TEST_F(ModelHubClientTest, FullDiskIsReported) {
    serveModel([](const HttpTestServer::Request&) { return weights(); });
    // The partial file of the first download lands on a device that is always full.
    fs::create_directories(metadataFolder);
    fs::create_symlink("/dev/full", metadataFolder / "config.json.incomplete");

    auto result = client().download(identifier);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description, "Couldn't save config.json: No space left on device.");
    EXPECT_FALSE(fs::exists(modelFolder));
}

TEST_F(ModelHubClientTest, NoNetworkIsReported) {
    ModelHubClient::Options options;
    {
        HttpTestServer gone;
        options.endpoint = gone.baseUrl();
    }
    auto result = ModelHubClient(storeRoot, options).download(identifier);

    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().description.starts_with("Couldn't download config.json from the model hub: "))
        << result.error().description;
    EXPECT_FALSE(fs::exists(modelFolder));
}

TEST_F(ModelHubClientTest, IdentifiersThatAreNoPlainRepositoryNameAreRefusedBeforeAnyRequest) {
    for (const char* bad : {"", ".", "..", "openai/whisper-tiny", "../openai_whisper-tiny", ".cache", "._x",
                            "whisper", "_whisper", "openai_", "openai_..", "openai_."}) {
        SCOPED_TRACE(bad);
        auto result = client().download(bad);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().description, "\"" + std::string(bad) + "\" is not a valid model name.");
    }
    EXPECT_EQ(server.totalRequestCount(), 0);
    EXPECT_FALSE(fs::exists(documents / "huggingface"));
}

TEST_F(ModelHubClientTest, RepositoryNamesAreEscapedInTheAddress) {
    EXPECT_EQ(ModelHubClient::repositoryFor("openai_whisper-large-v3"), "openai/whisper-large-v3");
    EXPECT_EQ(ModelHubClient::repositoryFor("distil-whisper_distil_large"), "distil-whisper/distil_large");

    auto result = client().download("openai_whisper x?y#z");

    ASSERT_FALSE(result.ok());
    ASSERT_EQ(server.totalRequestCount(), 1);
    EXPECT_EQ(server.requests()[0].target, "/openai/whisper%20x%3Fy%23z/resolve/main/config.json");
}

TEST(ModelHubEndpoint, ComesFromTheEnvironmentOrIsThePublicHub) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* expected;
    };
    const char* saved = std::getenv("HF_ENDPOINT");
    std::string savedValue = saved ? saved : "";
    for (auto c : {Case{nullptr, "https://huggingface.co"}, Case{"", "https://huggingface.co"},
                   Case{"http://mirror.example:8080/", "http://mirror.example:8080"},
                   Case{"https://hub.example/base", "https://hub.example/base"}}) {
        if (c.value) {
            ::setenv("HF_ENDPOINT", c.value, 1);
        } else {
            ::unsetenv("HF_ENDPOINT");
        }
        EXPECT_EQ(ModelHubClient::defaultEndpoint(), c.expected) << (c.value ? c.value : "(unset)");
    }
    if (saved) {
        ::setenv("HF_ENDPOINT", savedValue.c_str(), 1);
    } else {
        ::unsetenv("HF_ENDPOINT");
    }
}

}  // namespace
}  // namespace plumo
