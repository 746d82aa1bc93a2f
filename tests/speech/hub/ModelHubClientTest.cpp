/*
 * Checks ModelHubClient's downloads against a local HttpTestServer that plays the hub: each test
 * routes paths under repoPath to canned, generated, cut, trickling or endless answers, calls
 * download() one or more times, and then inspects the model folder, the metadata folder and the
 * server's request log. The fixture owns a temporary documents folder and a server, and every
 * client it makes points at the same store root. So a second download() in a test is a fresh
 * client that finds only what the first left on disk: partial files, their metadata and the
 * store's lock files. Table-driven tests build their own folder and server for each case, so
 * nothing carries over between cases.
 */
#include "speech/hub/ModelHubClient.h"

#include "platform/DownloadFailure.h"
#include "platform/ModelStore.h"
#include "speech/JsonDocument.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <span>

namespace plumo {
namespace {

namespace fs = std::filesystem;
using test::HttpTestServer;

// 3 MiB plus 123 bytes is 3145851 bytes. The cuts below then come to modelSize / 3 = 1048617,
// modelSize / 2 = 1572925 and modelSize / 4 = 786462, after integer division.
constexpr std::uint64_t modelSize = 3 * 1024 * 1024 + 123;
// Every file of the repository is requested under this prefix, so routes are registered as
// repoPath + name.
const std::string repoPath = "/openai/whisper-test/resolve/main/";
// The store's name for the model; the client turns it into the repository openai/whisper-test by
// replacing the first underscore, as RepositoryNamesAreEscapedInTheAddress shows.
const std::string identifier = "openai_whisper-test";

// Lowercase hex of SHA-256, 64 characters, which is the form the client is shown in X-Linked-ETag
// and in the checksum-mismatch cases.
std::string sha256Hex(const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// What the hub accepts of a configuration file is what the loader reads of one.
static_assert(ModelHubClient::smallFileLimit == json::jsonFileLimit);

// Every path below `folder`, relative to it.
std::vector<std::string> listing(const fs::path& folder) {
    // Directories appear as entries too, so a staging folder lists as both "staging" and
    // "staging/config.json".
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        paths.push_back(fs::relative(entry.path(), folder).string());
    }
    // Directory iteration order is unspecified, so the list is sorted before it is compared with a
    // literal vector.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Fixture shared by the hub tests: one store under a temporary documents folder and one server
// that the tests route as they need.
class ModelHubClientTest : public ::testing::Test {
  protected:
    // Declared first because the members below are initialised in declaration order and storeRoot
    // reads documents' path.
    test::TempDir documents;
    HttpTestServer server;
    // The store's root; the failure test expects every file it writes to lie under a "huggingface"
    // folder of the documents folder.
    fs::path storeRoot = model_store::root(documents.path());
    // Where a finished model appears; it must not exist after any failed download.
    fs::path modelFolder = model_store::modelFolder(storeRoot, identifier);
    // Where partial files (name.incomplete), their metadata, the staging folder and the lock live
    // while a download runs.
    fs::path metadataFolder = model_store::metadataFolder(storeRoot, identifier);
    // Bodies of the three required small files, 44 bytes together, which serveSmallFiles serves
    // and expectCompleteModel compares byte for byte.
    const std::map<std::string, std::string> smallFiles = {{"config.json", R"({"d_model": 4})"},
                                                           {"generation_config.json", R"({"max_length": 8})"},
                                                           {"tokenizer.json", R"({"model": {}})"}};

    // A new client on each call, with a trailing slash after the endpoint; the tables below pass
    // baseUrl() without one, so both forms are in use.
    ModelHubClient client() {
        ModelHubClient::Options options;
        options.endpoint = server.baseUrl() + "/";
        return ModelHubClient(storeRoot, options);
    }

    // The hub's layout: small files served directly, the weights through a
    // redirect that announces their size and checksum, the way the hub serves large files.
    void serveSmallFiles() {
        // preprocessor_config.json is left unrouted on purpose, so the client finds it missing and
        // must skip it as optional.
        for (const auto& [name, body] : smallFiles)
            server.route(repoPath + name, HttpTestServer::reply(200, body));
    }
    // The weights are answered by a redirect that announces the size and the quoted SHA-256 of the
    // full pattern; `weights` decides, request by request, what /cdn/weights sends.
    void serveModel(HttpTestServer::Handler weights) {
        serveSmallFiles();
        // The X-Linked headers ride on the redirect, not on the body's answer, so the client has
        // to keep them across the redirect.
        auto redirect = HttpTestServer::redirect("/cdn/weights");
        redirect.headers.emplace_back("X-Linked-ETag",
                                      "\"" + sha256Hex(HttpTestServer::pattern(0, modelSize)) + "\"");
        redirect.headers.emplace_back("X-Linked-Size", std::to_string(modelSize));
        server.route(repoPath + "model.safetensors", redirect);
        server.route("/cdn/weights", std::move(weights));
    }
    // A generated body of modelSize bytes; with honourRange false the server answers a Range
    // request with the whole file instead of the asked part.
    static HttpTestServer::Response weights(bool honourRange = true) {
        auto response = HttpTestServer::generated(modelSize);
        response.honourRange = honourRange;
        return response;
    }

    // ASSERT inside a void helper only leaves the helper, so a missing model folder skips the
    // checks below without ending the calling test.
    void expectCompleteModel() {
        ASSERT_TRUE(fs::is_directory(modelFolder));
        for (const auto& [name, body] : smallFiles)
            EXPECT_EQ(test::readFile(modelFolder / name), body) << name;
        // The stored weights must equal the server's pattern byte for byte, which catches both a
        // resume at the wrong offset and an appended duplicate.
        EXPECT_TRUE(test::readFile(modelFolder / "model.safetensors") ==
                    HttpTestServer::pattern(0, modelSize));
        // The optional file was answered not found, so nothing of it may be kept.
        EXPECT_FALSE(fs::exists(modelFolder / "preprocessor_config.json"));
        // Staging and the weights' partial are removed only once the model is complete.
        EXPECT_FALSE(fs::exists(metadataFolder / "staging"));
        EXPECT_FALSE(fs::exists(metadataFolder / "model.safetensors.incomplete"));
    }
};

// A full download through serveModel, then a second call that must be answered from disk.
TEST_F(ModelHubClientTest, DownloadsEveryFileThroughRedirectsAndSkipsAMissingOptionalFile) {
    // Every weights request gets the whole body, so the first download has no reason to fail.
    serveModel([](const HttpTestServer::Request&) { return weights(); });

    auto result = client().download(identifier);

    ASSERT_TRUE(result.ok()) << result.error().description;
    // download() returns the model folder, not the store root.
    EXPECT_EQ(result.value(), modelFolder);
    expectCompleteModel();
    // The optional file is asked for exactly once and its absence does not fail the download.
    EXPECT_EQ(server.requestCount(repoPath + "preprocessor_config.json"), 1);

    // A finished model is returned as it is, without asking the hub again.
    int before = server.totalRequestCount();
    // A second client on the same store finds the finished folder and asks nothing, so the request
    // count stays where it was.
    auto again = client().download(identifier);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(server.totalRequestCount(), before);
}

// Linux reports ru_maxrss in KiB. It is the process's peak, which never falls, so a difference
// shows only how far a download raised the peak.
long peakResidentKiB() {
    // Zero-initialised so that the fields stay defined even if getrusage fails.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Returned as the peak so far; subtracting two readings taken around a download gives how far
    // the download raised it.
    return usage.ru_maxrss;
}

TEST_F(ModelHubClientTest, LargeWeightsStreamToDiskWithoutBeingHeldInMemory) {
    // 128 MiB (134217728 bytes), routed straight to the weights' path with no redirect, so no size
    // or checksum comes from X-Linked headers.
    constexpr std::uint64_t large = 128ull * 1024 * 1024;
    serveSmallFiles();
    server.route(repoPath + "model.safetensors", HttpTestServer::generated(large));
    // Read after the server is set up, so only the download's own growth counts.
    long before = peakResidentKiB();

    // The whole 128 MiB has to pass through the client in this one call.
    auto result = client().download(identifier);

    ASSERT_TRUE(result.ok()) << result.error().description;
    // The full size on disk shows the body was written out, not dropped, while memory stayed low.
    EXPECT_EQ(fs::file_size(modelFolder / "model.safetensors"), large);
    // Holding the body would raise the peak by 128 MiB; streaming needs a few buffers.
    EXPECT_LT(peakResidentKiB() - before, 32 * 1024);
}

// The first download is cut a third of the way into the weights; the second must append the rest
// rather than start again.
TEST_F(ModelHubClientTest, InterruptedDownloadLeavesNoModelFolderAndResumesWithARangeRequest) {
    // 1048617 bytes, the length of the partial the first attempt must leave.
    const std::uint64_t cut = modelSize / 3;
    serveModel([cut](const HttpTestServer::Request& request) {
        auto response = weights();
        // Only the first weights request (sequence 0) is cut; the resuming request gets a full,
        // range-honouring answer.
        if (request.sequence == 0)
            response.cutAfter = cut;
        return response;
    });

    auto first = client().download(identifier);
    ASSERT_FALSE(first.ok());
    // The failure description names the file that was cut.
    EXPECT_NE(first.error().description.find("model.safetensors"), std::string::npos)
        << first.error().description;
    // A cut download leaves no model folder, so a half model can never be mistaken for a finished
    // one.
    EXPECT_FALSE(fs::exists(modelFolder));
    // Exactly the bytes received before the cut are kept in the partial, ready to resume.
    EXPECT_EQ(fs::file_size(metadataFolder / "model.safetensors.incomplete"), cut);

    // A new client resumes from the partial it finds on disk.
    auto second = client().download(identifier);
    ASSERT_TRUE(second.ok()) << second.error().description;
    expectCompleteModel();
    auto requests = server.requests();
    // Searching from the back finds the resuming request, not the first one.
    auto last =
        std::find_if(requests.rbegin(), requests.rend(), [](auto& r) { return r.path == "/cdn/weights"; });
    // The resume asks from the partial's length onward: "bytes=1048617-".
    EXPECT_EQ(last->header("Range"), "bytes=" + std::to_string(cut) + "-");
    // 1048617 bytes the first time plus 2097234 the second is exactly 3145851, so no byte was sent
    // twice.
    EXPECT_EQ(server.bytesServed("/cdn/weights"), modelSize);  // nothing fetched twice
    // Small files finished in the first attempt are not fetched again.
    EXPECT_EQ(server.requestCount(repoPath + "config.json"), 1);
}

// How much has arrived, told as it comes: the small files first without a whole
// (files still to come have no size yet), then with the weights the whole model's
// size, and at the end the whole. A resumed download counts what it had already.
TEST_F(ModelHubClientTest, ProgressTellsHowMuchOfTheModelHasArrived) {
    // small is 14 + 17 + 13 = 44 bytes of configuration files.
    std::uint64_t small = 0;
    for (const auto& [name, body] : smallFiles) small += body.size();
    // whole is 44 + 3145851 = 3145895, the total every report must carry once the weights' size is
    // known.
    const std::uint64_t whole = small + modelSize;
    // The first attempt keeps 1048617 bytes of weights.
    const std::uint64_t cut = modelSize / 3;
    // Trickling makes the weights arrive in pieces of modelSize / 30 = 104861 bytes, so progress
    // is reported many times rather than once.
    serveModel([cut](const HttpTestServer::Request& request) {
        auto response = weights();
        if (request.sequence == 0)
            response.cutAfter = cut;
        // A slow hub: the weights in pieces, 20 ms apart.
        response.trickleBytes = modelSize / 30;
        response.tricklePause = std::chrono::milliseconds(20);
        return response;
    });

    // Both attempts share the store, so the second finds the first attempt's partial and resumes
    // from it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "cut off" : "resumed");
        std::vector<DownloadAmount> told;
        // Every progress report is recorded in order so that its shape can be checked.
        auto result = client().download(identifier, [&](const DownloadAmount& a) { told.push_back(a); });
        // Only the resumed attempt succeeds; the first ends at the cut.
        ASSERT_EQ(result.ok(), attempt == 1);
        ASSERT_FALSE(told.empty());
        // The first report that carries a total; the reports before it come from the small files.
        auto withWhole = std::find_if(told.begin(), told.end(), [](auto& a) { return a.total.has_value(); });
        ASSERT_NE(withWhole, told.end());
        // Before any total is known, the amount never exceeds the 44 bytes of small files.
        EXPECT_TRUE(std::all_of(told.begin(), withWhole, [&](auto& a) { return a.received <= small; }));
        // From the first total on, every report gives the same whole of 3145895.
        EXPECT_TRUE(std::all_of(withWhole, told.end(), [&](auto& a) { return a.total == whole; }));
        // is_sorted with a strict less-than allows equal neighbours, so amounts may repeat but
        // never go back.
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end(),
                                   [](auto& a, auto& b) { return a.received < b.received; }));
        // Some report must fall strictly inside the weights' transfer: above 44 bytes on the first
        // attempt, above 1048661 on the resumed one.
        EXPECT_TRUE(std::any_of(told.begin(), told.end(), [&](auto& a) {
            return a.received > small + (attempt == 1 ? cut : 0) && a.received < whole;
        })) << "partway through the weights";
        if (attempt == 0) {
            // The cut attempt never reports more than the 44 small bytes plus the 1048617 bytes it
            // received.
            EXPECT_LE(told.back().received, small + cut);
        } else {
            // The resumed attempt's first total-bearing report already includes the 1048617 bytes
            // kept from before.
            EXPECT_GE(withWhole->received, small + cut) << "what arrived before counts";
            // The final report is the whole on both sides, received and total.
            EXPECT_EQ(told.back(), (DownloadAmount{whole, whole}));
        }
    }
    // After both attempts the store holds the complete model and no leftovers.
    expectCompleteModel();
}

