// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/forms/Forms.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QKeySequence>
#include <QLocale>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "platform/com/com.h"
#include "platform/forms/OleServer.h"
#include "platform/forms/StdCtrls.h"
#include "platform/forms/SysUtils.h"
#include "platform/winapi/Windows.h"

namespace forms {

TApplication* Application = nullptr;

namespace {

// How many outgoing calls are waiting on this thread, and how deep handlers are nested.
int g_callWaits = 0;
int g_handlerDepth = 0;
// Handlers that the toolkit asked for while a call waited (a resize, say): they run in order
// once the handler that made the call has returned, so that none runs inside another.
std::vector<std::pair<TComponent*, std::function<void()>>> g_deferred;

bool RunNow(TComponent* sender, const std::function<void()>& handler)
{
    ++g_handlerDepth;
    bool ok = true;
    try {
        handler();
    } catch (...) {
        if (Application != nullptr)
            Application->HandleException(sender);
        ok = false;
    }
    --g_handlerDepth;
    return ok;
}

void RunDeferred()
{
    while (g_handlerDepth == 0 && g_callWaits == 0 && !g_deferred.empty()) {
        auto [sender, handler] = std::move(g_deferred.front());
        g_deferred.erase(g_deferred.begin());
        RunNow(sender, handler);
    }
}

// While an outgoing call waits, the thread repaints its windows (exposed or resized ones) and
// takes nothing else: input stays queued in the toolkit, in its order, and is handled once the
// handler that made the call has returned; a handler asked for meanwhile is deferred as well.
void WaitDuringCall(int fd, short events, std::uint64_t timeoutUs)
{
    // Most answers come within a millisecond or two; wait that long without the toolkit.
    constexpr std::uint64_t kQuickUs = 2000;
    pollfd quick{fd, events, 0};
    if (poll(&quick, 1, static_cast<int>(std::min(timeoutUs, kQuickUs) / 1000)) != 0 || timeoutUs <= kQuickUs)
        return;
    if (timeoutUs != UINT64_MAX)
        timeoutUs -= kQuickUs;
    QEventLoop loop;
    QSocketNotifier readable(static_cast<qintptr>(fd), QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    std::optional<QSocketNotifier> writable;
    if (events & POLLOUT) {
        writable.emplace(static_cast<qintptr>(fd), QSocketNotifier::Write);
        QObject::connect(&*writable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    }
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (timeoutUs != UINT64_MAX)
        timer.start(static_cast<int>(std::min<std::uint64_t>((timeoutUs + 999) / 1000, 24 * 3600 * 1000)));
    ++g_callWaits;
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    --g_callWaits;
}

// The signals that the components listen to come on a connection of the transport's: the pump
// watches it and hands them on. Components listen from handlers, which may make the connection or
// make it anew, so the pump looks at it again once each outermost handler has returned.
class SignalPump {
public:
    void Look()
    {
        if (scheduled_)
            return;
        scheduled_ = true;
        QTimer::singleShot(0, qApp, [this] {
            scheduled_ = false;
            Deliver();
        });
    }

    void Deliver()
    {
        com::Transport* transport = com::CoGetTransport();
        if (transport == nullptr)
            return;
        transport->DeliverSignals();
        // The connection may have been made, lost or made anew since the last look.
        const int fd = transport->SignalFd();
        if (fd == fd_)
            return;
        notifier_.reset();
        fd_ = fd;
        if (fd >= 0) {
            notifier_ = std::make_unique<QSocketNotifier>(static_cast<qintptr>(fd), QSocketNotifier::Read);
            QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Deliver(); });
        }
    }

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    int fd_ = -1;
    bool scheduled_ = false;
};
SignalPump* g_signalPump = nullptr;

// A component's event, run from the event loop as a handler of its own.
void PostEvent(std::function<void()> event)
{
    QTimer::singleShot(0, qApp, [event = std::move(event)] { RunHandler(nullptr, event); });
}

}  // namespace

bool RunHandler(TComponent* sender, const std::function<void()>& handler)
{
    if (g_callWaits > 0) {
        g_deferred.emplace_back(sender, handler);
        return true;
    }
    const bool ok = RunNow(sender, handler);
    RunDeferred();
    if (g_handlerDepth == 0 && g_signalPump != nullptr)
        g_signalPump->Look();
    return ok;
}

// --- TForm ---------------------------------------------------------------------------------------

class TForm::Window : public QWidget {
public:
    explicit Window(TForm* form) : form_(form) { qApp->installEventFilter(this); }

protected:
    void resizeEvent(QResizeEvent*) override { form_->Resized(width(), height()); }
    void moveEvent(QMoveEvent*) override
    {
        const QRect frame = frameGeometry();
        form_->Moved(frame.x(), frame.y());
    }
    void closeEvent(QCloseEvent* event) override
    {
        if (form_->CloseRequested())
            event->accept();
        else
            event->ignore();
    }

