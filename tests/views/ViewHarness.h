#pragma once

// Builds the popup as the application does (the root view with the program's
// three tabs, in the popup window) on the test managers: a TranscriptionManager
// on fakes and an UpdateManager over a QNetworkAccessManager.

#include "app/Popover.h"
#include "core/ManagerHarness.h"
#include "support/QtApplication.h"
#include "update/UpdateManager.h"
#include "views/ConfirmationSheet.h"
#include "views/Glass.h"
#include "views/HistoryTab.h"
#include "views/Labels.h"
#include "views/MenuBarView.h"
#include "views/MenuBarViewState.h"
#include "views/SettingsTab.h"
#include "views/TranscribeTab.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace plumo::test {

inline QApplication& application() {
    // Kept to the end of the process: destroying it among the static objects at exit
    // would outlive parts of Qt it needs.
    static auto* app = new QtApplication("offscreen");
    static const bool configured = [] {
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        return true;
    }();
    (void)configured;
    (void)app;
    return *qApp;
}

struct ViewHarness {
    // Qt objects below (the network manager first) need the application to exist.
    QApplication& app = application();
    ManagerHarness managers;
    // An engine factory of the test's own (the real one over a local hub, say), when
    // the test gave one; it goes before the managers do.
    std::unique_ptr<SpeechEngineFactory> engines;
    bool started;
    QNetworkAccessManager network;
    std::vector<QUrl> openedUrls;
    // Whether the desktop has a handler for the URLs the views open.
    bool urlsOpen = true;
    std::shared_ptr<UpdateManager> updates = std::make_shared<UpdateManager>(
        managers.scheduler, network, [this](const QUrl& url) { return openUrl(url); });
    FakeAccessibilityTrust accessibility;
    // The root view with the program's own tabs, in the popup window, built as the
    // application builds them; the popup owns the view.
    MenuBarView* view = new MenuBarView(MenuBarView::Dependencies{
        *managers.manager, *managers.settings, *updates, managers.clipboard, accessibility,
        [this](const QUrl& url) { return openUrl(url); }, managers.scheduler});
    std::unique_ptr<Popover> frame = std::make_unique<Popover>(view);
    MenuBarViewState& state = view->state();
    ViewContext& context = view->context();

    // How far the managers get before the popup is built.
    enum class Model { notReady, ready };

    explicit ViewHarness(Model model = Model::notReady) : started(startManagers(model)) {}

    // Managers whose models load through the factory `makeEngines` gives; it is called
    // on the managers before they start, so it may also set what they start from.
    using EngineMaker = std::function<std::unique_ptr<SpeechEngineFactory>(ManagerHarness&)>;
    explicit ViewHarness(const EngineMaker& makeEngines)
        : engines(makeEngines(managers)), started(startManagers()) {}

    bool openUrl(const QUrl& url) {
        openedUrls.push_back(url);
        return urlsOpen;
    }

    ~ViewHarness() {
        frame.reset();
        settle();
    }

    bool startManagers() {
        managers.start(*engines);
        managers.scheduler.runUntilIdle();
        return true;
    }

    bool startManagers(Model model) {
        if (model == Model::ready) {
            managers.startReady();  // authorised, the shipped model loaded
        } else {
            managers.start();
            managers.scheduler.runUntilIdle();
        }
        return true;
    }

    TranscriptionManager& manager() { return *managers.manager; }
    SettingsManager& settings() { return *managers.settings; }

    // Selects the tab that shows `Tab`, opens the popup if it is closed, and waits
    // until the switch has faded in.
    template <class Tab>
    Tab& show() {
        int number = 0;
        if constexpr (std::is_same_v<Tab, HistoryTab>)
            number = 1;
        else if constexpr (std::is_same_v<Tab, SettingsTab>)
            number = 2;
        view->selectTab(number);
        if (!frame->isVisible()) {
            frame->showRelativeTo({});
            EXPECT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
        }
        waitForTab();
        auto* tab = dynamic_cast<Tab*>(view->tabPage());
        if (!tab)
            throw std::runtime_error("the popup shows another tab");
        return *tab;
    }

