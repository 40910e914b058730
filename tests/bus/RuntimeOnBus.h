// SPDX-License-Identifier: AGPL-3.0-or-later
// The automation runtime of a test process on a private bus of its own, set up once per process by
// the test's global environment: the bus with the given names activatable, made this process's
// session bus, and the runtime initialised with the interfaces registered.
#pragma once

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "tests/bus/ActivationBus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folio::test {

// The bus names of all of the server's classes.
inline std::vector<std::string> ServerClassNames()
{
    std::vector<std::string> names;
    for (const auto& c : kFolioClasses)
        names.push_back(com::bus::ClassBusName(c.clsid));
    return names;
}

// Starts the bus on which `names` start `exec`, and the runtime on it; StopRuntimeOnBus ends both.
inline ActivationBus* StartRuntimeOnBus(const std::vector<std::string>& names, const std::string& exec)
{
    auto* bus = new ActivationBus(names, exec);
    com::OleInitialize(nullptr);
    RegisterFolioInterfaces();
    com::bus::UseSessionBus();
    return bus;
}

inline void StopRuntimeOnBus(ActivationBus* bus)
{
    com::OleUninitialize();
    delete bus;
}

// A new object of the class `clsid`, wherever it is served, asked for as `I`; null on failure.
template <class I>
com::ComPtr<I> create(com::REFCLSID clsid)
{
    com::ComPtr<I> object;
    EXPECT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER | com::CLSCTX_LOCAL_SERVER, com::IID_OF<I>,
                                    object.ReleaseAndGetVoidAddressOf()),
              com::S_OK);
    return object;
}

// `dispatch` asked for as `I`; null where `dispatch` is.
template <class I>
com::ComPtr<I> as(const com::ComPtr<com::IDispatch>& dispatch)
{
    com::ComPtr<I> object;
    if (dispatch) {
        EXPECT_EQ(dispatch.As(&object), com::S_OK);
    }
    return object;
}

// The description of the error the last failed call left, taking it.
inline std::u16string lastDescription()
{
    com::ErrorFields fields;
    return com::TakeErrorInfo(&fields) ? fields.description : std::u16string();
}

}  // namespace folio::test
