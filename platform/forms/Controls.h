// SPDX-License-Identifier: AGPL-3.0-or-later
// Controls: components with a place on a form. A control lives in a toolkit widget of its own; a
// windowed control (TWinControl) can hold other controls and gives them their places when it is
// aligned or resized, in the order top, bottom, left, right, then client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "platform/forms/Classes.h"
#include "platform/forms/Graphics.h"


namespace forms {

class TWinControl;

using TNotifyEvent = std::function<void(TComponent* Sender)>;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    int Width() const noexcept { return Right - Left; }
    int Height() const noexcept { return Bottom - Top; }
    bool operator==(const TRect&) const = default;
};

class TControl : public TComponent {
public:
    ~TControl() override;

    TWinControl* Parent() const noexcept { return parent_; }
    void SetParent(TWinControl* parent);

    int Left() const noexcept { return left_; }
    int Top() const noexcept { return top_; }
    int Width() const noexcept { return width_; }
    int Height() const noexcept { return height_; }
    void SetBounds(int left, int top, int width, int height);
    TRect BoundsRect() const noexcept { return {left_, top_, left_ + width_, top_ + height_}; }

    TAlign Align() const noexcept { return align_; }
    void SetAlign(TAlign align);

    const std::u16string& Caption() const noexcept { return caption_; }
    void SetCaption(std::u16string caption);

    bool Visible() const noexcept { return visible_; }
    void SetVisible(bool visible);

    // What the control says of itself: the tip shown while the pointer rests on it, and the name
    // by which screen readers and other assistive programs call it.
    const std::u16string& Hint() const noexcept { return hint_; }
    void SetHint(std::u16string hint);
    const std::u16string& AccessibleName() const noexcept { return accessibleName_; }
    void SetAccessibleName(std::u16string name);

    // The toolkit's widget that shows this control; null once the form's window is gone.
    QWidget* Widget() const noexcept { return widget_; }

protected:
    // Takes the widget, which this control owns until its parent widget is destroyed.
    TControl(TComponent* AOwner, QWidget* widget);

    virtual void CaptionChanged() {}
    virtual void BoundsChanged() {}
    // Puts the control's widget where the bounds say; old is where it was.
    virtual void ApplyBounds(const TRect& old);
    // Takes bounds that the widget already has (the user moved or sized a window).
    void StoreBounds(int left, int top, int width, int height);

    // Runs an event handler; an exception that escapes it goes to the application's report.
    void Dispatch(const std::function<void()>& handler);

    QPointer<QWidget> widget_;

private:
    friend class TWinControl;

    TWinControl* parent_ = nullptr;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    TAlign align_ = alNone;
    std::u16string caption_;
    std::u16string hint_;
    std::u16string accessibleName_;
    bool visible_ = true;
};

class TWinControl : public TControl {
public:
    ~TWinControl() override;

    int ControlCount() const noexcept { return static_cast<int>(controls_.size()); }
    TControl* Controls(int index) const { return controls_.at(static_cast<size_t>(index)); }

    // Position in the parent's Tab order; -1 until the control has been given one.
    int TabOrder() const noexcept { return tabOrder_; }
    void SetTabOrder(int order);
    bool TabStop() const noexcept { return tabStop_; }
    void SetTabStop(bool value);

    // The native window of the control, created on first request: the 32-bit X window id.
    uint32_t Handle();
    bool HandleAllocated() const;

    // The area inside the control's border where its aligned children go, in its own coordinates.
    virtual TRect ClientRect() const;

    // Gives every aligned child its place inside ClientRect, then lets each windowed child do the
    // same for its own children.
    void AlignControls();

    // The windowed controls that Tab steps through, in order: each control in its parent's
    // TabOrder, followed by its own children.
    std::vector<TWinControl*> TabOrderList() const;

protected:
    TWinControl(TComponent* AOwner, QWidget* widget);

    void BoundsChanged() override;
    // Called once the control has a native window; a derived class may label it there.
    virtual void HandleCreated() {}

private:
    friend class TControl;

    std::vector<TControl*> controls_;
    int tabOrder_ = -1;
    bool tabStop_ = false;
    bool aligning_ = false;
};

}  // namespace forms
