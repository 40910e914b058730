// SPDX-License-Identifier: AGPL-3.0-or-later
// The viewer's part in links to outside a document: the server only tells of a click on one
// (LinkActivated), and the viewer hands the web's and mail's addresses to the desktop's opener.
// Every other kind (file:, a launch action's program, JavaScript) is ignored: a PDF must not be
// able to run anything by being clicked.
#pragma once

#include <string>

// Whether the viewer hands `uri` to the opener: http, https and mailto addresses (the scheme in
// any case), of printable ASCII, and nothing else.
bool OpensOutsideLink(const std::string& uri);

// The program that opens an address, called with the address as its one argument, never through a
// shell: "xdg-open", or FOLIO_LINK_OPENER where that is set (for tests).
std::string LinkOpenerProgram();

// Hands `uri` to the opener when OpensOutsideLink allows it; does nothing otherwise.
void OpenOutsideLink(const std::string& uri);