    // A program whose window sits inside one of ours may have taken the keyboard; a click on one
    // of our own controls takes it back, as the user expects.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == this && internalWinId() != 0) {
            const auto top = static_cast<winapi::HWND>(internalWinId());
            const winapi::HWND focus = winapi::GetFocus();
            if (focus != 0 && focus != top && winapi::IsChild(top, focus))
                winapi::SetFocus(top);
        }
        return false;
    }

private:
    TForm* form_;
};

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner, nullptr)
{
    widget_ = new Window(this);
    widget_->setAttribute(Qt::WA_DeleteOnClose, false);
    widget_->setAutoFillBackground(true);
    // Scaled, the toolkit's unbounded maximum size makes a window manager (fluxbox, seen here at
    // 120 and 144 dpi) grow the window to the largest size X allows. X windows are at most 32767
    // pixels wide anyway; bounded by that in device pixels, the window keeps its size.
    QScreen* screen = QGuiApplication::primaryScreen();
    const qreal scale = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    if (scale != 1.0) {
        const int largest = static_cast<int>(32767 / scale);
        widget_->setMaximumSize(largest, largest);
    }
    ApplyFlags();
    SetColor(color_);
    SetFont(font_);
    SetBounds(0, 0, 320, 240);
}

TForm::~TForm()
{
    if (Application != nullptr && Application->mainForm_ == this)
        Application->mainForm_ = nullptr;
    // The window and the controls go first, then the other components, each in the reverse of the
    // order in which they were created.
    delete widget_.data();
    for (int i = ComponentCount() - 1; i >= 0; --i)
        if (auto* control = dynamic_cast<TControl*>(Components(i)))
            delete control;
    DestroyComponents();
}

void TForm::SetBorderIcons(TBorderIcons value)
{
    borderIcons_ = value;
    ApplyFlags();
}

void TForm::ApplyFlags()
{
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (borderIcons_.Contains(biSystemMenu)) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (borderIcons_.Contains(biMinimize))
            flags |= Qt::WindowMinimizeButtonHint;
        if (borderIcons_.Contains(biMaximize))
            flags |= Qt::WindowMaximizeButtonHint;
        if (borderIcons_.Contains(biHelp))
            flags |= Qt::WindowContextHelpButtonHint;
    }
    const bool visible = widget_->isVisible();
    widget_->setWindowFlags(flags);
    if (visible)
        widget_->show();
}

void TForm::SetColor(TColor value)
{
    color_ = value;
    QPalette palette = widget_->palette();
    palette.setColor(QPalette::Window, ToQColor(value));
    widget_->setPalette(palette);
}

void TForm::SetFont(const TFont& value)
{
    font_ = value;
    widget_->setFont(ToQFont(value));
    QPalette palette = widget_->palette();
    palette.setColor(QPalette::WindowText, ToQColor(value.Color));
    palette.setColor(QPalette::ButtonText, ToQColor(value.Color));
    widget_->setPalette(palette);
}

void TForm::CaptionChanged()
{
    // The toolkit takes "[*]" in a title as a placeholder; doubled, it stands for itself.
    QString title = QString::fromStdU16String(Caption());
    title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    widget_->setWindowTitle(title);
}

void TForm::ApplyBounds(const TRect& old)
{
    if (Width() != old.Width() || Height() != old.Height())
        widget_->resize(Width(), Height());
    if (Left() != old.Left || Top() != old.Top)
        widget_->move(Left(), Top());
}

void TForm::Resized(int width, int height)
{
    StoreBounds(Left(), Top(), width, height);
    AlignControls();
    RunHandler(this, [this] {
        if (OnResize)
            OnResize(this);
    });
}

void TForm::Moved(int left, int top)
{
    StoreBounds(left, top, Width(), Height());
}