// The server ignores Range, so the whole body arrives again on resume and the client must rewrite
// the file from its start, not append.
TEST_F(ModelHubClientTest, ServerThatIgnoresTheRangeMakesTheFileStartAgain) {
    serveModel([](const HttpTestServer::Request& request) {
        // The first answer is cut at 1572925 bytes; every answer starts at byte 0 whatever is
        // asked.
        auto response = weights(/*honourRange=*/false);
        if (request.sequence == 0)
            response.cutAfter = modelSize / 2;
        return response;
    });

    // The first download ends at the cut and leaves a half-length partial.
    ASSERT_FALSE(client().download(identifier).ok());
    auto second = client().download(identifier);

    ASSERT_TRUE(second.ok()) << second.error().description;
    // Exactly modelSize, not 1572925 + 3145851 bytes, shows the restarted body replaced the
    // partial.
    EXPECT_EQ(fs::file_size(modelFolder / "model.safetensors"), modelSize);
    expectCompleteModel();
}

// The weights' partial file as a first, cut download leaves it.
TEST_F(ModelHubClientTest, RangeAnswersThatDoNotFitThePartialFileAreNeverAppended) {
    // The first attempt keeps a partial of 1048617 bytes.
    const std::uint64_t cut = modelSize / 3;
    // Each case answers the resuming request in a way that cannot continue that partial.
    struct Case {
        const char* name;
        // The answer to the resuming request (which carries a Range header).
        std::function<HttpTestServer::Response(const HttpTestServer::Request&)> resumed;
    };
    // Both answers carry a range status, yet neither may be glued onto the 1048617 bytes already
    // held.
    std::vector<Case> cases = {
        {"416: the partial file no longer fits the file",
         [](const HttpTestServer::Request&) {
             // 416 says the file is only 524308 bytes long, shorter than the partial, so the
             // partial cannot belong to it.
             return HttpTestServer::reply(416, {}, {{"Content-Range", "bytes */" + std::to_string(cut / 2)}});
         }},
        {"206 that starts past the partial file",
         [](const HttpTestServer::Request&) {
             // A 206 whose range starts at 1048618, one byte past the partial's end, which would
             // leave a one-byte gap if appended.
             auto response = HttpTestServer::generated(modelSize);
             response.status = 206;
             // 3145851 - 1048617 - 1 = 2097233 bytes, the length of that range.
             response.length = modelSize - cut - 1;
             // The bytes themselves are the correct pattern for their offsets, so only the offset
             // is wrong.
             response.generator = [](std::uint64_t offset, std::span<char> out) {
                 for (std::size_t i = 0; i < out.size(); ++i)
                     out[i] = HttpTestServer::patternByte(cut + 1 + offset + i);
             };
             // The Content-Range header states the same misplaced start and the full file size.
             response.headers = {{"Content-Range", "bytes " + std::to_string(cut + 1) + "-" +
                                                       std::to_string(modelSize - 1) + "/" +
                                                       std::to_string(modelSize)}};
             return response;
         }},
    };
    // Each case has its own documents folder and server, so nothing of one case's partial remains
    // for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir docs;
        HttpTestServer hub;
        for (const auto& [name, body] : smallFiles)
            hub.route(repoPath + name, HttpTestServer::reply(200, body));
        // Requests with a Range header get the case's answer; any other gets the whole file, cut
        // only when it is the first.
        hub.route(repoPath + "model.safetensors", [&](const HttpTestServer::Request& request) {
            if (request.header("Range"))
                return c.resumed(request);
            auto response = HttpTestServer::generated(modelSize);
            if (request.sequence == 0)
                response.cutAfter = cut;
            return response;
        });
        ModelHubClient::Options options;
        // baseUrl() without a trailing slash, unlike the fixture's client().
        options.endpoint = hub.baseUrl();
        auto root = model_store::root(docs.path());
        // The first attempt fails at the cut and leaves the 1048617-byte partial.
        ASSERT_FALSE(ModelHubClient(root, options).download(identifier).ok());

        // A new client on the same root meets the case's answer when it tries to resume.
        auto second = ModelHubClient(root, options).download(identifier);

        ASSERT_TRUE(second.ok()) << second.error().description;
        auto folder = model_store::modelFolder(root, identifier);
        // The stored weights are the correct pattern, so no misplaced bytes were kept.
        EXPECT_TRUE(test::readFile(folder / "model.safetensors") == HttpTestServer::pattern(0, modelSize));
        // The file started again with a plain request.
        auto requests = hub.requests();
        ASSERT_FALSE(requests.empty());
        // It goes to the weights' path itself.
        EXPECT_EQ(requests.back().path, repoPath + "model.safetensors");
        // That last request has no Range header, so the file starts over from byte 0.
        EXPECT_FALSE(requests.back().header("Range").has_value());
    }
}

