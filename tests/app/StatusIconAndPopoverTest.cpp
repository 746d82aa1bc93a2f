#include "app/AssetImages.h"
#include "app/Popover.h"
#include "app/StatusIcon.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QTest>

#include <algorithm>
#include <filesystem>

namespace plumo {
namespace {

// The opaque pixels of the icon drawn for a square slot: how many are dark (the
// edge), light and grey (the idle mark) or the system red, and the box around
// all that is drawn.
struct Ink {
    int dark = 0;
    int light = 0;
    int red = 0;
    QRect box;
};

Ink inkOf(const QIcon& icon, int slot = 24, qreal scale = 2.0) {
    QImage image = icon.pixmap(QSize(slot, slot), scale).toImage().convertToFormat(QImage::Format_ARGB32);
    image.setDevicePixelRatio(1.0);
    Ink ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() > 0)
                ink.box |= QRect(x, y, 1, 1);
            if (pixel.alpha() < 250)
                continue;
            if (pixel.lightness() < 50)
                ++ink.dark;
            if (pixel.lightness() > 220 && pixel.saturation() < 20)
                ++ink.light;
            if (pixel.rgb() == systemRed.rgb())
                ++ink.red;
        }
    }
    return ink;
}

TEST(StatusIcon, BothLooksStandOutOnDarkAndOnLightPanels) {
    test::application();
    const auto drawing = assetImage("MenuBarIcon");
    ASSERT_TRUE(drawing);
    const QColor panels[] = {QColor(0x20, 0x20, 0x20), QColor(0x30, 0x34, 0x3B), QColor(0xEE, 0xEE, 0xEC),
                             Qt::white};
    // A picture of both looks on each panel, at 2x, for a person to look at.
    QImage strip(QSize(4 * 24, 2 * 24) * 2, QImage::Format_ARGB32);
    QPainter painter(&strip);
    for (StatusIconLook look : {StatusIconLook::idle, StatusIconLook::recording}) {
        const QIcon icon = makeStatusIcon(drawing.get(), look);
        for (int i = 0; i < 4; ++i) {
            const QRect slot(i * 48, look == StatusIconLook::idle ? 0 : 48, 48, 48);
            painter.fillRect(slot, panels[i]);
            QPixmap twice = icon.pixmap(QSize(24, 24), 2.0);
            twice.setDevicePixelRatio(1.0);
            painter.drawPixmap(slot.topLeft(), twice);
        }
        EXPECT_EQ(icon.actualSize(QSize(24, 24)), QSize(24, 24));
        for (const QColor& panel : panels) {
            for (qreal scale : {1.0, 2.0}) {
                EXPECT_GT(test::pixelsStandingOut(icon, panel, scale), 20 * scale * scale)
                    << "look " << static_cast<int>(look) << " on " << panel.name().toStdString() << " at "
                    << scale << "x";
            }
        }
    }
    painter.end();
    const auto folder = std::filesystem::path(PLUMO_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(strip.save(QString::fromStdString((folder / "StatusIconOnPanels.png").string())));
}

TEST(StatusIcon, IdleIsLightRecordingIsRedBothInsideADarkEdge) {
    test::application();
    const auto drawing = assetImage("MenuBarIcon");
    ASSERT_TRUE(drawing);
    const Ink idle = inkOf(makeStatusIcon(drawing.get(), StatusIconLook::idle));
    const Ink recording = inkOf(makeStatusIcon(drawing.get(), StatusIconLook::recording));
    EXPECT_GT(idle.light, 60);
    EXPECT_EQ(idle.red, 0);
    EXPECT_GT(recording.red, 60);
    EXPECT_EQ(recording.light, 0);
    for (const Ink& ink : {idle, recording}) EXPECT_GT(ink.dark, 60) << "the dark edge";
}

TEST(StatusIcon, TheMarkFillsItsSlotAsOtherTrayIconsDo) {
    test::application();
    const auto drawing = assetImage("MenuBarIcon");
    ASSERT_TRUE(drawing);
    const QIcon icon = makeStatusIcon(drawing.get(), StatusIconLook::idle);
    struct Case {
        int slot;
        qreal scale;
    };
    for (const Case c :
         {Case{16, 1}, Case{22, 1}, Case{24, 1}, Case{24, 2}, Case{32, 1}, Case{48, 1}, Case{24, 3}}) {
        SCOPED_TRACE(testing::Message() << c.slot << " px at " << c.scale << "x");
        const int pixels = qRound(c.slot * c.scale);
        const Ink ink = inkOf(icon, c.slot, c.scale);
        const QRect slot(0, 0, pixels, pixels);
        ASSERT_FALSE(ink.box.isEmpty());
        // Nearly the slot's height, with a little margin and nothing cut.
        EXPECT_GE(ink.box.height(), 0.8 * pixels);
        EXPECT_TRUE(slot.adjusted(1, 1, -1, -1).contains(ink.box)) << "a margin all round";
        // Centred, in the drawing's own proportions (its outline adds the edge to both sides).
        EXPECT_LE(std::abs(ink.box.center().x() - slot.center().x()), 1);
        EXPECT_NEAR(double(ink.box.width()) / ink.box.height(), 0.8, 0.1);
    }
}

TEST(StatusIcon, MissingDrawingGivesNoImage) {
    test::application();
    EXPECT_TRUE(makeStatusIcon(nullptr, StatusIconLook::idle).isNull());
    EXPECT_FALSE(assetImage("NoSuchImage"));
    for (const char* name : {"MenuBarIcon", "AppIcon", "PlumoIcon"}) EXPECT_TRUE(assetImage(name)) << name;
}

TEST(PopoverPlacement, UnderTheItemAboveItAtTheBottomAndAlwaysOnScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize size(340, 520);
    const struct {
        const char* what;
        QRect item;
        QPoint expected;
    } cases[] = {
        {"top panel, middle", {600, 0, 24, 24}, {612 - 170, 24 + 4}},
        {"top panel, right corner", {1250, 0, 24, 24}, {1280 - 340, 28}},
        {"top panel, left corner", {2, 0, 24, 24}, {0, 28}},
        {"bottom panel", {600, 776, 24, 24}, {442, 776 - 4 - 520}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Popover::placement(c.item, size, screen), c.expected) << c.what;
    }
}

// A scale factor of 2 on a 1000-pixel screen leaves 500 points: the popup keeps off
// the item, on its side of the screen, and gets shorter rather than cut or moved over it.
TEST(PopoverPlacement, APopupTallerThanTheRoomShrinksOnTheItemsSide) {
    const struct {
        const char* what;
        QRect screen;
        QRect item;
        QSize size;
    } cases[] = {
        {"room enough", {0, 0, 1280, 800}, {600, 0, 24, 24}, {340, 520}},
        {"scale 2, top panel", {0, 0, 960, 500}, {600, 0, 12, 12}, {340, 500 - 12 - 4}},
        {"scale 2, bottom panel", {0, 0, 960, 500}, {600, 488, 12, 12}, {340, 488 - 4}},
        {"a tiny screen", {0, 0, 400, 200}, {100, 0, 12, 12}, {340, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QSize size = Popover::fittedSize(c.item, c.screen);
        EXPECT_EQ(size, c.size);
        const QRect placed(Popover::placement(c.item, size, c.screen), size);
        EXPECT_TRUE(c.screen.contains(placed));
        if (size.height() >= Popover::leastHeight) {
            EXPECT_FALSE(placed.intersects(c.item)) << "the popup covers the tray item";
        }
    }
}

TEST(Popover, FixedSizeFramelessPopup) {
    test::application();
    Popover popover(new QWidget);
    EXPECT_EQ(popover.size(), QSize(340, 520));
    EXPECT_TRUE(popover.windowFlags().testFlag(Qt::Popup));
    EXPECT_TRUE(popover.windowFlags().testFlag(Qt::FramelessWindowHint));

    popover.showRelativeTo(QRect(600, 0, 24, 24));
    EXPECT_TRUE(popover.isShown());
    popover.performClose();
    EXPECT_FALSE(popover.isShown());
    ASSERT_TRUE(test::processEventsUntil([&] { return !popover.isVisible(); }));
    // Closed on request, not by a click elsewhere: the next click on the item opens it.
    EXPECT_FALSE(popover.justClosedByOutsideClick());

    // Escape is no click elsewhere either.
    popover.showRelativeTo(QRect(600, 0, 24, 24));
    QTest::keyClick(&popover, Qt::Key_Escape);
    EXPECT_FALSE(popover.isShown());
    ASSERT_TRUE(test::processEventsUntil([&] { return !popover.isVisible(); }));
    EXPECT_FALSE(popover.justClosedByOutsideClick());

    popover.showRelativeTo(QRect(600, 0, 24, 24));
    popover.close();  // what a click outside the popup does
    EXPECT_TRUE(popover.justClosedByOutsideClick());
    EXPECT_TRUE(test::processEventsUntil([&] { return !popover.isVisible(); }));
}

// The fade levels that the event loop sees until `done`, and the longest time
// between two of its looks. A machine too busy to run the loop during a fade
// shows only its two ends, which says nothing about the values between.
struct FadeSamples {
    std::vector<double> levels;
    qint64 longestGapMs = 0;

    template <class Done>
    bool takeUntil(const Popover& popover, Done done) {
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        return test::processEventsUntil([&] {
            levels.push_back(popover.fadeLevel());
            longestGapMs = std::max(longestGapMs, clock.elapsed() - last);
            last = clock.elapsed();
            return done();
        });
    }
    // With the eased curve the level stays between 0.1 and 0.9 for over half the
    // fade: looks closer than a third of it cannot all miss that stretch.
    bool closeEnough(int fadeMs) const { return longestGapMs < fadeMs / 3; }
    bool passedBetween() const {
        return std::any_of(levels.begin(), levels.end(), [](double o) { return o > 0.1 && o < 0.9; });
    }
};

TEST(Popover, FadesInWhenOpeningAndOutBeforeHiding) {
    test::application();
    Popover popover(new QWidget);
    QElapsedTimer clock;
    clock.start();
    popover.showRelativeTo(QRect(600, 0, 24, 24));
    EXPECT_TRUE(popover.isVisible());
    EXPECT_LT(popover.fadeLevel(), 0.5) << "opens from transparent";
    EXPECT_TRUE(popover.isFading());
    FadeSamples opening;
    ASSERT_TRUE(opening.takeUntil(popover, [&] { return !popover.isFading(); }));
    EXPECT_GE(clock.elapsed(), Popover::fadeInMs - 20);
    EXPECT_DOUBLE_EQ(popover.fadeLevel(), 1.0);
    EXPECT_TRUE(std::is_sorted(opening.levels.begin(), opening.levels.end()));
    if (opening.closeEnough(Popover::fadeInMs)) {
        EXPECT_TRUE(opening.passedBetween()) << "passes through the values between";
    }

    // Closing: still on screen, fading, no longer counted as shown; then hidden.
    popover.performClose();
    EXPECT_TRUE(popover.isVisible());
    EXPECT_FALSE(popover.isShown());
    FadeSamples closing;
    ASSERT_TRUE(closing.takeUntil(popover, [&] { return !popover.isVisible(); }));
    if (closing.closeEnough(Popover::fadeOutMs)) {
        EXPECT_TRUE(closing.passedBetween());
    }
    EXPECT_DOUBLE_EQ(popover.fadeLevel(), 1.0) << "ready for the next opening";

    // Opening again while it fades out: a new showing, faded in from the start.
    popover.showRelativeTo(QRect(600, 0, 24, 24));
    ASSERT_TRUE(test::processEventsUntil([&] { return !popover.isFading(); }));
    popover.performClose();
    test::processEventsUntil([&] { return popover.fadeLevel() < 0.7; }, 1000);
    popover.showRelativeTo(QRect(600, 0, 24, 24));
    EXPECT_TRUE(popover.isShown());
    EXPECT_LT(popover.fadeLevel(), 0.5);
    ASSERT_TRUE(test::processEventsUntil([&] { return !popover.isFading(); }));
    EXPECT_TRUE(popover.isVisible());
    EXPECT_DOUBLE_EQ(popover.fadeLevel(), 1.0);
    popover.performClose();
}

TEST(Popover, AClickOutsideIsReportedWithItsButtonOnceHidden) {
    test::application();
    Popover popover(new QWidget);
    std::vector<std::pair<Qt::MouseButton, QPoint>> reports;
    popover.onClosedByOutsideClick = [&](Qt::MouseButton button, QPoint where) {
        EXPECT_FALSE(popover.isVisible()) << "reported after the popup is gone";
        reports.emplace_back(button, where);
    };
    for (Qt::MouseButton button : {Qt::RightButton, Qt::LeftButton}) {
        popover.showRelativeTo(QRect(600, 0, 24, 24));
        ASSERT_TRUE(test::processEventsUntil([&] { return !popover.isFading(); }));
        const QPoint item(612, 12);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(popover.mapFromGlobal(item)), QPointF(item),
                          button, button, Qt::NoModifier);
        QApplication::sendEvent(&popover, &press);
        EXPECT_FALSE(popover.isShown());
        ASSERT_TRUE(test::processEventsUntil([&] { return !popover.isVisible(); }));
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::make_pair(Qt::RightButton, QPoint(612, 12)));
    EXPECT_EQ(reports[1].first, Qt::LeftButton);

    // A press inside and a close on request report nothing.
    popover.showRelativeTo(QRect(600, 0, 24, 24));
    QMouseEvent inside(QEvent::MouseButtonPress, QPointF(10, 10), popover.mapToGlobal(QPointF(10, 10)),
                       Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(&popover, &inside);
    EXPECT_TRUE(popover.isShown());
    popover.performClose();
    ASSERT_TRUE(test::processEventsUntil([&] { return !popover.isVisible(); }));
    EXPECT_EQ(reports.size(), 2u);
}

TEST(Popover, AsAWindowItStaysUntilClosedAndCanBeBroughtBack) {
    test::application();
    Popover popover(new QWidget);
    popover.showAsWindow();
    EXPECT_TRUE(popover.isShown());
    EXPECT_TRUE(popover.isWindowMode());
    EXPECT_FALSE(popover.windowFlags().testFlag(Qt::Popup));
    EXPECT_FALSE(popover.windowFlags().testFlag(Qt::FramelessWindowHint)) << "the desktop gives it a frame";
    // The content's 340 x 520, and below it the footer with "Quit Plumo".
    EXPECT_EQ(popover.width(), 340);
    ASSERT_TRUE(popover.windowFooter()->isVisible());
    EXPECT_GT(popover.height(), 520) << "the footer sits below the content";

    // The window's close button.
    popover.close();
    ASSERT_TRUE(test::processEventsUntil([&] { return !popover.isVisible(); }));
    EXPECT_FALSE(popover.justClosedByOutsideClick());
    popover.showAsWindow();
    EXPECT_TRUE(popover.isShown());

    // Back under a tray item when one shows up later.
    popover.showRelativeTo(QRect(600, 0, 24, 24));
    EXPECT_TRUE(popover.windowFlags().testFlag(Qt::Popup));
    EXPECT_TRUE(popover.isShown());
    popover.performClose();
    test::processEventsUntil([&] { return !popover.isVisible(); });
}

}  // namespace
}  // namespace plumo
