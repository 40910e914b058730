// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Every call a view window makes to the window system, in one short list: the rest of the view
// never talks to X. A view window is an X child of its host window, made on the X connection that
// the server keeps for the host's display (XDisplay.h), drawn from an image in memory that the X
// server reads through shared memory where it can, and told its input through one interface.

#include "server/engine/Engine.h"
#include "server/view/Zoom.h"

#include <cstdint>
#include <memory>
#include <string>

namespace folio::server {

class HostWindow;

// The two selections through which X programs hand each other text: PRIMARY, what a selection
// offers at once and a middle click pastes, and CLIPBOARD, what a copy offers and Ctrl+V pastes.
enum class XSelectionKind { Primary, Clipboard };

// The keys a view acts on; every other key is Other. The last five are keys with a modifier:
// Ctrl+plus (or Ctrl+equal), Ctrl+minus and Ctrl+0 zoom; Alt+Left and Alt+Right (and the
// keyboard's own back and forward keys) go through the history.
enum class WinKey {
    Other,
    PageDown,
    PageUp,
    Space,
    Home,
    End,
    Up,
    Down,
    Left,
    Right,
    Tab,
    ZoomIn,
    ZoomOut,
    ZoomWhole,
    Back,
    Forward,
    // Ctrl+C and Ctrl+A: the selection to the clipboard, the page's text selected.
    Copy,
    SelectAll
};
// Back and Forward are the pointer's buttons 8 and 9, at the side of many mice.
enum class WinButton { Left, Middle, Right, Back, Forward, Other };
// The modifiers held at the window system's latest pointer or key event.
enum WinModifier : unsigned { WinShift = 1, WinControl = 2, WinAlt = 4 };
// The pointer's shapes: the host's own, the closed hand while the page is dragged, the pointing
// hand over a link.
enum class WinCursor { Host, Drag, Link, Text };

// Everything the window system tells a view window, in one place: exposure, keys, the wheel, the
// pointer and its size. Called from the event loop, one event at a time; a call may destroy the
// window it is about. (Who has the keyboard is FocusHandover's, below the view.)
class WinEvents {
public:
    // Part of the window has to be drawn again (it was covered, or has just been mapped).
    virtual void winExposed() = 0;
    virtual void winKey(WinKey key, bool shift) = 0;
    // The wheel's turn in eighths of a degree, 120 a notch; positive is up and left.
    virtual void winWheel(int angleX, int angleY) = 0;
    virtual void winPressed(WinButton button, int x, int y) = 0;
    // Pointer moves over the window, with or without a button held.
    virtual void winMoved(int x, int y) = 0;
    virtual void winReleased(WinButton button, int x, int y) = 0;
    // The window has been given another size (by its host's owner, say, or by winResize).
    virtual void winResized(ViewportSize size) = 0;
    // The wheel turned with Control held, at (x, y) of the window: a zoom there.
    virtual void winZoomWheel(int angleY, int x, int y) = 0;

protected:
    ~WinEvents() = default;
};

struct WinWindow;
struct WinWindowDeleter {
    void operator()(WinWindow* window) const;
};
using WinWindowPtr = std::unique_ptr<WinWindow, WinWindowDeleter>;

// Makes an unmapped child window of `host` at (0, 0) of `size` on the host's display, showing
// `background` (0xRRGGBB) until it is first drawn, with the class that the viewer finds it by.
// Nothing when the window cannot be made (the display went away).
WinWindowPtr winCreate(const HostWindow& host, ViewportSize size, std::uint32_t background, WinEvents& events);
// The window's X id.
std::uint32_t winId(const WinWindow& window);
void winResize(WinWindow& window, ViewportSize size);
void winSetShown(WinWindow& window, bool shown);
void winRaise(WinWindow& window);
// Takes the keyboard, after a click: from an XEmbed embedder by asking it, from a plain host window
// by setting the X focus (FocusHandover.h). Keys the view does not use (winKey's Other and Tab, and
// any key with Control, Alt or Super) never reach the view: they go back to the host.
void winTakeFocus(WinWindow& window);
// The closed hand while the page is dragged, the host's own cursor otherwise.
void winSetDragCursor(WinWindow& window, bool dragging);
void winSetCursor(WinWindow& window, WinCursor cursor);
// The modifiers (WinModifier) held at the latest key, button or motion event of the window.
unsigned winModifiers(const WinWindow& window);
// The window's image in memory, of the window's size (at least 1 x 1), to paint into. Its pixels
// keep what was painted before and are on screen only after winPut.
PixelBuffer winCanvas(WinWindow& window);
// Puts `area` of the canvas on screen.
void winPut(WinWindow& window, const PixelRect& area);
// Waits until the X server has carried out everything asked for on the window's display so far.
void winSync(WinWindow& window);
// Whether the window's image reaches the X server through shared memory (else through the socket).
bool winSharesMemory(const WinWindow& window);
// Offers `text` (UTF-8) to every other X program as the selection `which`, from the window, as
// of the user's last key or button in it, until the window goes, another program takes the
// selection, or winDisownSelections. False when it could not be had (another program's claim
// is later).
bool winOwnSelection(WinWindow& window, XSelectionKind which, std::string text);
// Gives up both selections, where the window still owns them.
void winDisownSelections(WinWindow& window);

} // namespace folio::server