    // Lets a tab switch finish: the old content gone, the new one without its fade.
    void waitForTab() {
        QDeadlineTimer deadline(3000);
        auto switching = [this] {
            QWidget* content = view->tabContent();
            return !content || content->graphicsEffect() ||
                   content->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size() > 1;
        };
        while (switching() && !deadline.hasExpired()) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        settle();
    }

    // Settles until `done` holds, waiting for work that other threads post (a model's
    // download, say), at most `timeout`.
    template <class Pred>
    bool settleUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        QDeadlineTimer deadline(timeout);
        for (settle(); !done(); settle()) {
            if (deadline.hasExpired())
                return false;
            managers.scheduler.waitForWork(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Runs posted main-thread work (renders included) and Qt's pending events.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            managers.scheduler.runUntilIdle();
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    template <class W = QWidget>
    W* find(const QString& name) const {
        return frame ? frame->findChild<W*>(name) : nullptr;
    }

    // The whole popup as the user sees it.
    QImage grab() {
        settle();
        return frame->grab().toImage();
    }

    // Saves the whole popup to the screenshot folder and returns the image.
    QImage screenshot(const QString& name) {
        QImage image = grab();
        save(image, name);
        return image;
    }

    // Saves an image to the screenshot folder; a run at a scale factor above 1
    // (QT_SCALE_FACTOR) marks its files with "@2x" and the like.
    static void save(const QImage& image, QString name) {
        const auto folder = std::filesystem::path(PLUMO_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(folder);
        const qreal ratio = qApp->devicePixelRatio();
        if (ratio > 1)
            name += QStringLiteral("@%1x").arg(ratio);
        EXPECT_TRUE(image.save(QString::fromStdString((folder / (name.toStdString() + ".png")).string())));
    }
};

// A confirmation as the user sees it: nothing shows through its card, and the
// popup around the card is dimmed (`before` and `shown` are the popup's
// screenshots without and with the confirmation).
inline void expectOpaqueCardOverDimmedPopup(ViewHarness& h, ConfirmationSheet& sheet, const QImage& before,
                                            const QImage& shown) {
    auto* card = sheet.findChild<GlassCard*>(QStringLiteral("ConfirmationCard"));
    ASSERT_NE(card, nullptr);
    QImage alone(card->size(), QImage::Format_ARGB32_Premultiplied);
    alone.fill(Qt::transparent);
    card->render(&alone, QPoint(), QRegion(), QWidget::DrawChildren);
    const int corner = 14;  // the card's corner radius: inside it every pixel must be covered
    int seeThrough = 0;
    for (int y = corner; y < alone.height() - corner; ++y) {
        for (int x = corner; x < alone.width() - corner; ++x) {
            if (qAlpha(alone.pixel(x, y)) != 255)
                ++seeThrough;
        }
    }
    EXPECT_EQ(seeThrough, 0) << "pixels of the confirmation card that let the popup show through";
    // The card lies inside the popup, and its texts take the height their lines need, no more.
    EXPECT_TRUE(h.frame->rect().contains(QRect(card->mapTo(h.frame.get(), QPoint(0, 0)), card->size())));
    for (auto* text : card->findChildren<LineLimitedLabel*>()) {
        EXPECT_EQ(text->height(), text->heightForWidth(text->width())) << text->fullText().toStdString();
    }

    const QPoint beside = sheet.mapTo(h.frame.get(), QPoint(6, 6));
    ASSERT_FALSE(card->geometry().contains(sheet.mapFrom(h.frame.get(), beside)));
    EXPECT_LT(qGray(shown.pixel(beside)), qGray(before.pixel(beside)) - 5) << "the popup is dimmed";
}

// A history record with a fresh id.
inline TranscriptionEntry historyEntry(std::string text, std::string language = "en-US") {
    return TranscriptionEntry{QUuid::createUuid(), 0, std::move(text), std::move(language)};
}

}  // namespace plumo::test
