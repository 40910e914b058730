// SPDX-License-Identifier: AGPL-3.0-or-later
// A document opened in a session in one step, for tests and benchmarks that drive the server's
// parts in their own process: the two steps that the document view object takes over the bus
// (the file read on the reader thread while the window is made, then shown), one after the other.
#pragma once

#include "server/document/DocumentSession.h"

namespace folio::server::test {

inline Result<Done, ServerError> openIn(DocumentSession& session, const OpenRequest& request, const CallerDisplay& caller = {})
{
    return session.finishOpen(*session.beginOpen(request, caller));
}

} // namespace folio::server::test