bool TForm::CloseRequested()
{
    // A close that reaches the window while an outgoing call waits (other than by the window
    // manager, whose close waits in the toolkit's queue as input does) is asked for again once
    // the handler that made the call has returned, so that the close handler never runs inside it.
    if (g_callWaits > 0) {
        g_deferred.emplace_back(this, [this] { widget_->close(); });
        return false;
    }
    TCloseAction action = caHide;
    // A close handler that fails is reported and the close abandoned, so that the user can try
    // again. Whatever made it fail (no server registered, a server that is gone or stopped, no bus)
    // may well fail every later attempt too and leave a window that never closes: so the next close
    // runs the handler again and goes on whatever it meets, without a second report.
    const bool lastChance = closeFailed_;
    const bool ok = RunHandler(this, [&] {
        if (!OnClose)
            return;
        try {
            OnClose(this, action);
        } catch (...) {
            if (!lastChance)
                throw;
        }
    });
    closeFailed_ = !lastChance && !ok;
    if (closeFailed_)
        return false;
    if (action == caNone)
        return false;
    if (Application != nullptr && Application->MainForm() == this) {
        Application->Terminate();
        return true;
    }
    if (action == caMinimize) {
        widget_->showMinimized();
        return false;
    }
    return true;
}

void TForm::UpdateTabOrder()
{
    QWidget* previous = nullptr;
    for (TWinControl* control : TabOrderList()) {
        if (!control->TabStop() || control->Widget() == nullptr)
            continue;
        if (previous != nullptr)
            QWidget::setTabOrder(previous, control->Widget());
        previous = control->Widget();
    }
}

void TForm::AddShortCut(std::u16string_view keys, TButton* button)
{
    shortCuts_.push_back({std::u16string(keys), button});
    auto* shortcut = new QShortcut(QKeySequence(QString::fromStdU16String(std::u16string(keys))), widget_);
    shortcut->setContext(Qt::WindowShortcut);
    shortcut->setAutoRepeat(false);
    QObject::connect(shortcut, &QShortcut::activated, shortcut, [this, button] {
        if (button != nullptr)
            button->Click();
        else
            Close();
    });
}

void TForm::Show()
{
    Handle();
    const bool first = !shownOnce_;
    shownOnce_ = true;
    const bool centre = position_ == poScreenCenter || position_ == poDesktopCenter ||
                        position_ == poMainFormCenter || position_ == poOwnerFormCenter;
    if (first && centre)
        PlaceOnFirstShow();
    widget_->show();
    widget_->raise();
    if (!first || !centre)
        return;
    // The outer size is known only once a window manager has framed the window. Wait for that,
    // briefly (without a window manager there is no frame), then centre the frame itself.
    const auto top = static_cast<winapi::HWND>(widget_->internalWinId());
    QWindow* window = widget_->windowHandle();
    const auto waitFor = [](int ms, const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    };
    waitFor(1000, [&] { return window == nullptr || window->isExposed(); });
    if (window == nullptr || winapi::GetAncestor(top, winapi::GA_PARENT) == winapi::GetDesktopWindow())
        return;
    waitFor(500, [&] { return !window->frameMargins().isNull(); });
    // Place the frame, then check where it landed: the toolkit's idea of the frame may lag behind
    // the window manager's, and one correction by the difference settles it. The frame has landed
    // once it is at the place asked for, or has left the place it had and then stayed where it
    // went for a moment (a window manager may pass through a place of its own on the way):
    // waiting for the place asked for alone waited the whole bound whenever the window manager
    // put it a little elsewhere, and the window then jumped that much later.
    const auto frameCorner = [&](winapi::RECT& rect) {
        return winapi::GetWindowRect(winapi::GetAncestor(top, winapi::GA_ROOT), &rect) != 0;
    };
    winapi::RECT outer{};
    const bool knownBefore = frameCorner(outer);
    const QPoint before(outer.left, outer.top);
    const std::optional<QPoint> target = PlaceOnFirstShow();
    if (!target)
        return;
    constexpr qint64 kStillMs = 30;
    QPoint last = before;
    QElapsedTimer still;
    still.start();
    waitFor(300, [&] {
        if (!frameCorner(outer))
            return false;
        const QPoint now(outer.left, outer.top);
        if (now != last) {
            last = now;
            still.restart();
        }
        return now == *target || (knownBefore && now != before && still.elapsed() >= kStillMs);
    });
    if (QPoint(outer.left, outer.top) != *target)
        widget_->move(widget_->frameGeometry().topLeft() + (*target - QPoint(outer.left, outer.top)));
}

