// The data-control clipboard under a real compositor (Sway, headless), read back by
// wl-paste, another client that reads the selection without focus.

#include "fakes/FakeServices.h"
#include "platform/wayland/DataControlClipboard.h"
#include "platform/wayland/WaylandConnection.h"
#include "support/LogCapture.h"
#include "support/QtApplication.h"
#include "support/TempDir.h"
#include "support/compositors/ExtDataControlServer.h"
#include "support/compositors/SwayServer.h"
#include "support/process/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace plumo::test {
namespace {

using std::chrono::seconds;
constexpr auto kTimeout = seconds(30);

// One megabyte of text that mixes one-, two-, three- and four-byte characters, so
// that a cut anywhere would show.
std::string megabyteOfText() {
    const std::string pattern = "Plumo dictated this: é, ß, 東京, 🎙️ and a line break\n";
    std::string text;
    while (text.size() < (1u << 20)) text += pattern;
    return text;
}

class WaylandClipboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(app_.ok()) << app_.error();
        ASSERT_TRUE(sway_.ok()) << "Sway did not start:\n" << sway_.log();
        connection_ = WaylandConnection::connect();
        ASSERT_TRUE(connection_) << "no connection to " << sway_.socket();
        clipboard_ = DataControlClipboard::create(connection_, fallback_);
        ASSERT_TRUE(clipboard_) << "the compositor offers no data-control protocol";
    }
    void TearDown() override {
        clipboard_.reset();
        connection_.reset();
    }

    // Runs wl-paste to completion while the event loop serves the selection;
    // none when it fails or never ends.
    std::optional<std::string> pasteAsAnotherClient() {
        const auto out = folder_ / ("paste-" + std::to_string(pastes_++));
        Process paste({"sh", "-c", "exec wl-paste --no-newline > '" + out.string() + "'"},
                      (folder_ / "wl-paste.log").string());
        if (!processEventsUntil([&] { return !paste.running(); }, kTimeout))
            return std::nullopt;
        return readFile(out);
    }

    QtApplication app_{"offscreen"};
    TempDir folder_;
    SwayServer sway_;
    FakeClipboard fallback_;
    std::shared_ptr<WaylandConnection> connection_;
    std::unique_ptr<DataControlClipboard> clipboard_;
    int pastes_ = 0;
};

TEST_F(WaylandClipboardTest, AnotherClientReadsTheExactText) {
    // Sway 1.7 offers the wlroots protocol only.
    EXPECT_STREQ(clipboard_->protocolName(), "wlr-data-control-unstable-v1");
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"ASCII", "hello world"},
        {"accents", "Très bien, ça marche déjà à Zürich"},
        {"emoji", "Dictated 🎤✅ in 👩‍💻 style"},
        {"one megabyte", megabyteOfText()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clipboard_->clearContents();
        ASSERT_TRUE(clipboard_->setString(c.text));
        EXPECT_TRUE(clipboard_->serving());
        const auto pasted = pasteAsAnotherClient();
        ASSERT_TRUE(pasted.has_value()) << "wl-paste did not finish";
        EXPECT_EQ(pasted->size(), c.text.size());
        EXPECT_TRUE(*pasted == c.text);
    }
    EXPECT_TRUE(fallback_.log.empty());
}

TEST_F(WaylandClipboardTest, AnotherClientTakingTheSelectionEndsPlumosServing) {
    ASSERT_TRUE(clipboard_->setString("Plumo's text"));
    ASSERT_EQ(pasteAsAnotherClient(), "Plumo's text");

    Process copy({"wl-copy", "--foreground", "someone else's text"}, (folder_ / "wl-copy.log").string());
    ASSERT_TRUE(processEventsUntil([&] { return !clipboard_->serving(); }, kTimeout))
        << "Plumo still serves after another client took the selection";
    EXPECT_EQ(pasteAsAnotherClient(), "someone else's text");

    // A new dictation takes it back.
    ASSERT_TRUE(clipboard_->setString("Plumo again"));
    EXPECT_EQ(pasteAsAnotherClient(), "Plumo again");
}

