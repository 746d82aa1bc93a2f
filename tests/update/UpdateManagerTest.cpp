#include "update/UpdateManager.h"

#include "fakes/VirtualScheduler.h"
#include "platform/BuildSettings.h"
#include "platform/qt/QtScheduler.h"
#include "support/ScopedEnvironment.h"
#include "support/http/HttpTestServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace plumo {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::ScopedEnvironment;

// Network replies are delivered through a Qt event loop, which needs an application object.
class QtApplicationEnvironment : public ::testing::Environment {
  public:
    // The counters are static because QCoreApplication keeps references to argc and argv for as
    // long as it lives, so they must outlive this call.
    void SetUp() override {
        static int argc = 1;
        static char name[] = "update_tests";
        static char* argv[] = {name, nullptr};
        // If an application object already exists, it is reused and app_ stays null, so TearDown
        // never destroys an object this environment did not create.
        if (!QCoreApplication::instance())
            app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Destroys the application only if SetUp created it; resetting a null pointer does nothing.
    void TearDown() override { app_.reset(); }

  private:
    std::unique_ptr<QCoreApplication> app_;
};
// Registered during static initialisation, so it runs before any test here; gtest owns the
// environment object from this point.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

// Runs the Qt event loop until `done` holds or the timeout passes.
template <class Pred>
bool runEventLoopUntil(Pred done, std::chrono::milliseconds timeout = 10s) {
    // The deadline uses the steady clock, so changes to the wall clock cannot shorten or stretch
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    QEventLoop loop;
    QTimer poll;
    // Nothing signals when `done` turns true, so a timer polls it every 2 ms and quits the loop
    // once it holds or the deadline has passed.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || std::chrono::steady_clock::now() > deadline)
            loop.quit();
    });
    poll.start(2);
    // Skips the loop when the condition already holds, which would otherwise cost at least one
    // poll interval.
    if (!done())
        loop.exec();
    // Checked once more after the loop, so a timeout returns false and a late success still
    // returns true.
    return done();
}

using FetchResult = Result<std::optional<UpdateInfo>>;

// Counts the requests it is given and refuses each (nothing leaves the machine).
class CountingNetwork final : public QNetworkAccessManager {
  public:
    // Public so tests can read how many requests the manager tried to make.
    int requests = 0;

  protected:
    // Each request is rewritten to a loopback address on port 1 before it goes out, so the count
    // still rises but no request reaches the address the manager asked for.
    QNetworkReply* createRequest(Operation op, const QNetworkRequest&, QIODevice* data) override {
        ++requests;
        return QNetworkAccessManager::createRequest(op, QNetworkRequest(QUrl("http://127.0.0.1:1/")), data);
    }
};

// One line per outcome, so that a table of cases can say what it expects.
std::string describe(const FetchResult& result) {
    // Turns every outcome into one comparable string: for example, empty notes give "notes=" while
    // absent notes give "no notes", and the URL is fully encoded, so a space in a version shows as
    // %20.
    if (!result.ok())
        return "error: " + result.error().description;
    if (!result.value())
        return "none";
    const UpdateInfo& info = *result.value();
    return "info: " + info.latestVersion + " | " +
           info.downloadURL.toString(QUrl::FullyEncoded).toStdString() + " | " +
           (info.releaseNotes ? "notes=" + *info.releaseNotes : "no notes");
}

// Member order matters, because members are initialised in declaration order: server has to exist
// before baseURL and base read its address.
class UpdateManagerNetworkTest : public ::testing::Test {
  protected:
    HttpTestServer server;
    ScopedEnvironment baseURL{"PLUMO_UPDATE_BASE_URL", server.baseUrl().c_str()};
    QtScheduler scheduler;
    QNetworkAccessManager network;
    std::vector<QUrl> opened;
    // Read by the opener lambda each time it runs, so a test can change the answer between calls.
    bool opens = true;  // the opener's answer
    std::string base = server.baseUrl();

