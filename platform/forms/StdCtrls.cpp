// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/forms/StdCtrls.h"

#include <QPushButton>

namespace forms {

// Wraps a Qt push button so that its clicks reach OnClick through Dispatch and caption changes
// reach its text.
TButton::TButton(TComponent* AOwner) : TWinControl(AOwner, nullptr)
{
    auto* button = new QPushButton();
    button->setAutoDefault(false);
    widget_ = button;
    // The button as context object ends the connection when the button is destroyed.
    QObject::connect(button, &QPushButton::clicked, button, [this] { Click(); });
    SetTabStop(true);
    SetBounds(0, 0, 75, 25);
}

void TButton::Click()
{
    if (OnClick)
        Dispatch([this] { OnClick(this); });
}

void TButton::CaptionChanged()
{
    if (auto* button = qobject_cast<QPushButton*>(widget_.data()))
        button->setText(QString::fromStdU16String(Caption()));
}

}  // namespace forms
