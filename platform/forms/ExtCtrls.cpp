// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/forms/ExtCtrls.h"

#include <QEvent>
#include <QPainter>
#include <QWidget>
#include <QWindow>

namespace forms {

// Draws the panel from the panel's own fields at each paint, so a setter only has to store its
// value and call update().
class TPanel::PanelWidget : public QWidget {
public:
    explicit PanelWidget(TPanel* panel) : panel_(panel)
    {
        // Gives the panel a native window of its own, which HandleCreated needs in order to set a
        // title.
        setAttribute(Qt::WA_NativeWindow);
        setFocusPolicy(Qt::NoFocus);
        setAutoFillBackground(true);
    }

protected:
    bool event(QEvent* e) override
    {
        // The native window may come with the form's, without anyone asking the panel for it.
        if (e->type() == QEvent::WinIdChange && internalWinId() != 0)
            panel_->HandleCreated();
        return QWidget::event(e);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QRect r = rect();
        const int bw = panel_->bevelWidth_;
        // Draws one bevel, then shrinks r by its width, so the inner bevel lies inside the outer
        // one and the caption is centred in what remains. bvNone takes no room; bvSpace takes the
        // width but draws nothing.
        auto frame = [&](TBevelCut cut) {
            if (cut == bvNone)
                return;
            if (cut != bvSpace) {
                const QColor topLeft = ToQColor(cut == bvRaised ? clBtnHighlight : clBtnShadow);
                const QColor bottomRight = ToQColor(cut == bvRaised ? clBtnShadow : clBtnHighlight);
                // Each turn draws a ring one pixel wide, one pixel further in than the last.
                for (int i = 0; i < bw; ++i) {
                    const QRect f = r.adjusted(i, i, -i, -i);
                    p.setPen(topLeft);
                    p.drawLine(f.topLeft(), f.topRight());
                    p.drawLine(f.topLeft(), f.bottomLeft());
                    p.setPen(bottomRight);
                    p.drawLine(f.bottomLeft(), f.bottomRight());
                    p.drawLine(f.topRight(), f.bottomRight());
                }
            }
            r.adjust(bw, bw, -bw, -bw);
        };
        frame(panel_->bevelOuter_);
        frame(panel_->bevelInner_);
        if (!panel_->Caption().empty()) {
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, QString::fromStdU16String(panel_->Caption()));
        }
    }

private:
    TPanel* panel_;
};

TPanel::TPanel(TComponent* AOwner) : TWinControl(AOwner, nullptr)
{
    // Created here rather than passed to the base because it needs this; SetBounds must follow so
    // that the size reaches the widget.
    widget_ = new PanelWidget(this);
    SetBounds(0, 0, 185, 41);
}

TRect TPanel::ClientRect() const
{
    int inset = 0;
    if (bevelOuter_ != bvNone)
        inset += bevelWidth_;
    if (bevelInner_ != bvNone)
        inset += bevelWidth_;
    // Keeps the area from turning inside out on a small panel: with an inset of 4 and a width of
    // 6, Right is 4 rather than 2, giving a width of 0.
    return {inset, inset, std::max(inset, Width() - inset), std::max(inset, Height() - inset)};
}

void TPanel::SetBevelInner(TBevelCut value)
{
    bevelInner_ = value;
    // The bevels determine ClientRect, so the children must be placed anew as well as the frame
    // repainted.
    AlignControls();
    if (widget_)
        widget_->update();
}

void TPanel::SetBevelOuter(TBevelCut value)
{
    bevelOuter_ = value;
    AlignControls();
    if (widget_)
        widget_->update();
}

void TPanel::SetBevelWidth(int value)
{
    // The width is at least 1; a panel without a frame is had through bvNone instead.
    bevelWidth_ = std::max(1, value);
    AlignControls();
    if (widget_)
        widget_->update();
}

void TPanel::CaptionChanged()
{
    if (!widget_)
        return;
    widget_->update();
    // Does not force a native window into being just for its title; when one is created later,
    // HandleCreated reads the caption then.
    if (HandleAllocated())
        HandleCreated();
}

void TPanel::HandleCreated()
{
    // May run several times for one window, from Handle(), the widget's event and caption changes,
    // so it must stay harmless to repeat.
    if (widget_ && widget_->windowHandle() != nullptr)
        widget_->windowHandle()->setTitle(QString::fromStdU16String(Caption()));
}

}  // namespace forms
