// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/com/BStr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace com {

BSTR SysAllocString(const OLECHAR* psz)
{
    if (!psz)
        return nullptr;
    UINT n = 0;
    while (psz[n])
        ++n;
    return SysAllocStringLen(psz, n);
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    // Refuses a length whose byte count would not fit the 32-bit prefix; the largest accepted is
    // 2147483643 characters.
    if (ui > (std::numeric_limits<std::uint32_t>::max() - 8) / 2)
        return nullptr;
    // Three characters take 12 bytes: 4 for the length, 6 of text and 2 for the NUL. The caller
    // gets offset 4, not the start of the block, so only SysFreeString can release it.
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + (size_t(ui) + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    std::uint32_t bytes = ui * sizeof(OLECHAR);
    std::memcpy(block, &bytes, sizeof bytes);
    auto* text = reinterpret_cast<OLECHAR*>(block + sizeof(std::uint32_t));
    if (strIn)
        std::memcpy(text, strIn, size_t(ui) * sizeof(OLECHAR));
    else
        std::memset(text, 0, size_t(ui) * sizeof(OLECHAR));
    text[ui] = 0;
    return text;
}

// Reads the stored byte count, so NULs inside the text count as characters.
UINT SysStringLen(BSTR bstr)
{
    if (!bstr)
        return 0;
    std::uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(bstr) - sizeof bytes, sizeof bytes);
    return bytes / sizeof(OLECHAR);
}

void SysFreeString(BSTR bstrString)
{
    if (bstrString)
        std::free(reinterpret_cast<unsigned char*>(bstrString) - sizeof(std::uint32_t));
}

}  // namespace com
