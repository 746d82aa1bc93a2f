#pragma once

// The overlay as it is on screen: its window among the application's top-level
// windows as Qt lists them, and the dot and the label inside it. The overlay
// keeps these to itself; tests find them by their types.

#include "core/OverlayWindow.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

namespace plumo::test {

struct OverlayOnScreen {
    OverlayPanel* panel = nullptr;
    OverlayDot* dot = nullptr;
    OverlayLabel* label = nullptr;

    // The one overlay window of the application; a test failure when there is
    // none or more than one (then all three stay null).
    static OverlayOnScreen find() {
        OverlayOnScreen found;
        int windows = 0;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* panel = dynamic_cast<OverlayPanel*>(window)) {
                found.panel = panel;
                ++windows;
            }
        }
        if (windows != 1) {
            ADD_FAILURE() << windows << " overlay windows instead of one";
            return {};
        }
        for (QWidget* child : found.panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (auto* dot = dynamic_cast<OverlayDot*>(child))
                found.dot = dot;
            if (auto* label = dynamic_cast<OverlayLabel*>(child))
                found.label = label;
        }
        if (!found.dot || !found.label)
            ADD_FAILURE() << "the overlay window lacks its dot or its label";
        return found;
    }
};

}  // namespace plumo::test
