// The popup between the states the user starts from and ends in: the first
// download of a model (from a slow hub, and from one without the model), a
// recording being transcribed, the read-only text.

#include "ViewHarness.h"

#include "speech/WhisperEngine.h"
#include "speech/hub/ModelHubClient.h"
#include "support/ModelWriter.h"
#include "support/http/HttpTestServer.h"
#include "views/Buttons.h"
#include "views/Formatters.h"
#include "views/Labels.h"
#include "views/PopupSelector.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QRegularExpression>
#include <QToolTip>

#include <cmath>

namespace plumo::test {
namespace {

using ModelState = TranscriptionManager::ModelState;

bool shown(ViewHarness& h, const char* name) {
    QWidget* widget = h.find(QString::fromLatin1(name));
    return widget && widget->isVisible();
}

// While the model is on its way the record button cannot record and says why; a
// click does nothing, the key's refusal adds nothing red, and once the model is
// ready the button records and no "not ready" line is left behind.
TEST(States, TheRecordButtonWaitsForTheModelAndSaysWhy) {
    ViewHarness h(ViewHarness::Model::ready);
    h.managers.speechEngines.holdCreations = true;
    Task task = h.manager().switchModel("openai_whisper-base");  // not on disk: downloaded
    h.show<TranscribeTab>();
    ASSERT_EQ(h.manager().modelState(), ModelState::downloading());
    auto* record = h.find<GlassButton>(QStringLiteral("recordButton"));
    EXPECT_EQ(record->title(), QStringLiteral("Downloading model\u2026"));
    EXPECT_TRUE(record->isBusy());
    EXPECT_FALSE(record->isEnabled());
    EXPECT_FALSE(shown(h, "errorLine"));

    QTest::mouseClick(record, Qt::LeftButton);
    h.manager().startRecording();  // the held key
    h.settle();
    EXPECT_FALSE(h.manager().isRecording());
    EXPECT_EQ(h.manager().problem(), (Problem{Problem::Kind::modelNotReady, ""}));
    EXPECT_FALSE(shown(h, "errorLine")) << "the refusal repeats what the button says";

    h.manager().modelState.set(ModelState::loading());
    h.settle();
    EXPECT_EQ(record->title(), QStringLiteral("Loading model\u2026"));
    EXPECT_FALSE(record->isEnabled());

    h.managers.speechEngines.releaseAll();
    h.settle();
    ASSERT_EQ(h.manager().modelState(), ModelState::ready());
    EXPECT_EQ(record->title(), QStringLiteral("Start Recording"));
    EXPECT_TRUE(record->isEnabled());
    EXPECT_FALSE(shown(h, "errorLine"));
    EXPECT_EQ(h.manager().problem(), std::nullopt);
}

// The real engine factory and hub client over a local hub, into the managers' store.
struct HubEngines final : SpeechEngineFactory {
    HubEngines(ManagerHarness& managers, const std::string& endpoint)
        : client(managers.storeRoot(), options(endpoint)), factory(managers.scheduler, &client) {}
    Async<Result<std::shared_ptr<SpeechEngine>>> create(SpeechEngineConfiguration configuration) override {
        return factory.create(std::move(configuration));
    }
    static ModelHubClient::Options options(const std::string& endpoint) {
        ModelHubClient::Options options;
        options.endpoint = endpoint;
        return options;
    }
    ModelHubClient client;
    WhisperSpeechEngineFactory factory;
};

// Serves a generated model as the hub serves "openai/whisper-<name>"; the weights
// come in `pieces` pieces, `pause` apart, as from a slow connection. Returns the
// bytes of the model that a download fetches.
std::uint64_t serveModel(HttpTestServer& hub, const std::string& name, int pieces = 1,
                         std::chrono::milliseconds pause = {}) {
    static TempDir sources;
    const auto folder = sources / name;
    if (!std::filesystem::exists(folder)) {
        EXPECT_TRUE(writeFixedTextModel(folder, " hello world", {}, "en").ok());
    }
    std::uint64_t total = 0;
    for (const auto& file : ModelHubClient::whisperFiles()) {
        if (!std::filesystem::exists(folder / file.name))
            continue;
        HttpTestServer::Response response = HttpTestServer::reply(200, readFile(folder / file.name));
        total += response.body.size();
        if (file.name == "model.safetensors" && pieces > 1) {
            response.trickleBytes = response.body.size() / static_cast<std::size_t>(pieces) + 1;
            response.tricklePause = pause;
        }
        hub.route("/openai/whisper-" + name + "/resolve/main/" + file.name, response);
    }
    return total;
}

// A first download from a slow hub: the button and the Speech Model section say how
// much of the model has arrived, of how much, in one text, until it is ready.
TEST(States, AThrottledDownloadShowsHowMuchOfTheModelHasArrived) {
    HttpTestServer hub;
    const std::uint64_t total = serveModel(hub, "base", 60, std::chrono::milliseconds(50));
    ViewHarness h([&](ManagerHarness& m) {
        m.defaults.setString("whisperModelName", "openai_whisper-base");
        return std::make_unique<HubEngines>(m, hub.baseUrl());
    });
    h.show<TranscribeTab>();
    auto* record = h.find<GlassButton>(QStringLiteral("recordButton"));
    // "… 0.4 of 1.2 MB": the whole as the model's size, what arrived below it.
    const QString whole =
        QString::fromStdString(downloadAmountText(total, total)).section(QStringLiteral(" of "), 1);
    // The button says it shorter ("Downloading… ", its amount padded to a steady width).
    const QRegularExpression partway(QStringLiteral("^Downloading(?: model)?\u2026 \u2007*([0-9.]+) of ") +
                                     QRegularExpression::escape(whole) + QStringLiteral("$"));
    auto arrived = [&](const QString& text) {
        const auto match = partway.match(text);
        return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
    };
    const double wholeNumber = whole.section(QLatin1Char(' '), 0, 0).toDouble();
    ASSERT_TRUE(h.settleUntil([&] { return arrived(record->title()) > 0; })) << record->title().toStdString();
    EXPECT_LT(arrived(record->title()), wholeNumber);
    EXPECT_FALSE(record->isEnabled());
    h.screenshot(QStringLiteral("popup-transcribe-downloading"));

    h.show<SettingsTab>();
    auto* status = h.find<LineLimitedLabel>(QStringLiteral("modelStatusText"));
    ASSERT_TRUE(h.settleUntil([&] { return arrived(status->fullText()) > 0; }))
        << status->fullText().toStdString();
    if (auto* scroll = h.find<QScrollArea>(QStringLiteral("settingsScroll")))
        scroll->ensureWidgetVisible(h.find(QStringLiteral("section:Speech Model")));
    h.screenshot(QStringLiteral("popup-settings-downloading"));

    ASSERT_TRUE(h.settleUntil([&] { return h.manager().modelState() == ModelState::ready(); }))
        << h.manager().modelState().message;
    EXPECT_EQ(status->fullText(), QStringLiteral("Ready"));
    h.show<TranscribeTab>();
    record = h.find<GlassButton>(QStringLiteral("recordButton"));
    EXPECT_EQ(record->title(), QStringLiteral("Start Recording"));
    EXPECT_TRUE(record->isEnabled());
}

// A model the hub does not have: its failure stays in view (the held key does not
// replace it with "please wait", which would never come true), the button cannot
// record, and the line below it says how to go on. Choosing another model does.
TEST(States, AFailedLoadStaysInViewAndSaysHowToGoOn) {
    HttpTestServer hub;  // has only "tiny"
    serveModel(hub, "tiny");
    ViewHarness h([&](ManagerHarness& m) {
        m.defaults.setString("whisperModelName", "openai_whisper-base");
        return std::make_unique<HubEngines>(m, hub.baseUrl());
    });
    ASSERT_TRUE(h.settleUntil([&] { return h.manager().modelState().kind == ModelState::Kind::failed; }));
    h.manager().isAuthorized.set(true);
    h.show<TranscribeTab>();
    const std::string failure = "Failed to load Whisper model: " + h.manager().modelState().message;
    EXPECT_NE(failure.find("HTTP 404"), std::string::npos) << failure;
    auto* record = h.find<GlassButton>(QStringLiteral("recordButton"));
    auto* error = h.find<LineLimitedLabel>(QStringLiteral("errorLine"));
    auto* hint = h.find<QLabel>(QStringLiteral("recordHint"));

    h.manager().startRecording();  // the held key
    h.settle();
    EXPECT_FALSE(h.manager().isRecording());
    EXPECT_EQ(h.manager().problem(), (Problem{Problem::Kind::modelFailed, h.manager().modelState().message}));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->fullText().toStdString(), failure);
    EXPECT_EQ(hint->text(), QStringLiteral("Choose another model in Settings to record."));
    EXPECT_FALSE(record->isEnabled());
    EXPECT_EQ(record->title(), QStringLiteral("Start Recording"));
    h.screenshot(QStringLiteral("popup-transcribe-model-failed"));

