#pragma once

#include "support/QtApplication.h"
#include "support/x11/XvfbServer.h"

#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace plumo::test {

// A test suite that runs Qt on the xcb platform against its own private X display,
// started once for the suite. Derived fixtures call XcbQtSuite::SetUp() first and
// return when it failed or skipped.
class XcbQtSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        xvfb_ = new XvfbServer();
        if (xvfb_->ok())
            app_ = new QtApplication("xcb");
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
        // Qt allows one application per process: another platform's already running.
        if (!app_->ok())
            GTEST_SKIP() << app_->error() << "; run this suite on its own";
    }
    bool setUpFailedOrSkipped() const { return HasFatalFailure() || IsSkipped(); }

    static inline XvfbServer* xvfb_ = nullptr;
    static inline QtApplication* app_ = nullptr;
};

// A window whose text field has the keyboard focus: the application that pasted
// text should reach.
class FocusedField {
  public:
    // Shows the window and waits until the field has the focus; false if it never does.
    bool show() {
        window_ = std::make_unique<QWidget>();
        field_ = new QLineEdit(window_.get());
        (new QVBoxLayout(window_.get()))->addWidget(field_);
        window_->setGeometry(100, 100, 300, 60);
        window_->show();
        window_->activateWindow();
        field_->setFocus();
        return processEventsUntil([&] { return window_->isActiveWindow() && field_->hasFocus(); });
    }
    QString text() const { return field_ ? field_->text() : QString(); }
    void close() {
        window_.reset();
        field_ = nullptr;
    }

  private:
    std::unique_ptr<QWidget> window_;
    QLineEdit* field_ = nullptr;  // owned by the window
};

}  // namespace plumo::test
