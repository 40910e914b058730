// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/com/Marshal.h"

#include <algorithm>
#include <mutex>

#include "platform/com/Runtime.h"

namespace com::wire {
namespace detail {

// Brackets and spaces are dropped wherever they stand and commas end a name, so "(a, b, pResult)"
// gives a, b, pResult, and "()" gives an empty list. MakeMethod relies on the order: it takes the
// last name for the out parameter.
std::vector<std::string> SplitNames(const char* list)
{
    std::vector<std::string> names;
    std::string current;
    for (const char* p = list; *p; ++p) {
        char c = *p;
        if (c == '(' || c == ')' || c == ' ')
            continue;
        if (c == ',') {
            if (!current.empty())
                names.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next name.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        names.push_back(std::move(current));
    return names;
}

}  // namespace detail

namespace {

struct InterfaceTable {
    std::mutex mutex;
    std::vector<const InterfaceInfo*> interfaces;
};
InterfaceTable& table()
{
    // Built on first use, so an interface can register during static initialization, whatever the
    // order of the source files.
    static InterfaceTable t;
    return t;
}

}  // namespace

// Keeps the pointer, not a copy, so the record must outlive its use here. Registering the same
// record twice leaves one entry.
void RegisterInterface(const InterfaceInfo* info)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (std::find(t.interfaces.begin(), t.interfaces.end(), info) == t.interfaces.end())
        t.interfaces.push_back(info);
}

const InterfaceInfo* FindInterface(REFIID iid)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    for (auto* i : t.interfaces)
        if (i->iid == iid)
            return i;
    return nullptr;
}

// Returns a copy made under the lock, so the caller can walk it while others register.
std::vector<const InterfaceInfo*> RegisteredInterfaces()
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.interfaces;
}

HRESULT EmitSignalWith(const InterfaceInfo& info, size_t signal, IUnknown* source,
                       const std::function<HRESULT(Writer&)>& write)
{
    if (!source || signal >= info.signals.size())
        return E_INVALIDARG;
    Transport* transport = CoGetTransport();
    return transport ? transport->EmitSignal(info, signal, source, write) : S_FALSE;
}

}  // namespace com::wire
