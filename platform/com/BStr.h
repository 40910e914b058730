// SPDX-License-Identifier: AGPL-3.0-or-later
// BSTR: UTF-16 text with its length in bytes stored in the four bytes before the first character,
// and a NUL after the last. A null BSTR is the empty text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/com/Types.h"

namespace com {

BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
UINT SysStringLen(BSTR bstr);
void SysFreeString(BSTR bstrString);

inline std::u16string_view BstrView(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }

// Owns one BSTR; frees it when it goes.
class BStr {
public:
    BStr() noexcept = default;
    explicit BStr(std::u16string_view text) : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    BStr(const BStr& other) : BStr(other.View()) {}
    BStr(BStr&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
    ~BStr() { SysFreeString(b_); }
    BStr& operator=(BStr other) noexcept
    {
        std::swap(b_, other.b_);
        return *this;
    }

    static BStr Adopt(BSTR b) noexcept
    {
        BStr r;
        r.b_ = b;
        return r;
    }
    [[nodiscard]] BSTR Detach() noexcept { return std::exchange(b_, nullptr); }
    BSTR Get() const noexcept { return b_; }
    // Frees what is held and hands out the place for an out parameter.
    BSTR* ReleaseAndGetAddressOf() noexcept
    {
        SysFreeString(std::exchange(b_, nullptr));
        return &b_;
    }
    std::u16string_view View() const noexcept { return BstrView(b_); }
    std::u16string Str() const { return std::u16string(View()); }

private:
    BSTR b_ = nullptr;
};

}  // namespace com