// The client resumes with If-Range naming the ETag it saw first, so a file that changed on the hub
// comes whole and is not spliced onto old bytes.
TEST_F(ModelHubClientTest, ResumingAsksForTheSameVersionOfTheFile) {
    // Atomic because the route's handler reads it while the test body changes it between the two
    // downloads.
    std::atomic<int> version = 1;
    serveSmallFiles();
    server.route(repoPath + "model.safetensors", [&](const HttpTestServer::Request& request) {
        // The ETag follows the current version: "v1" during the first download, "v2" during the
        // second.
        const std::string etag = "\"v" + std::to_string(version.load()) + "\"";
        // A full, range-honouring body of modelSize bytes.
        auto response = weights();
        response.headers = {{"ETag", etag}};
        // A changed file comes whole, as a server does when If-Range names an older version.
        if (request.header("Range") && request.header("If-Range") != etag)
            response.honourRange = false;
        // The first download stops after 786462 bytes, still on version 1.
        if (request.sequence == 0)
            response.cutAfter = modelSize / 4;
        return response;
    });

    // The first download fails at the cut while the hub is at version 1.
    ASSERT_FALSE(client().download(identifier).ok());
    // The hub's file changes between the two downloads.
    version = 2;
    // The second download meets version 2, whose ETag no longer matches the one stored with the
    // partial.
    auto second = client().download(identifier);

    ASSERT_TRUE(second.ok()) << second.error().description;
    // The last request is the resuming one, the only request of the second download that reaches
    // the weights.
    auto resumed = server.requests().back();
    // The resume still asks from byte 786462.
    EXPECT_EQ(resumed.header("Range"), "bytes=" + std::to_string(modelSize / 4) + "-");
    // The If-Range carries the ETag stored with the partial, "v1", not the hub's current one.
    EXPECT_EQ(resumed.header("If-Range"), "\"v1\"");
    // The generated bytes are the same in both versions, so the file's content matches either way;
    // the headers above are what this test checks.
    EXPECT_TRUE(test::readFile(modelFolder / "model.safetensors") == HttpTestServer::pattern(0, modelSize));
}