    // Options are fixed when the manager is built, so a test that needs another running version
    // has to build another manager.
    std::unique_ptr<UpdateManager> makeManager(std::string runningVersion = "1.2.9",
                                               Milliseconds timeout = UpdateManager::defaultRequestTimeout) {
        UpdateManager::Options options;
        options.runningVersion = std::move(runningVersion);
        options.requestTimeout = timeout;
        return std::make_unique<UpdateManager>(
            scheduler, network,
            [this](const QUrl& url) {
                opened.push_back(url);
                return opens;
            },
            options);
    }

    FetchResult fetch(UpdateManager& manager) {
        // The continuation may run later, from the event loop, so the result lands in an optional
        // that the loop polls.
        std::optional<FetchResult> result;
        manager.fetchLatestVersion().then([&](FetchResult r) { result.emplace(std::move(r)); });
        EXPECT_TRUE(runEventLoopUntil([&] { return result.has_value(); }));
        // If no result arrives, the EXPECT has already failed, and an "error: no result" value
        // keeps the caller from dereferencing an empty optional.
        return result ? std::move(*result) : FetchResult(Error::make("no result"));
    }

    void serveVersion(std::string body, int status = 200) {
        server.route("/api/app/version", HttpTestServer::reply(status, std::move(body)));
    }

    // Returns void because ASSERT_TRUE may only be used in functions that return void. It waits
    // until the status has left `checking`.
    void checkAndWait(UpdateManager& manager) {
        manager.checkForUpdates();
        ASSERT_TRUE(runEventLoopUntil([&] { return manager.status().kind != UpdateStatus::Kind::checking; }));
    }
};

// One manager serves every case, and each case replaces the route's response, so state left over
// from one fetch would show up in the next.
TEST_F(UpdateManagerNetworkTest, RepliesAreValidatedAndTurnedIntoUpdateInfo) {
    auto json = [](std::string body, int status = 200) {
        return HttpTestServer::reply(status, std::move(body));
    };
    // With no Content-Length, the body keeps coming until the client hangs up. The only way for
    // the fetch to end is for the manager to stop reading on its own.
    auto endless = [](int status) {
        auto response = HttpTestServer::generated(0);
        response.length.reset();  // no Content-Length: runs until the client hangs up
        response.status = status;
        return response;
    };
    // Announces a length twice the limit, so the manager can refuse the reply from the header
    // alone.
    auto oversized = HttpTestServer::generated(2 * UpdateManager::maxResponseBytes);
    // Valid JSON whose notes alone hold maxResponseBytes characters, so the whole body is over the
    // limit by the size of its wrapper. It still counts as malformed: the limit holds even when
    // the body would parse.
    std::string bigButValid = R"({"latestVersion": "9", "releaseNotes": ")" +
                              std::string(UpdateManager::maxResponseBytes, 'x') + "\"}";
    // Bad content is reported as a server error with the fixed "Malformed response." text.
    const std::string malformed = "error: Update server error: Malformed response.";

    struct Case {
        const char* name;
        HttpTestServer::Response response;
        std::string expected;
    };
    // The expected download URL is always built from the base address and the normalised version
    // ("2.0" becomes "/Plumo-2.0.0.tar.gz"), even when the reply names its own downloadURL. A
    // missing, null or empty version means no update ("none"). A status outside 200–299 is
    // reported as "HTTP n" whatever the body says, while 299 counts as success.
    std::vector<Case> cases = {
        {"version and empty notes", json(R"({"latestVersion": "2.0", "releaseNotes": ""})"),
         "info: 2.0 | " + base + "/Plumo-2.0.0.tar.gz | notes="},
        {"every member, downloadURL elsewhere",
         json(
             R"({"latestVersion": "1.4", "latestBuild": "77", "downloadURL": "https://elsewhere.example/x.tar.gz",
                  "releaseNotes": "Fixes", "releaseNotesURL": "https://elsewhere.example/notes",
                  "minimumOSVersion": "13.0", "updateRequired": false, "unknown": {"a": [1, null]}})"),
         "info: 1.4 | " + base + "/Plumo-1.4.0.tar.gz | notes=Fixes"},
        {"version of spaces is used unchanged", json(R"({"latestVersion": " "})"),
         "info:   | " + base + "/Plumo-%20.0.0.tar.gz | no notes"},
        {"null members are absent",
         json(R"({"latestVersion": "3", "updateRequired": null, "releaseNotes": null})"),
         "info: 3 | " + base + "/Plumo-3.0.0.tar.gz | no notes"},
        {"empty object", json("{}"), "none"},
        {"null version", json(R"({"latestVersion": null, "releaseNotes": "x"})"), "none"},
        {"empty version", json(R"({"latestVersion": ""})"), "none"},
        {"version is a number", json(R"({"latestVersion": 2})"), malformed},
        {"updateRequired is a string", json(R"({"latestVersion": "2", "updateRequired": "yes"})"), malformed},
        {"releaseNotes is an array", json(R"({"latestVersion": "2", "releaseNotes": []})"), malformed},
        {"top-level array", json(R"([{"latestVersion": "2"}])"), malformed},
        {"top-level string", json(R"("2.0")"), malformed},
        {"empty body", json(""), malformed},
        {"not JSON", json("<html>2.0</html>"), malformed},
        {"trailing garbage", json(R"({"latestVersion": "2"} x)"), malformed},
        {"404 whatever the body", json(R"({"latestVersion": "2"})", 404),
         "error: Update server error: HTTP 404"},
        {"500", json("", 500), "error: Update server error: HTTP 500"},
        {"204 with an empty body", json("", 204), malformed},
        {"299 with a good body", json(R"({"latestVersion": "2.1"})", 299),
         "info: 2.1 | " + base + "/Plumo-2.1.0.tar.gz | no notes"},
        {"announced length over the limit", oversized, malformed},
        {"valid JSON over the limit", json(bigButValid), malformed},
        {"endless body", endless(200), malformed},
        {"endless body of an error status", endless(404), "error: Update server error: HTTP 404"},
    };
    auto manager = makeManager();
    for (const auto& c : cases) {
        // Names the case in any failure message, since every case runs in one loop.
        SCOPED_TRACE(c.name);
        server.route("/api/app/version", c.response);
        EXPECT_EQ(describe(fetch(*manager)), c.expected);
    }
}

