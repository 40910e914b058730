// SPDX-License-Identifier: AGPL-3.0-or-later
// The viewer's part in links to outside a document: the server only tells of a click on one
// (LinkActivated), and the viewer hands the web's and mail's addresses to the desktop's opener.
// Every other kind (file:, a launch action's program, JavaScript) is ignored: a PDF must not be
// able to run anything by being clicked.
#pragma once

#include <memory>
#include <string>

#include "platform/com/Bus.h"

class QSocketNotifier;

// Whether the viewer hands `uri` to the opener: http, https and mailto addresses (the scheme in
// any case), of printable ASCII, and nothing else.
bool OpensOutsideLink(const std::string& uri);

class TLinkOpener {
public:
    TLinkOpener();
    ~TLinkOpener();

    // Listens to the links clicked in the view of the document view object behind `view` (a proxy),
    // instead of any listened to before. Nothing happens for an object that is not on a bus.
    void Watch(com::IUnknown* view);

    // The program that opens an address, called with the address as its one argument, never
    // through a shell: "xdg-open", or FOLIO_LINK_OPENER where that is set (for tests).
    static std::string Opener();

private:
    void Activated(const std::string& uri);

    std::unique_ptr<com::bus::SignalListener> FListener;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::string FBus, FPeer, FPath;
};
