// SPDX-License-Identifier: AGPL-3.0-or-later
// What the tests of the forms layer and of the main window share: one application object for the
// whole test program (on $DISPLAY, when there is one), waiting on the event loop, and a hand on the
// modal window that a handler opens.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QWidget>

#include <QWindow>

#include "platform/forms/Forms.h"
#include "tests/winapi/XTestClient.h"

namespace forms_test {

// Runs the tests; the application object exists for all of them when a display is there.
inline int RunTests(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<forms::TApplication> application;
    if (std::getenv("DISPLAY") != nullptr) {
        application = std::make_unique<forms::TApplication>(argc, argv);
        application->Initialize();
    }
    return RUN_ALL_TESTS();
}

#define SKIP_WITHOUT_DISPLAY()                      \
    do {                                            \
        if (forms::Application == nullptr)          \
            GTEST_SKIP() << "no DISPLAY";           \
    } while (false)

// Takes events until pred holds or the time is up; answers pred.
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Calls inspect with the modal window once one shows up while action runs (inside action's own
// nested event loop); inspect must close it. Answers whether a modal window showed up.
inline bool WithModal(const std::function<void()>& action, const std::function<void(QWidget*)>& inspect,
                      int timeoutMs = 3000)
{
    bool seen = false;
    QElapsedTimer timer;
    timer.start();
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal->isVisible() && !seen) {
            seen = true;
            poll.stop();
            inspect(modal);
        } else if (timer.elapsed() > timeoutMs) {
            poll.stop();
        }
    });
    poll.start();
    action();
    poll.stop();
    return seen;
}

// Runs xdotool with the arguments and waits for it.
inline int Xdotool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(10000))
        return -1;
    return process.exitCode();
}

// Shows the form and waits until the X server has exposed it.
inline void ShowExposed(forms::TForm* form)
{
    form->Show();
    ASSERT_TRUE(WaitFor([&] { return form->Widget()->windowHandle()->isExposed(); }));
}

// Resizes the form's window from outside, as the window manager or the user would, and waits until
// the form has seen the new size.
inline void ResizeFromOutside(testing_x::XTestClient& x, forms::TForm* form, int width, int height)
{
    x.Resize(form->Handle(), width, height);
    ASSERT_TRUE(WaitFor([&] { return form->ClientWidth() == width && form->ClientHeight() == height; }))
        << form->ClientWidth() << "x" << form->ClientHeight();
}

}  // namespace forms_test