// A redirect is followed, so the server sees two requests: the original path and then "/moved".
TEST_F(UpdateManagerNetworkTest, SendsOneGetForJsonAndFollowsRedirects) {
    server.route("/api/app/version", HttpTestServer::redirect("/moved"));
    server.route("/moved", HttpTestServer::reply(200, R"({"latestVersion": "5"})"));
    auto manager = makeManager();

    EXPECT_EQ(describe(fetch(*manager)), "info: 5 | " + base + "/Plumo-5.0.0.tar.gz | no notes");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/app/version");
    // The first request must ask for JSON and carry no conditional or cache headers, so every
    // check gets a full reply.
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_FALSE(requests[0].header("If-None-Match").has_value());
    EXPECT_FALSE(requests[0].header("If-Modified-Since").has_value());
    // Only the one header of the application's own: no cache headers of Qt's either.
    EXPECT_FALSE(requests[0].header("Cache-Control").has_value());
    EXPECT_FALSE(requests[0].header("Pragma").has_value());
}

TEST_F(UpdateManagerNetworkTest, ABaseAddressWithAPathKeepsIt) {
    // The trailing slash keeps "/updates" in the path: both the API path and the release file are
    // resolved below it.
    baseURL.set((base + "/updates/").c_str());
    server.route("/updates/api/app/version", HttpTestServer::reply(200, R"({"latestVersion": "1.4"})"));
    auto manager = makeManager();

    EXPECT_EQ(describe(fetch(*manager)), "info: 1.4 | " + base + "/updates/Plumo-1.4.0.tar.gz | no notes");
}

TEST_F(UpdateManagerNetworkTest, TransportFailuresCarryThePlatformText) {
    // A 300 ms timeout keeps the never-answering case short.
    auto manager = makeManager("1.0", 300ms);

    server.route("/api/app/version", [](const HttpTestServer::Request&) {
        HttpTestServer::Response response;
        response.neverAnswer = true;
        return response;
    });
    EXPECT_EQ(describe(fetch(*manager)), "error: The request timed out.");

    {
        // A server is started and destroyed inside this scope, so its address is left with nothing
        // listening there, and the next fetch fails at the transport level.
        HttpTestServer gone;
        baseURL.set(gone.baseUrl().c_str());
    }
    auto refused = fetch(*manager);
    ASSERT_FALSE(refused.ok());
    // Transport failures keep Qt's own domain and text, with no "Update server error" prefix.
    EXPECT_EQ(refused.error().domain, "QNetworkReply");
    EXPECT_FALSE(refused.error().description.empty());
    EXPECT_FALSE(refused.error().description.starts_with("Update server error"));

    // Only HTTP is spoken; any other scheme never yields an HTTP response.
    baseURL.set("file:///etc");
    EXPECT_EQ(describe(fetch(*manager)), "error: Couldn't reach the update server: Unexpected response.");
}

