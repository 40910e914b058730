// SPDX-License-Identifier: AGPL-3.0-or-later
// Panels: windowed controls with a beveled border and a centred caption. A panel always has a
// native window of its own, so that other programs can show windows inside it; its caption is
// also the title of that window, where tools outside the program can read it.
#pragma once

#include "platform/forms/Controls.h"

namespace forms {

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* AOwner);

    TBevelCut BevelInner() const noexcept { return bevelInner_; }
    TBevelCut BevelOuter() const noexcept { return bevelOuter_; }
    int BevelWidth() const noexcept { return bevelWidth_; }
    void SetBevelInner(TBevelCut value);
    void SetBevelOuter(TBevelCut value);
    void SetBevelWidth(int value);

    TRect ClientRect() const override;

private:
    class PanelWidget;

    void CaptionChanged() override;
    void HandleCreated() override;

    TBevelCut bevelInner_ = bvNone;
    TBevelCut bevelOuter_ = bvRaised;
    int bevelWidth_ = 1;
};

}  // namespace forms