TEST_F(WaylandClipboardTest, AReaderThatNeverReadsHoldsUpNothing) {
    const std::string text = megabyteOfText();
    ASSERT_TRUE(clipboard_->setString(text));
    // wl-paste copies into a pipe that nobody reads: it stops reading Plumo's pipe
    // once its own output is full.
    Process stuck({"sh", "-c", "wl-paste --no-newline | sleep 600"}, (folder_ / "stuck.log").string());
    ASSERT_TRUE(processEventsUntil([&] { return clipboard_->transfersInProgress() == 1; }, kTimeout));

    // Meanwhile the event loop runs and another reader gets everything.
    const auto pasted = pasteAsAnotherClient();
    ASSERT_TRUE(pasted.has_value());
    EXPECT_TRUE(*pasted == text);
    EXPECT_EQ(clipboard_->transfersInProgress(), 1u);

    // The stuck reader going away ends its transfer.
    stuck.terminate();
    EXPECT_TRUE(processEventsUntil([&] { return clipboard_->transfersInProgress() == 0; }, kTimeout));
}

TEST_F(WaylandClipboardTest, CompositorGoneFallsBackWithOneLogLine) {
    LogCapture log;
    ASSERT_TRUE(clipboard_->setString("kept after the crash"));
    ASSERT_EQ(pasteAsAnotherClient(), "kept after the crash");

    sway_.stop();
    ASSERT_TRUE(processEventsUntil([&] { return clipboard_->fellBack(); }, kTimeout));
    EXPECT_TRUE(connection_->lost());
    EXPECT_EQ(fallback_.contents, "kept after the crash");
    EXPECT_TRUE(clipboard_->setString("the next dictation"));
    EXPECT_EQ(fallback_.contents, "the next dictation");
    clipboard_->clearContents();
    EXPECT_EQ(fallback_.contents, std::nullopt);

    const auto lines = log.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.find("[Clipboard]") != std::string::npos; }),
        1)
        << ::testing::PrintToString(lines);
}

// ext-data-control-v1, preferred where a compositor offers it, under a stand-in
// compositor that offers both (Sway 1.7 offers only the wlroots protocol).
TEST(ExtDataControlTest, TheExtProtocolIsPreferredAndServesTheWholeText) {
    QtApplication app("offscreen");
    ASSERT_TRUE(app.ok()) << app.error();
    ExtDataControlServer server;
    ASSERT_TRUE(server.ok());
    std::shared_ptr<WaylandConnection> connection = WaylandConnection::connect(server.socket());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->extDataControl());
    FakeClipboard fallback;
    auto clipboard = DataControlClipboard::create(connection, fallback);
    ASSERT_TRUE(clipboard);
    EXPECT_STREQ(clipboard->protocolName(), "ext-data-control-v1");

    const std::string text = megabyteOfText();
    ASSERT_TRUE(clipboard->setString(text));
    ASSERT_TRUE(processEventsUntil([&] { return server.hasSelection(); }, kTimeout));
    EXPECT_EQ(server.offeredTypes(), (std::vector<std::string>{"text/plain;charset=utf-8", "text/plain",
                                                               "UTF8_STRING", "STRING", "TEXT"}));

    // Read as a client would, while Plumo's event loop writes.
    const int fd = server.requestSelection("text/plain;charset=utf-8");
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string received;
    bool ended = false;
    ASSERT_TRUE(processEventsUntil(
        [&] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                received.append(buffer, static_cast<std::size_t>(n));
            ended = n == 0;
            return ended;
        },
        kTimeout));
    ::close(fd);
    EXPECT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text);

    server.replaceSelection();
    EXPECT_TRUE(processEventsUntil([&] { return !clipboard->serving(); }, kTimeout));
    EXPECT_TRUE(fallback.log.empty());
    // The wlroots protocol, offered too, was left alone.
    EXPECT_FALSE(server.wlrDeviceRequested());
    EXPECT_FALSE(connection->lost());
}

TEST(WaylandConnectionTest, NoCompositorMeansNoConnection) {
    TempDir folder;
    EXPECT_EQ(WaylandConnection::connect((folder / "no-such-socket").string()), nullptr);
}

}  // namespace
}  // namespace plumo::test