// An older server version ("1.2" against "1.2.9") counts as up to date, as an equal one does.
// "1.2.3-beta" is older than "1.2.3" because its last part counts as 0. A reply with no version
// also counts as up to date.
TEST_F(UpdateManagerNetworkTest, CheckComparesTheServerVersionWithTheRunningOne) {
    struct Case {
        const char* reply;
        const char* running;
        UpdateStatus::Kind expected;
    };
    for (auto c : {Case{R"({"latestVersion": "1.3"})", "1.2.9", UpdateStatus::Kind::updateAvailable},
                   Case{R"({"latestVersion": "1.2.9"})", "1.2.9", UpdateStatus::Kind::upToDate},
                   Case{R"({"latestVersion": "1.2.9.0"})", "1.2.9", UpdateStatus::Kind::upToDate},
                   Case{R"({"latestVersion": "1.2"})", "1.2.9", UpdateStatus::Kind::upToDate},
                   Case{R"({"latestVersion": "1.2.3-beta"})", "1.2.3", UpdateStatus::Kind::upToDate},
                   Case{R"({"latestVersion": "0.0.1"})", "0.0.0", UpdateStatus::Kind::updateAvailable},
                   Case{R"({})", "0.0.0", UpdateStatus::Kind::upToDate}}) {
        SCOPED_TRACE(c.reply);
        serveVersion(c.reply);
        // A new manager for each case, because the running version is set in the options at
        // construction.
        auto manager = makeManager(c.running);
        checkAndWait(*manager);
        EXPECT_EQ(manager->status().kind, c.expected);
    }
}

// Each of the three changes (checking, the check time, the outcome) is preceded by
// objectWillChange. The time is published before the final status.
TEST_F(UpdateManagerNetworkTest, CheckPublishesCheckingThenTheTimeThenTheOutcome) {
    serveVersion(R"({"latestVersion": "1.3", "releaseNotes": "New"})");
    auto manager = makeManager("1.2.9");
    std::vector<std::string> events;
    Subscription will = manager->objectWillChange.subscribe([&] { events.push_back("will change"); });
    Subscription statuses = manager->status.subscribeToChanges([&](const UpdateStatus& s) {
        events.push_back(s.kind == UpdateStatus::Kind::checking ? "checking" : "final");
    });
    Subscription times = manager->lastCheckedAt.subscribeToChanges(
        [&](const auto& t) { events.push_back(t ? "time" : "no time"); });
    // Taken before the check starts, so the recorded time must not be earlier than this.
    auto before = std::chrono::system_clock::now();

    checkAndWait(*manager);

    EXPECT_EQ(events, (std::vector<std::string>{"will change", "checking", "will change", "time",
                                                "will change", "final"}));
    ASSERT_TRUE(manager->lastCheckedAt().has_value());
    EXPECT_GE(*manager->lastCheckedAt(), before);
    // The available update carries the URL built from the base address and the normalised "1.3.0",
    // along with the notes.
    EXPECT_EQ(manager->status(),
              UpdateStatus::updateAvailable(
                  {"1.3", QUrl(QString::fromStdString(base + "/Plumo-1.3.0.tar.gz")), "New"}));
}