    Task switched = h.manager().switchModel("openai_whisper-tiny");
    ASSERT_TRUE(h.settleUntil([&] { return switched.done(); }));
    ASSERT_EQ(h.manager().modelState(), ModelState::ready());
    EXPECT_FALSE(error->isVisible()) << "the failure of the model given up is gone";
    EXPECT_TRUE(hint->text().startsWith(QStringLiteral("or hold")));
    EXPECT_TRUE(record->isEnabled());
}

// A recording's end shows on the record button until its text has arrived.
TEST(States, TheRecordButtonShowsTranscribingUntilTheTextArrives) {
    ViewHarness h(ViewHarness::Model::ready);
    auto& engine = *h.managers.speechEngines.created.back();
    engine.holdAnswers = true;
    h.show<TranscribeTab>();
    auto* record = h.find<GlassButton>(QStringLiteral("recordButton"));

    QTest::mouseClick(record, Qt::LeftButton);
    h.settle();
    std::vector<float> speech(8000);
    for (std::size_t i = 0; i < speech.size(); ++i)
        speech[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    h.managers.capture(speech);
    QTest::mouseClick(record, Qt::LeftButton);
    h.managers.drain();
    h.settle();
    ASSERT_EQ(engine.pending.size(), 1u);
    // The overlay's word, so that the two say the same at the same moment.
    EXPECT_EQ(record->title(), QStringLiteral("Transcribing"));
    EXPECT_TRUE(record->isBusy());
    h.screenshot(QStringLiteral("popup-transcribe-transcribing"));

    engine.pending[0].resolve(
        FakeSpeechEngine::Answer(std::vector<SpeechEngineResult>{{"Hello there.", "en"}}));
    h.settle();
    EXPECT_EQ(record->title(), QStringLiteral("Start Recording"));
    EXPECT_FALSE(record->isBusy());
    EXPECT_EQ(record->symbol(), QStringLiteral("mic.circle.fill"));
}

// The transcription can be selected and copied but not edited: a click in it
// shows no blinking text caret.
TEST(States, TheTranscriptionTextShowsNoCaretAfterAClick) {
    ViewHarness h(ViewHarness::Model::ready);
    h.manager().transcribedText.set("Words to select and copy.");
    h.show<TranscribeTab>();
    auto* text = h.find<QLabel>(QStringLiteral("transcriptionText"));
    QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(40, 20));
    h.settle();
    const int flash = QApplication::cursorFlashTime();
    std::vector<QImage> looks;
    for (int i = 0; i < 3; ++i) {
        looks.push_back(text->grab().toImage());
        QTest::qWait(flash / 2 + 20);
    }
    EXPECT_TRUE(looks[0] == looks[1] && looks[1] == looks[2]) << "a caret blinks in the read-only text";
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// A tooltip of the popup is drawn in its dark look, not the desktop's light yellow.
TEST(States, TooltipsTakeThePopupsDarkLook) {
    ViewHarness h(ViewHarness::Model::ready);
    h.manager().transcribedText.set("Words.");
    h.show<TranscribeTab>();
    auto* copy = h.find(QStringLiteral("copyButton"));
    QToolTip::showText(copy->mapToGlobal(copy->rect().center()), copy->toolTip(), copy);
    h.settle();
    QWidget* tip = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->inherits("QTipLabel") && w->isVisible())
            tip = w;
    }
    ASSERT_NE(tip, nullptr);
    const QImage look = tip->grab().toImage();
    EXPECT_LT(qGray(look.pixel(look.width() / 2, 2)), 80) << "a light tooltip";
    ViewHarness::save(look, QStringLiteral("tooltip-copy"));
    QToolTip::hideText();
}

