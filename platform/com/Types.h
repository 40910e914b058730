// SPDX-License-Identifier: AGPL-3.0-or-later
// The basic types of the automation runtime: failure codes, identifiers, text and truth values.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace com {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using UINT = std::uint32_t;
using WORD = std::uint16_t;
using LCID = std::uint32_t;
using DISPID = std::int32_t;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using VARIANT_BOOL = std::int16_t;

// All 16 bits are set, so a comparison with 1 or with C++ true fails; test against VARIANT_FALSE
// instead.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// The sign bit alone marks failure, so S_FALSE (1) counts as success and a test against S_OK is
// stricter than this one.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Values from 0x80000000 up do not fit a positive HRESULT; the cast keeps the bits, so 0x80004005
// becomes -2147467259.
constexpr HRESULT MakeHResult(std::uint32_t value) { return static_cast<HRESULT>(value); }
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t code)
{
    // Zero stays S_OK, and a code that is already negative passes unchanged, so converting twice
    // does no harm. Otherwise the low 16 bits are kept: 1722 is 0x6BA and gives 0x800706BA.
    return code == 0 || static_cast<HRESULT>(code) < 0 ? static_cast<HRESULT>(code)
                                                        : MakeHResult((code & 0xFFFF) | 0x80070000u);
}

// The codes this runtime, its transport and the server produce. Each has a text in FormatMessageW.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
constexpr HRESULT E_PENDING = MakeHResult(0x8000000A);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
// The codes that begin with 0x8007 have the form HRESULT_FROM_WIN32 builds: 5 gives this one, and
// 87 (0x57) gives E_INVALIDARG.
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005);
constexpr HRESULT CO_E_SERVER_STOPPING = MakeHResult(0x80080008);
constexpr HRESULT MK_E_UNAVAILABLE = MakeHResult(0x800401E3);
constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108);
constexpr HRESULT RPC_E_SERVERFAULT = MakeHResult(0x80010105);
constexpr HRESULT RPC_E_TIMEOUT = MakeHResult(0x8001011F);
constexpr HRESULT RPC_E_INVALID_DATA = MakeHResult(0x8001010F);
// Despite the S in its name this is a failure: the conversion sets the top bit, so FAILED() is
// true for it.
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = HRESULT_FROM_WIN32(1722);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003);
constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009);
constexpr HRESULT ERROR_FILE_NOT_FOUND_HR = HRESULT_FROM_WIN32(2);
constexpr HRESULT ERROR_PATH_NOT_FOUND_HR = HRESULT_FROM_WIN32(3);
constexpr HRESULT ERROR_INVALID_WINDOW_HANDLE_HR = HRESULT_FROM_WIN32(1400);

// The members default to zero, so a fresh GUID equals GUID_NULL. The first three fields are
// numbers in the host's byte order, while Data4 keeps its bytes in text order.
struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend constexpr bool operator==(const GUID& a, const GUID& b)
    {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
            return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i])
                return false;
        return true;
    }
    // Orders by the first field that differs and answers false for equal values, the strict order
    // that std::map and sorting need.
    friend constexpr bool operator<(const GUID& a, const GUID& b)
    {
        if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
        if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
        if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
        return false;
    }
};
using CLSID = GUID;
using IID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const GUID&;
using REFIID = const GUID&;

constexpr GUID GUID_NULL{};

namespace detail {
constexpr int HexDigit(char c)
{
    // Written as plain comparisons so that it can run at compile time, which std::tolower cannot.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
}  // namespace detail

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional). Returns false on any other form.
template <class Char>
constexpr bool ParseGuid(std::basic_string_view<Char> s, GUID& out)
{
    // 38 is 36 characters and two braces. A single brace makes 37, which the next length check
    // refuses.
    if (s.size() == 38) {
        if (s.front() != '{' || s.back() != '}')
            return false;
        s = s.substr(1, 36);
    }
    if (s.size() != 36)
        return false;
    std::uint8_t bytes[16] = {};
    size_t b = 0;
    // A dash moves i by one and a digit pair by two. The groups have even lengths, so a pair never
    // straddles a dash, the last one is read at 34 and 35, and exactly 16 bytes are filled.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-')
                return false;
            ++i;
            continue;
        }
        // Checked before the cast, because narrowing a wide character could turn it into a digit:
        // U+0130 would be cut to 0x30, which is '0'.
        int hi = s[i] < 128 ? detail::HexDigit(static_cast<char>(s[i])) : -1;
        int lo = s[i + 1] < 128 ? detail::HexDigit(static_cast<char>(s[i + 1])) : -1;
        if (hi < 0 || lo < 0)
            return false;
        bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    // The text has the highest byte first, so "2C66" becomes 0x2C66 on any host. out is written
    // only from here on, so a failed parse leaves it untouched.
    out.Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
    out.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    out.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        out.Data4[i] = bytes[8 + i];
    return true;
}

// A GUID from a literal, checked at compile time.
consteval GUID MakeGuid(const char* text)
{
    GUID g;
    // Reaching the throw during constant evaluation is a compile error, so a malformed literal
    // never gets as far as a running program.
    if (!ParseGuid(std::string_view(text), g))
        throw "malformed GUID literal";
    return g;
}

// Registry form: braces and upper-case hexadecimal groups.
std::string GuidToString(const GUID& g);

// The interface identifier of an interface type, declared next to the interface with COM_INTERFACE_ID.
template <class I>
struct InterfaceTraits;

// InterfaceTraits has no general definition, so using this with a type that lacks COM_INTERFACE_ID
// fails to compile.
template <class I>
constexpr const IID& IID_OF = InterfaceTraits<I>::iid;

// The specialisation must be seen before the first use of IID_OF for that interface. The semicolon
// comes from the place of use.
#define COM_INTERFACE_ID(Interface, text)                    \
    template <>                                              \
    struct com::InterfaceTraits<Interface> {                 \
        static constexpr com::IID iid = com::MakeGuid(text); \
    }

}  // namespace com