// Centres the window's outer rectangle as Position asks, in integer division, never left of or
// above the virtual desktop. Answers where the outer rectangle's corner should go.
std::optional<QPoint> TForm::PlaceOnFirstShow()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return std::nullopt;
    QRect area = screen->geometry();
    if (position_ == poDesktopCenter)
        area = screen->virtualGeometry();
    if ((position_ == poMainFormCenter || position_ == poOwnerFormCenter) && Application != nullptr &&
        Application->MainForm() != nullptr && Application->MainForm() != this &&
        Application->MainForm()->Widget() != nullptr)
        area = Application->MainForm()->Widget()->frameGeometry();

    QSize outer = widget_->frameGeometry().size();
    winapi::RECT frame{};
    const auto top = static_cast<winapi::HWND>(widget_->internalWinId());
    if (top != 0 && winapi::GetWindowRect(winapi::GetAncestor(top, winapi::GA_ROOT), &frame) != 0 &&
        winapi::GetAncestor(top, winapi::GA_PARENT) != winapi::GetDesktopWindow())
        outer = QSize(frame.right - frame.left, frame.bottom - frame.top);
    int left = area.x() + (area.width() - outer.width()) / 2;
    int top_ = area.y() + (area.height() - outer.height()) / 2;
    const QRect desktop = screen->virtualGeometry();
    left = std::max(left, desktop.left());
    top_ = std::max(top_, desktop.top());
    widget_->move(left, top_);
    return QPoint(left, top_);
}

void TForm::Close()
{
    widget_->close();
}

void TForm::Update()
{
    if (widget_ && widget_->isVisible()) {
        QCoreApplication::sendPostedEvents(widget_, QEvent::UpdateRequest);
        widget_->repaint();
    }
}

bool TForm::Showing() const
{
    return widget_ && widget_->isVisible();
}

// --- TApplication --------------------------------------------------------------------------------

namespace {

bool DisplayReachable()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return false;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

std::u16string TitleFromPath(const QString& path)
{
    QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    return (name.left(1) + name.mid(1).toLower()).toStdU16String();
}

}  // namespace

std::u16string UserInterfaceLanguage()
{
    const QStringList languages = QLocale().uiLanguages();
    QString first = languages.isEmpty() ? QStringLiteral("en") : languages.constFirst();
    first = first.section(u'-', 0, 0).section(u'_', 0, 0).toLower();
    // The C and POSIX locales speak English.
    if (first.isEmpty() || first == u"c" || first == u"posix")
        first = QStringLiteral("en");
    return first.toStdU16String();
}

TApplication::TApplication(int& argc, char** argv) : TComponent(nullptr)
{
    if (!DisplayReachable()) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const std::string program = argc > 0 ? argv[0] : "folioview";
        std::string text = display == nullptr || *display == '\0'
                               ? "no X display: DISPLAY is not set."
                               : std::string("cannot connect to the X display ") + display + ".";
        // On a Wayland desktop the X display is XWayland's, which the desktop starts (or not).
        if (wayland && *wayland)
            text += std::string(" This is a Wayland session (WAYLAND_DISPLAY is ") + wayland +
                    "), and Folio runs on X there through XWayland: turn XWayland on in your desktop "
                    "(GNOME and KDE Plasma start it by themselves; weston needs xwayland=true in the "
                    "[core] section of weston.ini) and start " +
                    program + " where DISPLAY is set.";
        else if (display == nullptr || *display == '\0')
            text += " Start it inside an X session, or under a virtual one: Xvfb :99 & DISPLAY=:99 " + program;
        throw Exception(FromUtf8(text));
    }
    // Window handles are X window ids, so the toolkit must talk X: a platform asked for on the
    // command line (which the toolkit would put before QT_QPA_PLATFORM) is replaced by xcb.
    static char xcb[] = "xcb";
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--")
            break;
        if ((option == "-platform" || option == "--platform") && !std::string_view(argv[i + 1]).starts_with("xcb")) {
            std::fprintf(stderr,
                         "%s: -platform %s is not used: Folio shows documents in X windows, so it runs on X "
                         "(xcb); on a Wayland desktop it runs through XWayland\n",
                         argc > 0 ? argv[0] : "folioview", argv[i + 1]);
            argv[i + 1] = xcb;
        }
    }
    oleInitialized_ = com::OleInitialize(nullptr) >= 0;

    // Window handles are X window ids, so the toolkit must talk X, also under a Wayland session.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Forms are designed in pixels at 96 dpi and shown scaled as a whole by the display's factor,
    // its Xft.dpi over 96 (the resolution the document server shows pages at), unrounded, so that
    // controls, fonts, dialogs and message boxes keep the proportions they were laid out with. The
    // toolkit reads Xft.dpi itself; settings of the toolkit's own that would scale by something
    // else are set aside, so that the viewer's pixels and the server's agree.
    setenv("QT_ENABLE_HIGHDPI_SCALING", "1", 1);
    for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_USE_PHYSICAL_DPI", "QT_FONT_DPI",
                             "QT_SCALE_FACTOR_ROUNDING_POLICY"})
        unsetenv(name);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    // A control that asks for a native window of its own must not give one to its siblings too.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    qt_ = std::make_unique<QApplication>(argc, argv);
    // Sizes that the program hands to other programs' windows are logical too.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        winapi::SetLogicalScale(screen->devicePixelRatio());
    QApplication::setQuitOnLastWindowClosed(false);
    com::CoSetCallWaitHook(&WaitDuringCall);
    g_signalPump = new SignalPump();
    SetEventPoster(&PostEvent);

    title_ = TitleFromPath(QCoreApplication::applicationFilePath());
    const QString baseName = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QGuiApplication::setDesktopFileName(baseName);

    // The application icon: every picture in the executable's MAINICON resource folder. Each is
    // read as the format its name says: a picture of unnamed format is probed by every image
    // format plugin, which loads them all (and their libraries) into the process for nothing.
    QIcon icon;
    for (const QFileInfo& file : QDir(QStringLiteral(":/MAINICON")).entryInfoList(QDir::Files)) {
        QImageReader reader(file.filePath(), file.suffix().toLatin1());
        reader.setAutoDetectImageFormat(false);
        const QImage picture = reader.read();
        if (!picture.isNull())
            icon.addPixmap(QPixmap::fromImage(picture));
    }
    if (icon.isNull())
        icon = QIcon::fromTheme(baseName);
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);

    Application = this;
}