TEST(States, WithoutACompositorNoEmptyStripSitsAboveTheTabs) {
    // The test platform has no compositor, as a plain X desktop.
    ViewHarness h;
    h.show<TranscribeTab>();
    const auto tabs = h.frame->findChildren<TabButton*>();
    ASSERT_EQ(tabs.size(), 3);
    QRect bar;
    for (const TabButton* tab : tabs) bar |= QRect(tab->mapTo(h.frame.get(), QPoint(0, 0)), tab->size());
    EXPECT_EQ(bar.top(), bar.left()) << "as far from the top as from the left";
    EXPECT_EQ(h.frame->width() - 1 - bar.right(), bar.left()) << "and from the right";
    h.screenshot(QStringLiteral("popup-top-without-compositor"));
    // Where a compositor draws the frame, the header row stays.
    EXPECT_EQ(MenuBarView::headerHeight(true), 12);
}

// Without a compositor (as on a plain X desktop, and the test platform) a picker's
// open list cannot blend its rounded corners into what lies below: the pixels
// outside them would be black wedges. The list's window is cut to its shape.
TEST(States, WithoutACompositorPickerListsAreCutToTheirRoundedShape) {
    ViewHarness h(ViewHarness::Model::ready);
    h.show<SettingsTab>();
    for (const char* name : {"modelPicker", "hotkeySelector"}) {
        SCOPED_TRACE(name);
        auto* selector = h.find<PopupSelector>(QString::fromLatin1(name));
        ASSERT_NE(selector, nullptr);
        selector->showPopup();
        h.settle();
        QWidget* list = selector->view()->window();
        ASSERT_TRUE(list->isVisible());
        const QRegion shape = list->mask();
        const QRect r = list->rect();
        for (QPoint corner : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()})
            EXPECT_FALSE(shape.contains(corner)) << corner.x() << "," << corner.y();
        for (QPoint inside : {r.center(), QPoint(r.center().x(), r.top()), QPoint(r.left(), r.center().y()),
                              QPoint(r.center().x(), r.bottom() - 1)})
            EXPECT_TRUE(shape.contains(inside)) << inside.x() << "," << inside.y();
        // Inside the shape every pixel is opaque: a translucent one shows black there.
        const QImage look = list->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const qreal ratio = look.devicePixelRatio();
        int seeThrough = 0;
        for (int y = 0; y < look.height(); ++y) {
            for (int x = 0; x < look.width(); ++x) {
                if (shape.contains(QPointF(x / ratio, y / ratio).toPoint()) && qAlpha(look.pixel(x, y)) < 255)
                    ++seeThrough;
            }
        }
        EXPECT_EQ(seeThrough, 0);
        selector->hidePopup();
        h.settle();
    }
}

}  // namespace
}  // namespace plumo::test
