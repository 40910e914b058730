// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/forms/Controls.h"

#include <algorithm>

#include <QWidget>

#include "platform/forms/Forms.h"

namespace forms {

// --- TControl ------------------------------------------------------------------------------------

TControl::TControl(TComponent* AOwner, QWidget* widget) : TComponent(AOwner), widget_(widget) {}

TControl::~TControl()
{
    // Leaving the parent first takes this control off its list, so the siblings are realigned
    // without it. The widget pointer is a QPointer: if the parent's widget has already destroyed
    // this one, it reads null and the delete does nothing.
    SetParent(nullptr);
    delete widget_.data();
}

void TControl::SetParent(TWinControl* parent)
{
    if (parent == parent_)
        return;
    if (parent_ != nullptr) {
        auto& siblings = parent_->controls_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        // parent_ still names the old parent here, but the list no longer holds this control, so
        // the remaining siblings close the gap.
        parent_->AlignControls();
    }
    parent_ = parent;
    if (parent_ == nullptr)
        return;
    parent_->controls_.push_back(this);
    // QWidget::setParent hides the widget and moves it to the new parent's origin, so geometry and
    // visibility must be applied again after it, in this order.
    if (widget_ && parent_->widget_) {
        widget_->setParent(parent_->widget_);
        widget_->setGeometry(left_, top_, width_, height_);
        widget_->setVisible(visible_);
    }
    parent_->AlignControls();
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    width = std::max(0, width);
    height = std::max(0, height);
    // Unchanged bounds end here, which keeps repeated alignment passes from laying out the whole
    // subtree again through BoundsChanged.
    if (left == left_ && top == top_ && width == width_ && height == height_)
        return;
    // Must be taken before the fields are overwritten; ApplyBounds overrides receive it as the
    // previous place.
    const TRect old = BoundsRect();
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    ApplyBounds(old);
    BoundsChanged();
    // A control that someone else moved may change where its aligned siblings go.
    if (parent_ != nullptr && align_ != alNone && !parent_->aligning_)
        parent_->AlignControls();
}

void TControl::ApplyBounds(const TRect&)
{
    if (widget_)
        widget_->setGeometry(left_, top_, width_, height_);
}

void TControl::StoreBounds(int left, int top, int width, int height)
{
    // A mere move needs no new layout, because children are placed in this control's own
    // coordinates. The widget is not touched, as it already has these bounds.
    const bool sized = width != width_ || height != height_;
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    if (sized)
        BoundsChanged();
}

void TControl::SetAlign(TAlign align)
{
    // Changing to alNone leaves the control at its last aligned place, while its siblings share
    // out the room it gave up.
    align_ = align;
    if (parent_ != nullptr)
        parent_->AlignControls();
}

void TControl::SetCaption(std::u16string caption)
{
    if (caption == caption_)
        return;
    caption_ = std::move(caption);
    CaptionChanged();
}

void TControl::SetHint(std::u16string hint)
{
    hint_ = std::move(hint);
    if (widget_)
        widget_->setToolTip(QString::fromStdU16String(hint_));
}

void TControl::SetAccessibleName(std::u16string name)
{
    accessibleName_ = std::move(name);
    if (widget_)
        widget_->setAccessibleName(QString::fromStdU16String(accessibleName_));
}

void TControl::SetVisible(bool visible)
{
    // Without a parent only the flag is stored, since showing a parentless widget would open it as
    // a window of its own; SetParent applies the flag later.
    visible_ = visible;
    if (widget_ && (parent_ != nullptr))
        widget_->setVisible(visible);
    if (parent_ != nullptr)
        parent_->AlignControls();
}

void TControl::Dispatch(const std::function<void()>& handler)
{
    RunHandler(this, handler);
}

// --- TWinControl ---------------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner, QWidget* widget) : TControl(AOwner, widget) {}

TWinControl::~TWinControl()
{
    // Children outlive their parent only when they were created before it; they are then left
    // without a parent, and their widgets went with the parent's.
    for (TControl* child : controls_)
        child->parent_ = nullptr;
    controls_.clear();
}

void TWinControl::SetTabOrder(int order)
{
    tabOrder_ = order;
}

void TWinControl::SetTabStop(bool value)
{
    // NoFocus also stops a click from giving the control the focus, not just the Tab key.
    tabStop_ = value;
    if (widget_)
        widget_->setFocusPolicy(value ? Qt::StrongFocus : Qt::NoFocus);
}

uint32_t TWinControl::Handle()
{
    if (!widget_)
        return 0;
    // Must be read before winId(), which creates the native window when there is none. That way
    // HandleCreated runs here only for the call that brought the window into being.
    const bool created = widget_->testAttribute(Qt::WA_WState_Created) && widget_->internalWinId() != 0;
    const auto id = static_cast<uint32_t>(widget_->winId());
    if (!created)
        HandleCreated();
    return id;
}

bool TWinControl::HandleAllocated() const
{
    // internalWinId() only looks, whereas winId() would create the window being asked about.
    return widget_ && widget_->internalWinId() != 0;
}

TRect TWinControl::ClientRect() const
{
    return {0, 0, Width(), Height()};
}

void TWinControl::BoundsChanged()
{
    AlignControls();
}

void TWinControl::AlignControls()
{
    // Placing a child can lead back here through SetBounds; the flag ends such a nested call while
    // r is still being shared out.
    if (aligning_)
        return;
    aligning_ = true;
    // r is the room still free, and each placed child cuts its share off. In a 200 by 100 area, an
    // alTop child 20 high gets (0, 0, 200, 20), an alLeft child 50 wide then gets (0, 20, 50, 80),
    // and an alClient child gets the rest, (50, 20, 150, 80). Within one pass the order of
    // controls_ decides who comes first.
    TRect r = ClientRect();
    for (TAlign pass : {alTop, alBottom, alLeft, alRight, alClient}) {
        for (TControl* c : controls_) {
            if (c->align_ != pass || !c->visible_)
                continue;
            switch (pass) {
            case alTop:
                c->SetBounds(r.Left, r.Top, r.Width(), c->height_);
                r.Top += c->height_;
                break;
            case alBottom:
                c->SetBounds(r.Left, r.Bottom - c->height_, r.Width(), c->height_);
                r.Bottom -= c->height_;
                break;
            case alLeft:
                c->SetBounds(r.Left, r.Top, c->width_, r.Height());
                r.Left += c->width_;
                break;
            case alRight:
                c->SetBounds(r.Right - c->width_, r.Top, c->width_, r.Height());
                r.Right -= c->width_;
                break;
            case alClient:
                // r is not reduced, so several alClient children all cover the same area.
                c->SetBounds(r.Left, r.Top, r.Width(), r.Height());
                break;
            case alNone:
                break;
            }
        }
    }
    aligning_ = false;
    // Children whose size did not change still lay out their own children once, so that a first
    // alignment reaches every level.
    for (TControl* c : controls_)
        if (auto* w = dynamic_cast<TWinControl*>(c))
            w->AlignControls();
}

std::vector<TWinControl*> TWinControl::TabOrderList() const
{
    std::vector<TWinControl*> children;
    for (TControl* c : controls_)
        if (auto* w = dynamic_cast<TWinControl*>(c))
            children.push_back(w);
    std::stable_sort(children.begin(), children.end(), [](const TWinControl* a, const TWinControl* b) {
        // Controls without an order come last, in creation order.
        const unsigned ka = static_cast<unsigned>(a->tabOrder_);
        // As unsigned, -1 becomes the largest value: orders 2, -1, 0 sort as 0, 2, -1. The stable
        // sort keeps equal orders in the sequence of controls_.
        const unsigned kb = static_cast<unsigned>(b->tabOrder_);
        return ka < kb;
    });
    std::vector<TWinControl*> list;
    // Each child is followed at once by its whole subtree: A holding A1 and A2, then B, gives A,
    // A1, A2, B. Hidden controls and those with TabStop false are listed too.
    for (TWinControl* child : children) {
        list.push_back(child);
        const std::vector<TWinControl*> inner = child->TabOrderList();
        list.insert(list.end(), inner.begin(), inner.end());
    }
    return list;
}

}  // namespace forms
