// SPDX-License-Identifier: AGPL-3.0-or-later
// Forms and the application object. The application object owns the forms, runs the toolkit's
// event loop, and reports every exception that escapes an event handler in a message box; the
// program then goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QPoint>

#include "platform/forms/Controls.h"
#include "platform/forms/Set.h"

class QApplication;
class QWidget;

namespace forms {

class TButton;

enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = std::function<void(TComponent* Sender, TCloseAction& Action)>;

enum TPosition {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poDesktopCenter,
    poMainFormCenter,
    poOwnerFormCenter
};

enum TBorderIcon { biSystemMenu, biMinimize, biMaximize, biHelp };
using TBorderIcons = Set<TBorderIcon>;

// A top-level window. Its Left and Top are the outer (frame) position; its Width and Height, and
// ClientWidth and ClientHeight, are the size of the area inside the frame, which the window
// manager draws.
class TForm : public TWinControl {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    int ClientWidth() const noexcept { return Width(); }
    int ClientHeight() const noexcept { return Height(); }
    void SetClientWidth(int value) { SetBounds(Left(), Top(), value, Height()); }
    void SetClientHeight(int value) { SetBounds(Left(), Top(), Width(), value); }

    TPosition Position() const noexcept { return position_; }
    void SetPosition(TPosition value) noexcept { position_ = value; }

    // Which buttons the caption bar offers; the frame stays sizeable whatever is chosen.
    TBorderIcons BorderIcons() const noexcept { return borderIcons_; }
    void SetBorderIcons(TBorderIcons value);

    TColor Color() const noexcept { return color_; }
    void SetColor(TColor value);

    const TFont& Font() const noexcept { return font_; }
    void SetFont(const TFont& value);

    // True would have the form rescale its designed layout to the display's pixel density itself.
    // Forms here are laid out in logical pixels at 96 dpi, and the whole program is shown scaled by
    // the display's factor (TApplication), as a system scales a program that declares no awareness
    // of pixel density; so only False changes nothing.
    bool Scaled() const noexcept { return scaled_; }
    void SetScaled(bool value) noexcept { scaled_ = value; }

    // Raised when the window is asked to close, with caHide preset. caNone keeps it open; for the
    // main form any other action ends the application. An exception from the handler is reported
    // and the close is abandoned; once, when it came for want of any connection to other processes
    // (CloseRequested), after which the next close goes through.
    TCloseEvent OnClose;
    // Raised after every change of size, once the controls have been aligned to the new size.
    TNotifyEvent OnResize;

    // Puts the windowed controls that take the keyboard into the toolkit's Tab chain, in the order
    // of TabOrderList.
    void UpdateTabOrder();

    // A key combination ("Ctrl+O", "PgDown", in the toolkit's portable notation) that, while this
    // window has the keyboard, clicks `button` (running exactly its click handler) or, with no
    // button, closes the window through its close handler, as the window's close button does.
    // Keys that another program's window inside this one has taken go to that program.
    void AddShortCut(std::u16string_view keys, TButton* button);
    struct TShortCut {
        std::u16string Keys;
        TButton* Button;
    };
    const std::vector<TShortCut>& ShortCuts() const noexcept { return shortCuts_; }

    void Show();
    void Close();
    // Carries out pending repaints now.
    void Update();
    bool Showing() const;

protected:
    void CaptionChanged() override;
    void ApplyBounds(const TRect& old) override;

private:
    class Window;
    friend class Window;

    void Resized(int width, int height);
    void Moved(int left, int top);
    bool CloseRequested();
    std::optional<QPoint> PlaceOnFirstShow();
    void ApplyFlags();

    TPosition position_ = poDefaultPosOnly;
    TBorderIcons borderIcons_{biSystemMenu, biMinimize, biMaximize};
    TColor color_ = clBtnFace;
    TFont font_;
    bool scaled_ = true;
    bool shownOnce_ = false;
    // The last close's handler failed: the next close goes on whatever its handler meets.
    bool closeFailed_ = false;
    std::vector<TShortCut> shortCuts_;
};

// Runs an event handler of sender; an exception that escapes it goes to the application's
// HandleException. Returns false when the handler ended by an exception.
bool RunHandler(TComponent* sender, const std::function<void()>& handler);

class TApplication : public TComponent {
public:
    // Starts the toolkit on the X display named by $DISPLAY and initialises OLE on this thread.
    // Without a display it raises an Exception that says how to get one.
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // Initialises COM on this thread as a single-threaded apartment.
    void Initialize();

    // Under X11 every top-level window is already the desktop's own entry in its task bar, so
    // there is nothing for this setting to change.
    void SetMainFormOnTaskBar(bool) noexcept {}

    // Creates a form owned by the application; the first one becomes the main form and gets its
    // window at once.
    template <class T>
    void CreateForm(T*& reference)
    {
        reference = new T(this);
        FormCreated(reference);
    }

    TForm* MainForm() const noexcept { return mainForm_; }

    // Shows the main form and takes events until Terminate.
    void Run();
    // Runs handler as an event handler of sender once the event loop has started (after the main
    // form is shown): its failure is reported like that of any other handler.
    void QueueHandler(TComponent* sender, std::function<void()> handler);
    void Terminate();
    bool Terminated() const noexcept { return terminated_; }

    // The executable's file name up to its first ".", every character after the first in lower case.
    const std::u16string& Title() const noexcept { return title_; }

    // Reports the exception being handled; call it only inside a catch block. EAbort is silent.
    void HandleException(TComponent* Sender);
    // The message box of a failure: the message (with the "." rule applied), the title as
    // caption, an error icon and one OK button.
    void ShowException(const std::u16string& message);

    // The message as the report shows it: "." appended when the message is not empty and its
    // last character's code is above that of ".".
    static std::u16string ReportText(std::u16string message);

private:
    friend class TForm;
    void FormCreated(TForm* form);

    std::unique_ptr<QApplication> qt_;
    TForm* mainForm_ = nullptr;
    std::u16string title_;
    bool terminated_ = false;
    bool comInitialized_ = false;
    bool oleInitialized_ = false;
};

extern TApplication* Application;

// The language of the user's interface as a lower-case code ("en", "ja"), as the toolkit reads it
// from LANGUAGE, LC_ALL, LC_MESSAGES and LANG (or as a test set the default locale).
std::u16string UserInterfaceLanguage();

}  // namespace forms