// A body that ends with no announced size may be complete or cut; one download() call must find
// out by resuming, not keep the half.
TEST_F(ModelHubClientTest, ABodyThatEndsBeforeItsSizeIsKnownIsResumedNotKept) {
    // The first answer stops at 1572925 bytes.
    const std::uint64_t cut = modelSize / 2;
    serveSmallFiles();
    // No length, no size header, no checksum: the first answer just stops halfway.
    server.route(repoPath + "model.safetensors", [cut](const HttpTestServer::Request& request) {
        // A generated body of the full modelSize.
        auto response = HttpTestServer::generated(modelSize);
        // The resuming request gets the asked range.
        response.honourRange = true;
        if (request.sequence == 0) {
            // Only the first answer lacks a length, so the second, ranged one tells the size.
            response.length.reset();
            // The first answer then stops at the cut.
            response.cutAfter = cut;
        }
        return response;
    });

    // One call that must succeed, so the resume happens inside the same download() call.
    auto result = client().download(identifier);

    // The single call ends with the model complete.
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_TRUE(test::readFile(modelFolder / "model.safetensors") == HttpTestServer::pattern(0, modelSize));
    // The retry within the call asked from the received length: "bytes=1572925-".
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(cut) + "-");
}

// Every answer is cut without a length, so the size is never learned and the download fails
// instead of calling half a file the model.
TEST_F(ModelHubClientTest, AServerThatNeverTellsTheSizeLeavesAPartialFileNotAModel) {
    serveSmallFiles();
    server.route(repoPath + "model.safetensors", [](const HttpTestServer::Request&) {
        // The same full body on every request.
        auto response = HttpTestServer::generated(modelSize);
        // No request ever receives a length.
        response.length.reset();
        // Each answer ends halfway.
        response.cutAfter = modelSize / 2;
        return response;
    });

    // The client gives up within this one call.
    auto result = client().download(identifier);

    // The download fails because the size never became known.
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().description.find("did not say how large model.safetensors is"),
              std::string::npos)
        << result.error().description;
    // The half file is not promoted to a model folder.
    EXPECT_FALSE(fs::exists(modelFolder));
    // The 1572925 received bytes stay as the partial for a later attempt.
    EXPECT_EQ(fs::file_size(metadataFolder / "model.safetensors.incomplete"), modelSize / 2);
}

// The full body arrives without a length; the client confirms the end by asking for the range
// after it and hearing it is past the end.
TEST_F(ModelHubClientTest, AWholeFileWithoutAnySizeIsConfirmedByAskingForWhatFollows) {
    serveSmallFiles();
    // The answer depends on whether the request asks for a range.
    server.route(repoPath + "model.safetensors", [](const HttpTestServer::Request& request) {
        // The generated file is modelSize bytes.
        auto response = HttpTestServer::generated(modelSize);
        response.honourRange = true;  // the range past the end gets 416 "bytes */<size>"
        // Only the plain first request is sent without a length.
        if (!request.header("Range")) {
            response.length.reset();
            response.cutAfter = modelSize;  // then the connection closes
        }
        return response;
    });

    // One call that completes the file.
    auto result = client().download(identifier);

    // The confirming request gives the client the size it needed.
    ASSERT_TRUE(result.ok()) << result.error().description;
    // The stored weights equal the full pattern.
    EXPECT_TRUE(test::readFile(modelFolder / "model.safetensors") == HttpTestServer::pattern(0, modelSize));
    // The confirming range request returned no bytes, so exactly modelSize bytes were served.
    EXPECT_EQ(server.bytesServed(repoPath + "model.safetensors"), modelSize);
}

// A hub too slow to be useful is dropped as a connection failure, keeping what came for the next
// attempt to resume.
TEST_F(ModelHubClientTest, ATricklingServerIsGivenUpAndTheNextDownloadContinues) {
    serveSmallFiles();
    server.route(repoPath + "model.safetensors", [](const HttpTestServer::Request& request) {
        // A full, range-honouring body.
        auto response = weights();
        // Only the first answer trickles; the resume is served at full speed.
        if (request.sequence == 0) {
            // 2 bytes every 50 ms is 40 bytes a second.
            response.trickleBytes = 2;
            response.tricklePause = std::chrono::milliseconds(50);
            // 400 bytes at 40 a second would take 10 s, longer than the 2 s stallTimeout.
            response.cutAfter = 400;  // 10 s at this pace
        }
        return response;
    });
    // Built by hand so that stallTimeout can be set.
    ModelHubClient::Options options;
    // baseUrl() without a trailing slash.
    options.endpoint = server.baseUrl();
    // Two seconds at 40 bytes a second is only 80 bytes, so the first attempt ends well before the
    // 400-byte cut.
    options.stallTimeout = std::chrono::seconds(2);  // 40 bytes a second is under the floor

    // The first attempt trickles until the client gives up.
    auto first = ModelHubClient(storeRoot, options).download(identifier);

    // The slow first attempt fails.
    ASSERT_FALSE(first.ok());
    // The description names the slow file.
    EXPECT_NE(first.error().description.find("sent model.safetensors too slowly"), std::string::npos)
        << first.error().description;
    // A slow hub counts as a connection failure, the kind a retry may help.
    EXPECT_EQ(downloadFailureOf(first.error()), DownloadFailure::connection);
    // Whatever trickled in is kept; its exact length depends on timing, so only its size is read
    // back.
    auto kept = fs::file_size(metadataFolder / "model.safetensors.incomplete");
    EXPECT_GT(kept, 0u);

    // A new client finds the kept partial.
    auto second = ModelHubClient(storeRoot, options).download(identifier);

    // The second attempt is served at full speed and succeeds.
    ASSERT_TRUE(second.ok()) << second.error().description;
    // The resume starts at exactly the kept length.
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
    // The resumed model is complete and leaves no leftovers.
    expectCompleteModel();
}