// A failed check still records a time. The later successful check replaces the failure status, and
// its time is not earlier than the first.
TEST_F(UpdateManagerNetworkTest, FailedCheckSetsTheTimeAndALaterSuccessReplacesTheText) {
    serveVersion("{}", 404);
    auto manager = makeManager();

    checkAndWait(*manager);
    EXPECT_EQ(manager->status(), UpdateStatus::failed("Update server error: HTTP 404"));
    ASSERT_TRUE(manager->lastCheckedAt().has_value());
    auto firstTime = *manager->lastCheckedAt();

    serveVersion(R"({"latestVersion": "1.0"})");
    checkAndWait(*manager);
    EXPECT_EQ(manager->status(), UpdateStatus::upToDate());
    EXPECT_GE(*manager->lastCheckedAt(), firstTime);
}

TEST_F(UpdateManagerNetworkTest, TwoQuickChecksSendOneRequest) {
    serveVersion(R"({"latestVersion": "1.0"})");
    auto manager = makeManager();
    int notifications = 0;
    Subscription will = manager->objectWillChange.subscribe([&] { ++notifications; });

    manager->checkForUpdates();
    // The second call comes while the status is still `checking`, so it changes nothing, and the
    // notification count stays at 1.
    manager->checkForUpdates();  // turned away: touches neither the status nor the time
    EXPECT_EQ(notifications, 1);
    ASSERT_TRUE(runEventLoopUntil([&] { return manager->status().kind != UpdateStatus::Kind::checking; }));

    EXPECT_EQ(server.requestCount("/api/app/version"), 1);
    // Three notifications: checking, then the time, then the outcome.
    EXPECT_EQ(notifications, 3);
    // Once it has ended, a new check goes out.
    checkAndWait(*manager);
    EXPECT_EQ(server.requestCount("/api/app/version"), 2);
}

TEST_F(UpdateManagerNetworkTest, ReleasingTheManagerDuringACheckIsSafe) {
    serveVersion(R"({"latestVersion": "9"})");
    auto manager = makeManager();
    bool finished = false;
    // The manager cannot be observed once it is released, so the access manager's finished signal
    // marks the moment the reply has ended.
    QObject::connect(&network, &QNetworkAccessManager::finished, [&] { finished = true; });

    manager->checkForUpdates();
    // Released while its request is still in flight.
    manager.reset();

    ASSERT_TRUE(runEventLoopUntil([&] { return finished; }));
    // The resumed check finds the manager gone and ends without touching it.
    QCoreApplication::processEvents();
}

// The opener gets the update's download URL only while an update is available; in every other
// status it gets the base address. openDownloadPage returns the opener's answer and leaves the
// status as it was.
TEST_F(UpdateManagerNetworkTest, DownloadPageIsTheUpdateOrElseTheSiteRoot) {
    auto manager = makeManager();
    UpdateInfo info{"2.0", QUrl("https://updates.example/Plumo-2.0.0.tar.gz"), std::nullopt};
    const QUrl root(QString::fromStdString(base));
    struct Case {
        UpdateStatus status;
        QUrl expected;
    };
    for (const auto& c : {Case{UpdateStatus::unknown(), root}, Case{UpdateStatus::checking(), root},
                          Case{UpdateStatus::upToDate(), root}, Case{UpdateStatus::failed("x"), root},
                          Case{UpdateStatus::updateAvailable(info), info.downloadURL}}) {
        // The status is set directly, so no network is involved.
        manager->status.set(c.status);
        for (const bool handled : {true, false}) {
            opens = handled;
            opened.clear();
            EXPECT_EQ(manager->openDownloadPage(), handled) << "the opener's answer is passed on";
            EXPECT_EQ(opened, std::vector<QUrl>{c.expected});
        }
        EXPECT_EQ(manager->status(), c.status);  // unchanged
    }
}

TEST(UpdateBaseURL, EnvironmentThenBuildSettingThenBuiltInAddress) {
    // The fallback is derived the same way the code under test is expected to choose it, so the
    // test holds whether or not this build sets an address.
    const std::string fallback =
        *build::updateBaseURL != '\0' ? build::updateBaseURL : build::builtInUpdateBaseURL;
    struct Case {
        const char* environment;  // nullptr: unset
        std::string expected;
    };
    for (const auto& c : {Case{nullptr, fallback}, Case{"", fallback}, Case{"http://[::1", fallback},
                          Case{"https://updates.example.org", "https://updates.example.org"},
                          Case{"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base/"}}) {
        SCOPED_TRACE(c.environment ? c.environment : "(unset)");
        ScopedEnvironment environment("PLUMO_UPDATE_BASE_URL", c.environment);
        EXPECT_EQ(UpdateManager::updateBaseURL().toString().toStdString(), c.expected);
    }
    // The built-in address is under the ".invalid" top-level domain, which never resolves.
    EXPECT_EQ(std::string(build::builtInUpdateBaseURL), "https://updates.plumo.invalid");
}

