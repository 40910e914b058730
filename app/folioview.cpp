// SPDX-License-Identifier: AGPL-3.0-or-later
// The viewer's entry: the application object, the main window, the event loop.
#include <cstdio>

#include "app/Unit1.h"
#include "platform/com/Bus.h"

int main(int argc, char** argv)
{
    // The document server is another process, reached over the session bus; nothing connects
    // until a command first needs the server.
    com::bus::UseSessionBus();
    try {
        forms::TApplication application(argc, argv);
        forms::Application->Initialize();
        forms::Application->SetMainFormOnTaskBar(true);
        forms::Application->CreateForm(Form1);
        forms::Application->Run();
    } catch (const forms::Exception& e) {
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "folioview", e.what());
        return 1;
    }
    return 0;
}