// Each failure in Plumo's words, with the kind that tells the view what may help.
TEST_F(ModelHubClientTest, FailuresEndWithAReadableErrorAndWriteNothingOutsideTheStore) {
    // A hub misbehaviour, the text the description must contain, and the failure kind it must be
    // given.
    struct Case {
        const char* name;
        std::function<void(HttpTestServer&)> setUp;
        std::string expected;  // part of the description
        DownloadFailure kind;
    };
    // Status codes are sorted by kind: 404 and 401 as notOnHub, 503 as connection, any other as
    // other; the size and name cases have their own kinds.
    std::vector<Case> cases = {
        {"missing required file",
         [](HttpTestServer& s) { s.route(repoPath + "tokenizer.json", HttpTestServer::reply(404)); },
         "The model hub has no file tokenizer.json for openai/whisper-test (HTTP 404).",
         DownloadFailure::notOnHub},
        {"access refused",
         [](HttpTestServer& s) { s.route(repoPath + "config.json", HttpTestServer::reply(401)); },
         "The model hub refused access to openai/whisper-test (HTTP 401).", DownloadFailure::notOnHub},
        {"hub unavailable",
         [](HttpTestServer& s) { s.route(repoPath + "config.json", HttpTestServer::reply(503)); },
         "The model hub is not available right now (HTTP 503). Try again later.",
         DownloadFailure::connection},
        {"unexpected answer",
         [](HttpTestServer& s) { s.route(repoPath + "config.json", HttpTestServer::reply(418)); },
         "The model hub answered HTTP 418 for config.json of openai/whisper-test.", DownloadFailure::other},
        {"hostile file name",
         [](HttpTestServer& s) {
             // A Content-Disposition file name that climbs out of the folder must be refused, not
             // followed.
             s.route(
                 repoPath + "config.json",
                 HttpTestServer::reply(
                     200, "{}", {{"Content-Disposition", "attachment; filename=\"../../../../evil.json\""}}));
         },
         "unsafe file name for config.json: \"../../../../evil.json\"", DownloadFailure::other},
        {"hostile encoded file name",
         [](HttpTestServer& s) {
             // The same climb hidden in RFC 5987 percent-encoding (%2F is "/") is refused too.
             s.route(repoPath + "config.json",
                     HttpTestServer::reply(
                         200, "{}",
                         {{"Content-Disposition", "attachment; filename*=UTF-8''..%2F..%2Fevil.json"}}));
         },
         "unsafe file name", DownloadFailure::other},
        {"checksum mismatch",
         [](HttpTestServer& s) {
             // A direct answer whose ETag is 64 characters that do not match the body's SHA-256.
             auto response = HttpTestServer::generated(modelSize);
             // The header list is replaced, so this quoted value is the only checksum given.
             response.headers = {{"ETag", "\"" + std::string(64, 'a') + "\""}};
             s.route(repoPath + "model.safetensors", response);
         },
         "The download of model.safetensors is damaged (checksum mismatch).", DownloadFailure::other},
        {"announced size differs",
         [](HttpTestServer& s) {
             // The header list is replaced, so Location has to be given again.
             auto redirect = HttpTestServer::redirect("/cdn/weights");
             // The announced 5 bytes disagree with the 3145851 bytes the body has.
             redirect.headers = {{"Location", "/cdn/weights"}, {"X-Linked-Size", "5"}};
             s.route(repoPath + "model.safetensors", redirect);
             // The body behind the redirect is the full generated file.
             s.route("/cdn/weights", HttpTestServer::generated(modelSize));
         },
         "two different sizes", DownloadFailure::other},
        {"a header line of 1 MB",
         [](HttpTestServer& s) {
             // One header of 1048576 bytes.
             s.route(repoPath + "config.json",
                     HttpTestServer::reply(200, "{}", {{"X-Padding", std::string(1 << 20, 'a')}}));
         },
         "The model hub's answer for config.json was too large.", DownloadFailure::tooLarge},
        // 300 KB of header lines of 10 KB each, which libcurl would refuse in its own words.
        {"header lines of 300 KB together",
         [](HttpTestServer& s) {
             // 30 headers of 10000 bytes each, 300000 bytes together.
             std::vector<std::pair<std::string, std::string>> headers;
             for (int i = 0; i < 30; ++i)
                 headers.emplace_back("X-Padding-" + std::to_string(i), std::string(10000, 'a'));
             s.route(repoPath + "config.json", HttpTestServer::reply(200, "{}", headers));
         },
         "The model hub's answer for config.json was too large.", DownloadFailure::tooLarge},
    };
    // Each case gets a fresh folder and server; setUp then overrides routes on top of a complete,
    // working hub.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir docs;
        HttpTestServer hub;
        for (const auto& [name, body] : smallFiles)
            hub.route(repoPath + name, HttpTestServer::reply(200, body));
        // By default the weights are answered in full, without a redirect.
        hub.route(repoPath + "model.safetensors", HttpTestServer::generated(modelSize));
        // The case's routes replace the defaults where they overlap.
        c.setUp(hub);
        ModelHubClient::Options options;
        options.endpoint = hub.baseUrl();
        auto root = model_store::root(docs.path());

        // Only the case's fault can fail this download.
        auto result = ModelHubClient(root, options).download(identifier);

        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().description.find(c.expected), std::string::npos)
            << result.error().description;
        EXPECT_EQ(downloadFailureOf(result.error()), c.kind);
        // A failed download leaves no model folder.
        EXPECT_FALSE(fs::exists(model_store::modelFolder(root, identifier)));
        // Every path written lies under the store's "huggingface" folder, so a hostile name
        // reached nothing outside it.
        for (const auto& path : listing(docs.path())) EXPECT_TRUE(path.starts_with("huggingface")) << path;
        // The parent of the documents folder is where the hostile name would have led; no
        // evil.json may appear there.
        EXPECT_FALSE(fs::exists(docs.path().parent_path() / "evil.json"));
    }
}

// A body without end: zeros, for as long as the client reads, but never past `cut`
// (so that a client without a bound ends too).
HttpTestServer::Response endless(std::uint64_t cut) {
    // No length or headers are set; the body runs until the client stops reading or cutAfter is
    // reached.
    HttpTestServer::Response response;
    // Every piece is filled with zeros whatever its offset.
    response.generator = [](std::uint64_t, std::span<char> out) { std::fill(out.begin(), out.end(), '\0'); };
    // The cut is the server's own end, reached only if the client never stops.
    response.cutAfter = cut;
    return response;
}

// Partial files left in the model's download metadata.
std::vector<std::string> partialFiles(const fs::path& metadataFolder) {
    // Names of the partial files found, without their folders.
    std::vector<std::string> found;
    // The error_code overload leaves a missing metadata folder as an empty list rather than
    // throwing.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(metadataFolder, ec))
        if (entry.path().extension() == ".incomplete")
            found.push_back(entry.path().filename().string());
    // An empty list means nothing resumable was left.
    return found;
}

