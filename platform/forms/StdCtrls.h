// SPDX-License-Identifier: AGPL-3.0-or-later
// Push buttons.
#pragma once

#include "platform/forms/Controls.h"

namespace forms {

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* AOwner);

    TNotifyEvent OnClick;

    // Runs OnClick as a click of the user would.
    void Click();

private:
    void CaptionChanged() override;
};

}  // namespace forms