TApplication::~TApplication()
{
    terminated_ = true;
    DestroyComponents();
    mainForm_ = nullptr;
    com::CoSetCallWaitHook(nullptr);
    SetEventPoster(nullptr);
    delete std::exchange(g_signalPump, nullptr);
    g_deferred.clear();
    qt_.reset();
    if (comInitialized_)
        com::CoUninitialize();
    if (oleInitialized_)
        com::OleUninitialize();
    if (Application == this)
        Application = nullptr;
}

void TApplication::Initialize()
{
    if (!comInitialized_)
        comInitialized_ = com::CoInitialize(nullptr) >= 0;
}

void TApplication::FormCreated(TForm* form)
{
    if (mainForm_ == nullptr) {
        mainForm_ = form;
        form->Handle();
    }
}

void TApplication::Run()
{
    if (terminated_)
        return;
    if (mainForm_ != nullptr)
        mainForm_->Show();
    while (!terminated_)
        QApplication::exec();
}

void TApplication::QueueHandler(TComponent* sender, std::function<void()> handler)
{
    QTimer::singleShot(0, qt_.get(), [sender, handler = std::move(handler)] { RunHandler(sender, handler); });
}

void TApplication::Terminate()
{
    terminated_ = true;
    QCoreApplication::exit(0);
}

std::u16string TApplication::ReportText(std::u16string message)
{
    if (!message.empty() && message.back() > u'.')
        message.push_back(u'.');
    return message;
}

void TApplication::HandleException(TComponent*)
{
    std::u16string message;
    try {
        throw;
    } catch (const EAbort&) {
        return;
    } catch (const Exception& e) {
        message = e.Message();
    } catch (const std::exception& e) {
        message = FromUtf8(e.what());
    } catch (...) {
        message = u"Unknown exception";
    }
    try {
        ShowException(message);
    } catch (...) {
        // Nothing is left to report a failure of the report itself to.
    }
}

namespace {

void PublishText(winapi::HWND window, const std::u16string& text)
{
    auto* native = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (native == nullptr)
        return;
    xcb_connection_t* c = native->connection();
    auto atom = [&](const char* name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(r);
        return a;
    };
    const std::string utf8 = ToUtf8(text);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_FOLIO_TEXT"), atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(utf8.size()), utf8.data());
    xcb_flush(c);
}

}  // namespace

void TApplication::ShowException(const std::u16string& message)
{
    QWidget* parent = QApplication::activeWindow();
    if (parent == nullptr && mainForm_ != nullptr && mainForm_->Showing())
        parent = mainForm_->Widget();
    QMessageBox box(QMessageBox::Critical, QString::fromStdU16String(title_),
                    QString::fromStdU16String(ReportText(message)), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    // The text is also put on the box's X window, where programs that read the screen for a person
    // (and tests) find it without reading pixels.
    PublishText(static_cast<winapi::HWND>(box.winId()), box.text().toStdU16String());
    box.exec();
}

}  // namespace forms