// No file grows past its bound, whatever the hub sends; what was refused is not kept.
TEST_F(ModelHubClientTest, EndlessBodiesStopAtTheirBoundAndLeaveNothingBehind) {
    // 16 MiB, the limit set on the weights for this test.
    constexpr std::uint64_t weightsBound = 16ull << 20;
    struct Case {
        const char* name;
        std::function<void(HttpTestServer&)> setUp;
        // The path whose requests and served bytes are counted.
        std::string path;  // whose bytes are counted
        // How many bytes the client may read before it hangs up; 0 means the announcement alone
        // must be refused.
        std::uint64_t bound;
        std::string expected;
    };
    // The same limit the static_assert ties to the loader's JSON limit.
    const std::uint64_t small = ModelHubClient::smallFileLimit;
    // Two cases bound a configuration file and two bound the weights, once by their limit and once
    // by their announced size.
    std::vector<Case> cases = {
        {"config.json without length and without end",
         [&](HttpTestServer& s) { s.route(repoPath + "config.json", endless(4 * small)); },
         repoPath + "config.json", small,
         "The model hub sent config.json larger than 67 MB, more than such a file can be."},
        {"config.json announced larger than such a file can be",
         [&](HttpTestServer& s) { s.route(repoPath + "config.json", HttpTestServer::generated(small + 1)); },
         repoPath + "config.json", 0,
         "The model hub announced config.json as 67 MB, more than such a file can be."},
        {"endless zeros for weights of no announced size",
         [&](HttpTestServer& s) { s.route(repoPath + "model.safetensors", endless(4 * weightsBound)); },
         repoPath + "model.safetensors", weightsBound,
         "The model hub sent model.safetensors larger than 17 MB, more than such a file can be."},
        {"weights longer than announced",
         [&](HttpTestServer& s) {
             // The redirect announces modelSize, then the body behind it runs past that.
             auto redirect = HttpTestServer::redirect("/cdn/weights");
             // The announced size the body must not exceed.
             redirect.headers.emplace_back("X-Linked-Size", std::to_string(modelSize));
             s.route(repoPath + "model.safetensors", redirect);
             // The endless body stops at four times the announced size at most.
             s.route("/cdn/weights", endless(4 * modelSize));
         },
         "/cdn/weights", modelSize, "The model hub sent more of model.safetensors than it announced."},
    };
    // Each case gets a fresh folder and server.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir docs;
        HttpTestServer hub;
        for (const auto& [name, body] : smallFiles)
            hub.route(repoPath + name, HttpTestServer::reply(200, body));
        // The case routes only the file that misbehaves; the rest are served normally.
        c.setUp(hub);
        ModelHubClient::Options options;
        options.endpoint = hub.baseUrl();
        // The last entry of options.files is taken as the weights here, so the weights may hold 16
        // MiB.
        options.files.back().sizeLimit = weightsBound;
        // The store root under this case's folder.
        auto root = model_store::root(docs.path());

        // One call, which must stop at the bound.
        auto result = ModelHubClient(root, options).download(identifier);

        // Going past a bound fails the download.
        ASSERT_FALSE(result.ok());
        // The whole description is compared, not just a part of it.
        EXPECT_EQ(result.error().description, c.expected);
        // Every case fails as tooLarge.
        EXPECT_EQ(downloadFailureOf(result.error()), DownloadFailure::tooLarge);
        // A body refused for size is not asked for again, unlike a cut one.
        EXPECT_EQ(hub.requestCount(c.path), 1) << "a refused body is not asked for again";
        // What the client read before it hung up: the bound and what the connection buffers held.
        EXPECT_LT(hub.bytesServed(c.path), c.bound + (8u << 20));
        // Nothing is promoted to a model folder.
        EXPECT_FALSE(fs::exists(model_store::modelFolder(root, identifier)));
        // Refused bytes are not kept as a partial either, so a later attempt does not resume them.
        EXPECT_EQ(partialFiles(model_store::metadataFolder(root, identifier)), std::vector<std::string>{});
    }
}

// The disk keeps its reserve: a download that would take it stops with a plain message,
// keeping what arrived so far for when there is room.
TEST_F(ModelHubClientTest, ShortFreeSpaceStopsTheDownloadWithAPlainMessage) {
    // 1 MiB, 1048576 bytes, that must stay free.
    constexpr std::uint64_t reserve = 1u << 20;
    // Whether the size is announced, whether a partial stays after failure, the free space
    // reported, and the expected description (empty for success).
    struct Case {
        const char* name;
        // Whether the weights' size is announced.
        bool announced;
        // Whether the weights' partial survives the failure.
        bool partialKept;
        // The free space the client is told, by how much of the weights has arrived.
        std::function<std::uint64_t(std::uint64_t arrived)> freeSpace;
        // The full description on failure; empty when the download must succeed.
        std::string expected;
    };
    // Checked before the body when the size is announced, and while it arrives when it is not.
    const std::vector<Case> cases = {
        {"announced weights larger than the free space", true, false,
         [](std::uint64_t) { return modelSize / 2; },
         "There is not enough free space to download model.safetensors: it needs 4 MB, and 2 MB are "
         "free. Free some space and try again."},
        {"the announced weights and the reserve just fit", true, false,
         [](std::uint64_t arrived) { return modelSize + reserve - arrived; }, ""},
        {"free space runs out while weights of no announced size come in", false, true,
         [](std::uint64_t arrived) { return arrived < modelSize / 2 ? 1u << 30 : reserve - 1; },
         "There is not enough free space to download model.safetensors: only 1 MB are free. Free some space "
         "and try again."},
    };
    // Each case gets a fresh folder and server.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir docs;
        HttpTestServer hub;
        for (const auto& [name, body] : smallFiles)
            hub.route(repoPath + name, HttpTestServer::reply(200, body));
        // Four times modelSize by default; the announced case replaces it with exactly modelSize.
        auto weights = HttpTestServer::generated(modelSize * 4);
        if (c.announced) {
            // The announced case sends exactly modelSize bytes with their length.
            weights = HttpTestServer::generated(modelSize);
        } else {
            weights.length.reset();  // the end is told only by the connection closing
            // Without a length, the unannounced body runs to four times modelSize before the
            // connection closes.
            weights.cutAfter = modelSize * 4;
        }
        // The weights are routed without a redirect.
        hub.route(repoPath + "model.safetensors", weights);
        // The store root under this case's folder.
        auto root = model_store::root(docs.path());
        // The folder that holds the weights' partial.
        auto metadata = model_store::metadataFolder(root, identifier);
        ModelHubClient::Options options;
        // baseUrl() without a trailing slash.
        options.endpoint = hub.baseUrl();
        // The reserve the client must keep free.
        options.freeSpaceReserve = reserve;
        // The injected query replaces the real file system count, so free space can follow the
        // partial's growth.
        options.freeSpaceQuery = [&](const fs::path& folder) -> std::optional<std::uint64_t> {
            // The client asks about the metadata folder, where the partial is written.
            EXPECT_EQ(folder, metadata);
            std::error_code ec;
            // The error_code overload reads the partial's size if it exists.
            auto arrived = fs::file_size(metadata / "model.safetensors.incomplete", ec);
            // No partial yet counts as 0 bytes arrived.
            return c.freeSpace(ec ? 0 : arrived);
        };

        // One call, stopped or let through by the reported space.
        auto result = ModelHubClient(root, options).download(identifier);

        // The case that fits only needs to succeed.
        if (c.expected.empty()) {
            ASSERT_TRUE(result.ok()) << result.error().description;
            // The failure checks below do not apply to the success case.
            continue;
        }
        // The other cases must fail.
        ASSERT_FALSE(result.ok());
        // The exact description for the case.
        EXPECT_EQ(result.error().description, c.expected);
        // Running short of space is reported as diskFull.
        EXPECT_EQ(downloadFailureOf(result.error()), DownloadFailure::diskFull);
        // The unannounced case keeps its partial for when there is room; the announced refusal
        // wrote none.
        EXPECT_EQ(partialFiles(metadata), c.partialKept
                                              ? std::vector<std::string>{"model.safetensors.incomplete"}
                                              : std::vector<std::string>{});
    }
}

