#include "app/AssetImages.h"
#include "app/Popover.h"
#include "app/StatusIcon.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <QSvgRenderer>

namespace plumo {
namespace {

// The opaque colour found in the image, ignoring transparent pixels; also
// reports whether any opaque pixel lies outside columns [3, 15).
struct Ink {
    QColor colour;
    bool outsideDrawingRect = false;
    int pixels = 0;
};

Ink inkOf(const QIcon& icon) {
    const QImage image = icon.pixmap(QSize(18, 15), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    Ink ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 250)
                continue;
            ++ink.pixels;
            ink.colour = pixel;
            if (x < 3 || x >= 15)
                ink.outsideDrawingRect = true;
        }
    }
    return ink;
}

TEST(StatusIcon, IdleTakesThePanelColourAndRecordingIsRed) {
    test::application();
    const auto drawing = assetImage("MenuBarIcon");
    ASSERT_TRUE(drawing);
    const QColor panel(0xEE, 0xEE, 0xEC);

    const QIcon idle = makeStatusIcon(drawing.get(), StatusIconLook::idle, panel);
    const QIcon recording = makeStatusIcon(drawing.get(), StatusIconLook::recording, panel);
    EXPECT_EQ(idle.actualSize(QSize(18, 15)), QSize(18, 15));

    const Ink idleInk = inkOf(idle);
    const Ink recordingInk = inkOf(recording);
    ASSERT_GT(idleInk.pixels, 20);
    EXPECT_EQ(idleInk.colour.rgb(), panel.rgb());
    EXPECT_EQ(recordingInk.colour.rgb(), systemRed.rgb());
    // The drawing keeps a 3-point margin left and right.
    EXPECT_FALSE(idleInk.outsideDrawingRect);
    EXPECT_FALSE(recordingInk.outsideDrawingRect);
}

TEST(StatusIcon, MissingDrawingGivesNoImage) {
    test::application();
    EXPECT_TRUE(makeStatusIcon(nullptr, StatusIconLook::idle, Qt::white).isNull());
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
    // Closed on request, not by a click elsewhere: the next click on the item opens it.
    EXPECT_FALSE(popover.justClosedByOutsideClick());

    popover.showRelativeTo(QRect(600, 0, 24, 24));
    popover.close();  // what a click outside the popup does
    EXPECT_TRUE(popover.justClosedByOutsideClick());
}

}  // namespace
}  // namespace plumo