// Any non-empty environment value counts as naming a server, even one that is not HTTP; unset or
// empty defers to the build setting.
TEST(UpdateBaseURL, OnlyTheBuiltInPlaceholderTurnsChecksOff) {
    const bool buildNamesOne = *build::updateBaseURL != '\0';
    for (auto [environment, named] : {std::pair<const char*, bool>{nullptr, buildNamesOne},
                                      {"", buildNamesOne},
                                      {"http://127.0.0.1:1", true},
                                      {"https://updates.example.org", true},
                                      {"file:///nonexistent", true}}) {
        SCOPED_TRACE(environment ? environment : "(unset)");
        ScopedEnvironment scoped("PLUMO_UPDATE_BASE_URL", environment);
        EXPECT_EQ(UpdateManager::updateServerNamed(), named);
    }
}

// Meaningful only in a build without an update server: then both an explicit check and the
// periodic timer end in checksOff, with no request and no check time.
TEST(UpdateBaseURL, ABuildThatNamesNoServerMakesNoRequestAndSaysSo) {
    if (*build::updateBaseURL != '\0')
        GTEST_SKIP() << "this build names an update server";
    ScopedEnvironment unset("PLUMO_UPDATE_BASE_URL", nullptr);
    VirtualScheduler scheduler;
    CountingNetwork network;
    UpdateManager manager(scheduler, network, [](const QUrl&) { return true; });
    manager.startPeriodicChecks();
    manager.checkForUpdates();
    scheduler.runUntilIdle();
    EXPECT_EQ(manager.status(), UpdateStatus::checksOff());
    scheduler.advance(UpdateManager::checkInterval);
    scheduler.runUntilIdle();
    // Lets any request Qt might have queued get created before the count is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(network.requests, 0);
    EXPECT_EQ(manager.status(), UpdateStatus::checksOff());
    EXPECT_EQ(manager.lastCheckedAt(), std::nullopt);
}

// The file name is the fixed prefix plus the normalised version plus ".tar.gz", appended below the
// base, with no doubled slash. For "1/../../x?y#z", the empty parts between dots drop out, giving
// "1/././x?y#z", and the slashes, '?' and '#' are percent-encoded, so the version stays one path
// component.
TEST(UpdateBaseURL, ReleaseFileIsOnePathComponentBelowTheBase) {
    struct Case {
        const char* base;
        const char* version;
        const char* expected;
    };
    for (auto c :
         {Case{"https://updates.example.org", "1.4", "https://updates.example.org/Plumo-1.4.0.tar.gz"},
          Case{"https://updates.example.org/", "1.4.2.1", "https://updates.example.org/Plumo-1.4.2.1.tar.gz"},
          Case{"https://example.org/dl", "2", "https://example.org/dl/Plumo-2.0.0.tar.gz"},
          Case{"https://example.org", "1/../../x?y#z",
               "https://example.org/Plumo-1%2F.%2F.%2Fx%3Fy%23z.tar.gz"}}) {
        ScopedEnvironment environment("PLUMO_UPDATE_BASE_URL", c.base);
        EXPECT_EQ(UpdateManager::releaseFileURL(c.version).toString(QUrl::FullyEncoded).toStdString(),
                  c.expected);
    }
}

// Each error kind adds its own prefix to the detail, and toError carries the same text.
TEST(UpdateError, DescriptionsCarryTheKindsPrefix) {
    EXPECT_EQ(UpdateError::network("Unexpected response.").errorDescription(),
              "Couldn't reach the update server: Unexpected response.");
    EXPECT_EQ(UpdateError::server("HTTP 503").errorDescription(), "Update server error: HTTP 503");
    EXPECT_EQ(UpdateError::server("Malformed response.").toError().description,
              "Update server error: Malformed response.");
}