// The same on a real small disk, through the file system's own count of free space.
TEST_F(ModelHubClientTest, ASmallDiskStopsTheDownloadBeforeItFills) {
    // A temporary folder to mount an 8 MiB tmpfs on.
    test::TempDir disk;
    // Mounting needs privileges, so without them the test is skipped rather than failed.
    if (::mount("plumo-test", disk.path().c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    // RAII unmount, so the mount is detached even when an ASSERT leaves the test body early.
    struct Unmount {
        // The mount point to detach.
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk.path()};
    // The fixture's full hub with all files served.
    serveModel([](const HttpTestServer::Request&) { return weights(); });
    // Built by hand so that the reserve can be set.
    ModelHubClient::Options options;
    // The server's URL with no trailing slash.
    options.endpoint = server.baseUrl();
    // 6 MiB reserve plus 3145851 bytes of weights is more than the 8 MiB tmpfs holds.
    options.freeSpaceReserve = 6u << 20;  // the small files fit, the weights do not
    // The store lives on the small tmpfs.
    auto root = model_store::root(disk.path());

    // One call, which must stop before the disk fills.
    auto result = ModelHubClient(root, options).download(identifier);

    // The download fails on space.
    ASSERT_FALSE(result.ok());
    // The description reports the space needed and the space free.
    EXPECT_EQ(result.error().description,
              "There is not enough free space to download model.safetensors: it needs 9 MB, and 8 MB are "
              "free. Free some space and try again.");
    // The failure is given the diskFull kind.
    EXPECT_EQ(downloadFailureOf(result.error()), DownloadFailure::diskFull);
    // Refused before writing, so no partial was started.
    EXPECT_EQ(partialFiles(model_store::metadataFolder(root, identifier)), std::vector<std::string>{});
    // The disk keeps at least the reserve, so the client never wrote into it.
    EXPECT_GE(ModelHubClient::freeSpace(disk.path()).value_or(0), options.freeSpaceReserve);
}

// Once a model has arrived, what downloads of other models left behind goes, unless
// such a download still runs; a resumable partial of the model itself stays until then.
TEST_F(ModelHubClientTest, AFinishedDownloadRemovesWhatAbandonedDownloadsLeft) {
    // The fixture's full hub.
    serveModel([](const HttpTestServer::Request&) { return weights(); });
    // Plants what an unfinished download of another model leaves: a partial, its metadata and a
    // staged configuration file.
    auto leave = [&](const std::string& other) {
        // The metadata folder of the other model.
        auto folder = model_store::metadataFolder(storeRoot, other);
        test::writeFile(folder / "model.safetensors.incomplete", std::string(1000, 'w'));
        test::writeFile(folder / "model.safetensors.metadata", "etag x\n");
        test::writeFile(folder / "staging" / "config.json", "{}");
        return folder;
    };
    // A download with no lock held, so it counts as abandoned.
    auto abandoned = leave("openai_whisper-base");
    // A download whose lock is held below, so it counts as still running.
    auto running = leave("openai_whisper-small");
    // Another download holds its lock, as a running one does.
    int lock = ::open((running / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_EX is held through the whole download, so the client cannot take this lock and must
    // leave the folder alone.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    // The finished download triggers the cleanup.
    auto result = client().download(identifier);
    ::close(lock);

    // The download itself succeeds.
    ASSERT_TRUE(result.ok()) << result.error().description;
    // The abandoned folder keeps only its lock file; the partial, metadata and staging are gone.
    EXPECT_EQ(listing(abandoned), std::vector<std::string>{"lock"});
    // The locked folder is untouched, down to its staged file.
    EXPECT_EQ(listing(running),
              (std::vector<std::string>{"lock", "model.safetensors.incomplete", "model.safetensors.metadata",
                                        "staging", "staging/config.json"}));
}

// A file whose checksum fails is deleted, so the next attempt downloads it whole instead of
// resuming damaged bytes.
TEST_F(ModelHubClientTest, DamagedFileIsDiscardedSoTheNextAttemptStartsClean) {
    // Small files served normally.
    serveSmallFiles();
    // The weights are served directly, without a redirect.
    server.route(repoPath + "model.safetensors", [](const HttpTestServer::Request& request) {
        // A full, range-honouring body.
        auto response = weights();
        // First the hub announces a checksum that the bytes do not have.
        auto sha =
            request.sequence == 0 ? std::string(64, '0') : sha256Hex(HttpTestServer::pattern(0, modelSize));
        // The X-Linked-ETag here is unquoted, unlike the quoted one serveModel sends.
        response.headers = {{"X-Linked-ETag", sha}};
        return response;
    });

    // The first attempt fails the checksum.
    ASSERT_FALSE(client().download(identifier).ok());
    // The damaged partial is not kept.
    EXPECT_FALSE(fs::exists(metadataFolder / "model.safetensors.incomplete"));

    // The second attempt hears the right checksum.
    auto second = client().download(identifier);
    // The second attempt succeeds.
    ASSERT_TRUE(second.ok()) << second.error().description;
    // Its weights request carries no Range, so it started from byte 0.
    EXPECT_FALSE(server.requests().back().header("Range").has_value());
    // The model is complete and leaves no leftovers.
    expectCompleteModel();
}

// A write that fails with the disk full is reported in plain words and leaves no trace.
TEST_F(ModelHubClientTest, FullDiskIsReported) {
    // The fixture's full hub.
    serveModel([](const HttpTestServer::Request&) { return weights(); });
    // The partial file of the first download lands on a device that is always full.
    fs::create_directories(metadataFolder);
    // Writes through this link reach /dev/full, which fails every write with ENOSPC, so the very
    // first file cannot be saved.
    fs::create_symlink("/dev/full", metadataFolder / "config.json.incomplete");

    // One call, which must fail writing config.json.
    auto result = client().download(identifier);

    // The download fails on the write.
    ASSERT_FALSE(result.ok());
    // The exact description.
    EXPECT_EQ(result.error().description,
              "Couldn't save config.json: the disk is full. Free some space and try again.");
    // The failure is given the diskFull kind.
    EXPECT_EQ(downloadFailureOf(result.error()), DownloadFailure::diskFull);
    // No model folder is created.
    EXPECT_FALSE(fs::exists(modelFolder));
    // symlink_status looks at the link itself; exists() would follow it to /dev/full and be true
    // even if the link stayed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(metadataFolder / "config.json.incomplete")));
}

// The network's failures in Plumo's words; what libcurl said goes to the log only.
TEST_F(ModelHubClientTest, NetworkFailuresAreToldInPlainWords) {
    // Whether the server is gone before the download, and the exact description expected.
    struct Case {
        const char* name;
        // True when nobody listens at the endpoint.
        bool serverGone;
        // The full description the client must give.
        std::string expected;
    };
    const Case cases[] = {
        {"nobody listens", true, "Couldn't connect to the model hub. Check the internet connection."},
        {"the hub never answers", false,
         "The model hub did not answer in time. Check the internet connection."},
    };
    // Each case gets its own server, folder and log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand so that the endpoint and stallTimeout can be set.
        ModelHubClient::Options options;
        // One second without an answer counts as no answer.
        options.stallTimeout = std::chrono::seconds(1);
        // Held in an optional so the server can be destroyed after its URL is taken.
        std::optional<HttpTestServer> hub;
        hub.emplace();
        // The endpoint is fixed before the server may go away.
        options.endpoint = hub->baseUrl();
        if (c.serverGone) {
            // Destroying the server leaves nothing listening at that address.
            hub.reset();
        } else {
            HttpTestServer::Response silent;
            // The server accepts the request but never replies, so only the stall timeout ends it.
            silent.neverAnswer = true;
            // config.json is asked for first, so it is where the silence is met.
            hub->route(repoPath + "config.json", silent);
        }
        // A fresh documents folder for this case.
        test::TempDir docs;
        // Collects the log lines written during the download.
        test::LogCapture log;

        // One call, which must fail on the network.
        auto result = ModelHubClient(model_store::root(docs.path()), options).download(identifier);

        // The download fails.
        ASSERT_FALSE(result.ok());
        // The user sees only the plain description.
        EXPECT_EQ(result.error().description, c.expected);
        // Both cases count as connection failures.
        EXPECT_EQ(downloadFailureOf(result.error()), DownloadFailure::connection);
        // Exactly one log line, which carries libcurl's detail after the plain description.
        ASSERT_EQ(log.lines().size(), 1u);
        // The log line starts with the plain description and then gives libcurl's error.
        EXPECT_TRUE(log.lines()[0].starts_with(
            "system: [Plumo] Model download of openai_whisper-test failed: " + c.expected +
            " (libcurl error "))
            << log.lines()[0];
    }
}

// None of these identifiers may reach the network or create any folder.
TEST_F(ModelHubClientTest, IdentifiersThatAreNoPlainRepositoryNameAreRefusedBeforeAnyRequest) {
    // Empty, dot names, slashes, a leading dot, no underscore, and an owner or name that is empty
    // or only dots.
    for (const char* bad : {"", ".", "..", "openai/whisper-tiny", "../openai_whisper-tiny", ".cache", "._x",
                            "whisper", "_whisper", "openai_", "openai_..", "openai_."}) {
        // Names the failing identifier in the output.
        SCOPED_TRACE(bad);
        // The same fixture client tries each one.
        auto result = client().download(bad);
        // Each bad identifier is refused.
        ASSERT_FALSE(result.ok());
        // The refusal quotes the identifier as it was given.
        EXPECT_EQ(result.error().description, "\"" + std::string(bad) + "\" is not a valid model name.");
    }
    // Refused before any request was made.
    EXPECT_EQ(server.totalRequestCount(), 0);
    // The store folder was never created.
    EXPECT_FALSE(fs::exists(documents / "huggingface"));
}

// Checks how a store identifier becomes a repository name and how its address is escaped.
TEST_F(ModelHubClientTest, RepositoryNamesAreEscapedInTheAddress) {
    // The first underscore becomes the slash between owner and name.
    EXPECT_EQ(ModelHubClient::repositoryFor("openai_whisper-large-v3"), "openai/whisper-large-v3");
    // Only the first one: the underscore inside "distil_large" stays.
    EXPECT_EQ(ModelHubClient::repositoryFor("distil-whisper_distil_large"), "distil-whisper/distil_large");

    // Space, ? and # would break the URL if not escaped.
    auto result = client().download("openai_whisper x?y#z");

    // The download fails after the first request.
    ASSERT_FALSE(result.ok());
    // config.json is asked for first, and its failure ends the download after one request.
    ASSERT_EQ(server.totalRequestCount(), 1);
    // Escaped as %20, %3F and %23 inside the repository segment, so the query and fragment cannot
    // be cut off.
    EXPECT_EQ(server.requests()[0].target, "/openai/whisper%20x%3Fy%23z/resolve/main/config.json");
}

// Checks where the default endpoint comes from: HF_ENDPOINT or the public hub.
TEST(ModelHubEndpoint, ComesFromTheEnvironmentOrIsThePublicHub) {
    // An HF_ENDPOINT value and the endpoint it must produce.
    struct Case {
        // The value to set, or nullptr for unset.
        const char* value;  // nullptr: unset
        // The expected endpoint.
        const char* expected;
    };
    // The caller's HF_ENDPOINT is restored at the end, so other tests see it unchanged.
    const char* saved = std::getenv("HF_ENDPOINT");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    std::string savedValue = saved ? saved : "";
    // Unset and empty both give the public hub; a trailing slash is dropped and a path is kept.
    for (auto c : {Case{nullptr, "https://huggingface.co"}, Case{"", "https://huggingface.co"},
                   Case{"http://mirror.example:8080/", "http://mirror.example:8080"},
                   Case{"https://hub.example/base", "https://hub.example/base"}}) {
        // A nullptr value means the variable is removed rather than set.
        if (c.value) {
            ::setenv("HF_ENDPOINT", c.value, 1);
        } else {
            ::unsetenv("HF_ENDPOINT");
        }
        // The endpoint is read again on each call, so each case sees its own setting.
        EXPECT_EQ(ModelHubClient::defaultEndpoint(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // Put back as it was, or removed if it was unset.
    if (saved) {
        ::setenv("HF_ENDPOINT", savedValue.c_str(), 1);
    } else {
        ::unsetenv("HF_ENDPOINT");
    }
}

}  // namespace
}  // namespace plumo
