#pragma once

// Builds the popup's tabs on the test managers: a TranscriptionManager on
// fakes, an UpdateManager over a QNetworkAccessManager, the view state, and a
// dark window of the popup's content size that hosts one tab as the popup does.

#include "core/ManagerHarness.h"
#include "support/QtApplication.h"
#include "update/UpdateManager.h"
#include "views/MenuBarViewState.h"
#include "views/Widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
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

// The popup's body: a dark, slightly translucent rounded panel.
class PopupFrame final : public QWidget {
  public:
    PopupFrame() {
        // The popup's content below its tab bar. Opaque, on a desktop-like backdrop, so that
        // the window needs no alpha channel.
        setFixedSize(340, 446);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), QColor(72, 84, 104));
        QLinearGradient fill(0, 0, 0, height());
        fill.setColorAt(0, QColor(44, 44, 52));
        fill.setColorAt(1, QColor(28, 28, 34));
        painter.setBrush(fill);
        painter.setPen(QColor(255, 255, 255, 30));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
};

struct ViewHarness {
    // Qt objects below (the network manager first) need the application to exist.
    QApplication& app = application();
    ManagerHarness managers;
    QNetworkAccessManager network;
    std::vector<QUrl> openedUrls;
    std::shared_ptr<UpdateManager> updates;
    MenuBarViewState state;
    FakeAccessibilityTrust accessibility;
    std::unique_ptr<ViewContext> context;
    std::unique_ptr<PopupFrame> frame;

    ViewHarness() {
        managers.start();
        managers.scheduler.runUntilIdle();
        auto opener = [this](const QUrl& url) { openedUrls.push_back(url); };
        updates = std::make_shared<UpdateManager>(managers.scheduler, network, opener);
        context = std::make_unique<ViewContext>(ViewContext{*managers.manager, *managers.settings, *updates,
                                                            state, managers.clipboard, accessibility, opener,
                                                            managers.scheduler});
    }

    ~ViewHarness() {
        frame.reset();
        settle();
    }

    TranscriptionManager& manager() { return *managers.manager; }
    SettingsManager& settings() { return *managers.settings; }

    // Places a tab in the popup frame the way the popup's root does and shows it.
    template <class Tab>
    Tab& show(int topPadding = 2, int sidePadding = 14, bool scrolls = false) {
        frame = std::make_unique<PopupFrame>();
        auto* layout = new QVBoxLayout(frame.get());
        auto* tab = new Tab(*context);
        if (scrolls) {
            layout->setContentsMargins(0, 0, 0, 0);
            auto* scroll = makeScrollArea(tab);
            scroll->setObjectName(QStringLiteral("tabScroll"));
            layout->addWidget(scroll);
        } else {
            layout->setContentsMargins(sidePadding, topPadding, sidePadding, sidePadding);
            layout->addWidget(tab);
        }
        frame->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
        settle();
        return *tab;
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

    void screenshot(const QString& name) {
        settle();
        const auto folder = std::filesystem::path(PLUMO_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(folder);
        frame->grab().save(QString::fromStdString((folder / (name.toStdString() + ".png")).string()));
    }
};

// A history record with a fresh id.
inline TranscriptionEntry historyEntry(std::string text, std::string language = "en-US") {
    return TranscriptionEntry{QUuid::createUuid(), 0, std::move(text), std::move(language)};
}

}  // namespace plumo::test