// The periodic timer, in virtual time. A base address that is not HTTP makes each
// check end at once without the network.
class UpdateManagerTimerTest : public ::testing::Test {
  protected:
    // A base that is not HTTP makes each check fail at once, so only the timer decides when checks
    // happen.
    ScopedEnvironment baseURL{"PLUMO_UPDATE_BASE_URL", "file:///nonexistent"};
    VirtualScheduler scheduler;
    QNetworkAccessManager network;
    std::unique_ptr<UpdateManager> manager =
        std::make_unique<UpdateManager>(scheduler, network, [](const QUrl&) { return true; });
    int checks = 0;
    // Counts entries into `checking`; each one is a check that started.
    Subscription counter = manager->status.subscribeToChanges([this](const UpdateStatus& s) {
        if (s.kind == UpdateStatus::Kind::checking)
            ++checks;
    });
};

// The timer does not fire at 12 h minus 1 ms and fires at 12 h exactly. Over the next 24 h it
// fires twice more, giving 3 checks in all, even though each one failed.
TEST_F(UpdateManagerTimerTest, FirstFiringComesTwelveHoursAfterTheCallAndRepeats) {
    manager->startPeriodicChecks();
    scheduler.advance(12h - 1ms);
    EXPECT_EQ(checks, 0);
    EXPECT_FALSE(manager->lastCheckedAt().has_value());

    scheduler.advance(1ms);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(manager->status(),
              UpdateStatus::failed("Couldn't reach the update server: Unexpected response."));
    EXPECT_TRUE(manager->lastCheckedAt().has_value());

    scheduler.advance(24h);
    EXPECT_EQ(checks, 3);  // a failed check leaves the timer running
}

// Calling start again at 6 h replaces the timer, so the first firing comes at 18 h and then every
// 12 h after that.
TEST_F(UpdateManagerTimerTest, StartingAgainLeavesOneTimerCountedFromTheSecondCall) {
    manager->startPeriodicChecks();
    scheduler.advance(6h);
    manager->startPeriodicChecks();

    scheduler.advance(12h - 1ms);  // 18 h after the first call
    EXPECT_EQ(checks, 0);
    scheduler.advance(1ms);
    EXPECT_EQ(checks, 1);
    scheduler.advance(12h);
    EXPECT_EQ(checks, 2);
}

// Posted at the same due time as the first firing but after it, so it runs once that firing has
// queued its check and before the check runs. The subscription is dropped first because it is
// attached to the manager's status.
TEST_F(UpdateManagerTimerTest, ReleasingTheManagerStopsTheTimerAndItsPendingTask) {
    manager->startPeriodicChecks();
    // Runs after the firing at 12 h has posted its task, before that task runs.
    scheduler.postAfter(12h, [this] {
        counter.reset();
        manager.reset();
    });
    scheduler.advance(12h);
    scheduler.advance(48h);
    EXPECT_EQ(checks, 0);
    // Nothing is left queued, so releasing the manager also removed the timer and the check the
    // firing had posted.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// The launch check is waiting for a real reply when the timer fires at 12 h. The firing must
// neither start a second check nor send a second request.
TEST_F(UpdateManagerTimerTest, FiringDuringARunningCheckSendsNoSecondRequest) {
    HttpTestServer server;
    server.route("/api/app/version", HttpTestServer::reply(200, R"({"latestVersion": "0.0.1"})"));
    baseURL.set(server.baseUrl().c_str());
    manager->startPeriodicChecks();
    manager->checkForUpdates();  // the launch check; its reply needs the Qt event loop

    scheduler.advance(12h);  // the firing finds the check still running
    EXPECT_EQ(checks, 1);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (manager->status().kind == UpdateStatus::Kind::checking &&
           std::chrono::steady_clock::now() < deadline) {
        // Qt events and virtual-time tasks are pumped in turn, because the reply arrives through
        // Qt while the manager's continuations run on the virtual scheduler.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        scheduler.runUntilIdle();
        std::this_thread::sleep_for(1ms);
    }

    EXPECT_NE(manager->status().kind, UpdateStatus::Kind::checking);
    EXPECT_EQ(server.requestCount("/api/app/version"), 1);
    EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace plumo
