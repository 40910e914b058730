// SPDX-License-Identifier: AGPL-3.0-or-later
// The window functions the viewer calls, over X11. A window handle is the 32-bit X window id; the
// functions talk to the X server named by $DISPLAY through a connection of their own, opened on
// first use, so that nothing they select or ask for disturbs the toolkit's connection.
#pragma once

#include <cstdint>

namespace winapi {

using HWND = uint32_t;
using BOOL = int32_t;
using UINT = uint32_t;
using LPARAM = intptr_t;
using LPWSTR = char16_t*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

using WNDENUMPROC = BOOL (*)(HWND hwnd, LPARAM lParam);

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;

// Calls lpEnumFunc for every descendant of hWndParent, depth first: each child is followed by its
// own descendants, and the children of one window come in stacking order, bottom first. Stops as
// soon as the callback returns FALSE. Returns the callback's last answer (FALSE also when the
// parent cannot be read or has no descendants).
BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam);

// Copies the class part of the window's WM_CLASS into lpClassName as UTF-16: at most nMaxCount - 1
// code units followed by a NUL. Returns the number of code units copied without the NUL, or 0 when
// the window or its class cannot be read or the buffer has no room.
int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);

// The program's own windows are laid out in logical pixels, which the toolkit shows at `factor`
// device pixels each (the display's resolution over 96 dpi). Once the factor is set, the positions
// and sizes that SetWindowPos takes and GetWindowRect answers are logical as well, as the system
// does for a program that knows nothing of pixel density: each coordinate and each size is
// multiplied by the factor and rounded to the nearest device pixel (halves away from zero), the way
// the toolkit places its own windows, so that a size read from a control and given to another
// program's window covers the same device pixels as the control. The default, 1, changes nothing.
void SetLogicalScale(double factor);
double LogicalScale();

// Moves and sizes a window; SWP_NOMOVE keeps its position, SWP_NOSIZE its size, SWP_NOZORDER its
// place in the stacking order (without it, the window goes just above hWndInsertAfter, or to the
// top when that is 0). Returns FALSE, changing nothing, when the window no longer exists.
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);

// TRUE when hWnd is a descendant (child, grandchild, ...) of hWndParent.
BOOL IsChild(HWND hWndParent, HWND hWnd);

// TRUE while hWnd names an existing window.
BOOL IsWindow(HWND hWnd);

struct RECT {
    int32_t left, top, right, bottom;
};

constexpr UINT GA_PARENT = 1;
constexpr UINT GA_ROOT = 2;

// The root window of the screen.
HWND GetDesktopWindow();

// GA_PARENT: the window's parent (the desktop window for a top-level window). GA_ROOT: the
// outermost ancestor below the desktop window, which for a managed top-level window is the frame
// that the window manager put around it. 0 when the window does not exist.
HWND GetAncestor(HWND hwnd, UINT gaFlags);

// The window's outer rectangle, border included, in screen coordinates (logical, see
// SetLogicalScale: the corner and the size each divided by the factor and rounded). FALSE when the window does
// not exist.
BOOL GetWindowRect(HWND hWnd, RECT* lpRect);

// The window that has the keyboard (the X input focus); 0 when none has it.
HWND GetFocus();

// Gives the keyboard to hWnd (an unmapped window cannot take it). Returns the window that had it
// before, 0 when none had it or hWnd could not take it.
HWND SetFocus(HWND hWnd);

}  // namespace winapi
