// SPDX-License-Identifier: AGPL-3.0-or-later
// A form's layout as data: one table per form class lists the form's settings and, row by row in
// creation order, each component with its field, parent, settings and event bindings. Loading the
// table creates the components, binds the fields and handlers, aligns the controls and sets the
// Tab order, then tells every component that it has been loaded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/forms/Dialogs.h"
#include "platform/forms/ExtCtrls.h"
#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls.h"

namespace forms {

template <class F>
using THandler = void (F::*)(TComponent* Sender);
template <class F>
using TCloseHandler = void (F::*)(TComponent* Sender, TCloseAction& Action);

// A form's font as the layout gives it. Like every text of a layout, the face name is a view of a
// literal; the form keeps its own copy.
struct TFontSettings {
    std::u16string_view Name = u"Tahoma";
    int Height = -11;
    TFontCharset Charset = DEFAULT_CHARSET;
    TColor Color = clWindowText;
    TFontStyles Style;
};

template <class F>
struct TFormSettings {
    int Left = 0;
    int Top = 0;
    int ClientWidth = 320;
    int ClientHeight = 240;
    std::u16string_view Caption = {};
    TPosition Position = poDefaultPosOnly;
    TBorderIcons BorderIcons{biSystemMenu, biMinimize, biMaximize};
    TColor Color = clBtnFace;
    TFontSettings Font = {};
    bool Scaled = true;
    TCloseHandler<F> OnClose = nullptr;
    THandler<F> OnResize = nullptr;
};

// Settings of a control; a width or height of -1 keeps the class's default. Parent names a panel
// field of the form, or nothing for the form itself.
template <class F>
struct TPanelSettings {
    TPanel* F::*Parent = nullptr;
    TAlign Align = alNone;
    int Left = 0;
    int Top = 0;
    int Width = -1;
    int Height = -1;
    std::u16string_view Caption = {};
    std::optional<TBevelCut> BevelInner = {};
    std::optional<TBevelCut> BevelOuter = {};
    int TabOrder = -1;
};

template <class F>
struct TButtonSettings {
    TPanel* F::*Parent = nullptr;
    int Left = 0;
    int Top = 0;
    int Width = -1;
    int Height = -1;
    std::u16string_view Caption = {};
    THandler<F> OnClick = nullptr;
    int TabOrder = -1;
};

template <class F>
struct TLayoutRow {
    std::function<TComponent*(F& form)> Create;
};

template <class F>
struct TFormLayout {
    TFormSettings<F> Form;
    std::vector<TLayoutRow<F>> Rows;
};

namespace layout_detail {

template <class F>
TWinControl* ParentOf(F& form, TPanel* F::*parent)
{
    return parent == nullptr ? static_cast<TWinControl*>(&form) : static_cast<TWinControl*>(form.*parent);
}

inline void Place(TControl& c, TWinControl* parent, int left, int top, int width, int height)
{
    c.SetBounds(left, top, width < 0 ? c.Width() : width, height < 0 ? c.Height() : height);
    c.SetParent(parent);
}

}  // namespace layout_detail

template <class F>
TLayoutRow<F> Panel(std::u16string_view name, TPanel* F::*field, std::type_identity_t<TPanelSettings<F>> s)
{
    return {[name, field, s](F& form) -> TComponent* {
        auto* panel = new TPanel(&form);
        panel->BeginLoading();
        panel->Name = std::u16string(name);
        form.*field = panel;
        if (s.BevelInner)
            panel->SetBevelInner(*s.BevelInner);
        if (s.BevelOuter)
            panel->SetBevelOuter(*s.BevelOuter);
        panel->SetCaption(std::u16string(s.Caption));
        layout_detail::Place(*panel, layout_detail::ParentOf(form, s.Parent), s.Left, s.Top, s.Width, s.Height);
        panel->SetAlign(s.Align);
        panel->SetTabOrder(s.TabOrder);
        return panel;
    }};
}

template <class F>
TLayoutRow<F> Button(std::u16string_view name, TButton* F::*field, std::type_identity_t<TButtonSettings<F>> s)
{
    return {[name, field, s](F& form) -> TComponent* {
        auto* button = new TButton(&form);
        button->BeginLoading();
        button->Name = std::u16string(name);
        form.*field = button;
        button->SetCaption(std::u16string(s.Caption));
        layout_detail::Place(*button, layout_detail::ParentOf(form, s.Parent), s.Left, s.Top, s.Width, s.Height);
        button->SetTabOrder(s.TabOrder);
        if (s.OnClick != nullptr)
            button->OnClick = [&form, h = s.OnClick](TComponent* sender) { (form.*h)(sender); };
        return button;
    }};
}

// A component without a place on the form (a dialog, a server component), created as
// new C(form) and then given its settings.
template <class F, class C>
TLayoutRow<F> Component(std::u16string_view name, C* F::*field, std::function<void(C&)> settings = {})
{
    return {[name, field, settings](F& form) -> TComponent* {
        auto* component = new C(&form);
        component->BeginLoading();
        component->Name = std::u16string(name);
        form.*field = component;
        if (settings)
            settings(*component);
        return component;
    }};
}

template <class F>
void LoadLayout(F& form, const TFormLayout<F>& layout)
{
    const TFormSettings<F>& s = layout.Form;
    form.BeginLoading();
    form.SetBounds(s.Left, s.Top, s.ClientWidth, s.ClientHeight);
    form.SetCaption(std::u16string(s.Caption));
    form.SetPosition(s.Position);
    form.SetBorderIcons(s.BorderIcons);
    form.SetColor(s.Color);
    form.SetFont(TFont{.Name = std::u16string(s.Font.Name), .Height = s.Font.Height, .Charset = s.Font.Charset,
                       .Color = s.Font.Color, .Style = s.Font.Style});
    form.SetScaled(s.Scaled);
    if (s.OnClose != nullptr)
        form.OnClose = [&form, h = s.OnClose](TComponent* sender, TCloseAction& action) { (form.*h)(sender, action); };
    if (s.OnResize != nullptr)
        form.OnResize = [&form, h = s.OnResize](TComponent* sender) { (form.*h)(sender); };

    std::vector<TComponent*> created;
    for (const TLayoutRow<F>& row : layout.Rows)
        created.push_back(row.Create(form));
    form.AlignControls();
    form.UpdateTabOrder();
    for (TComponent* c : created)
        c->Loaded();
    form.Loaded();
}

}  // namespace forms
