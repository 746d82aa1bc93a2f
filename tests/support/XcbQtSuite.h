#pragma once

#include "support/QtApplication.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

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

}  // namespace plumo::test
