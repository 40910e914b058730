// SPDX-License-Identifier: AGPL-3.0-or-later
// The viewer's entry: the command line, the application object, the main window, the event loop.
#include <cstdio>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "platform/com/Bus.h"
#include "platform/com/Paths.h"

namespace {

const char kUsage[] =
    "Usage: folioview [FILE]\n"
    "Shows a PDF document in a window, pages through it, zooms it and prints it.\n"
    "With FILE, opens that document at start, as the Open button (Button1) does.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "The buttons, from top to bottom, and their keys:\n"
    "  Button1  open a document                                   Ctrl+O\n"
    "  Button2  previous page                                     Page Up\n"
    "  Button3  next page                                         Page Down\n"
    "  Button4  actual size (100 %)                               Ctrl+1\n"
    "  Button5  fit the width of what the page draws              Ctrl+2\n"
    "  Button6  print every page on the default printer, no dialog (no key)\n"
    "Ctrl+W and Ctrl+Q close the window. Page Up and Page Down click their buttons while the\n"
    "document's view does not have the keyboard; in the view they read up and down the page.\n"
    "In the view, links go to their place (Alt+Left and Alt+Right go back and forward), Ctrl+plus,\n"
    "Ctrl+minus and the wheel with Ctrl zoom, Ctrl+0 shows the whole page; web and mail links go\n"
    "to xdg-open.\n";

// What the command line asks for once the toolkit has taken its own options out of it.
struct Request {
    bool help = false;
    bool version = false;
    std::string error;
    std::vector<std::string> files;
};

Request Parse(int argc, char** argv)
{
    Request request;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "-h" || arg == "--help")) {
            request.help = true;
        } else if (options && arg == "--version") {
            request.version = true;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            // The toolkit's own options (-display, -platform ...) are taken out before the files
            // are looked at; anything else that looks like an option is a mistake.
            request.error = "unknown option " + arg;
        } else {
            request.files.push_back(arg);
        }
    }
    if (request.error.empty() && request.files.size() > 1)
        request.error = "only one FILE can be given";
    return request;
}

}  // namespace

int main(int argc, char** argv)
{
    // Help and version need no display, so they are answered before the toolkit starts.
    const Request early = Parse(argc, argv);
    if (early.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (early.version) {
        std::printf("folioview %s\n", FOLIO_VERSION);
        return 0;
    }
    // The document server is another process, reached over the session bus; nothing connects
    // until a command first needs the server.
    auto& bus = com::bus::UseSessionBus();
    // A file to open needs the server: the bus starts it while the toolkit and the window start.
    if (early.error.empty() && !early.files.empty())
        bus.StartServer(folio::CLASS_FolioAVDoc);
    try {
        forms::TApplication application(argc, argv);
        const Request request = Parse(argc, argv);
        if (!request.error.empty()) {
            std::fprintf(stderr, "folioview: %s\n%s", request.error.c_str(), kUsage);
            return 2;
        }
        forms::Application->Initialize();
        forms::Application->SetMainFormOnTaskBar(true);
        forms::Application->CreateForm(Form1);
        if (!request.files.empty()) {
            // Whole, as the dialog would give it: the dialog proposes it next time from its own folder.
            const std::u16string path = forms::FromUtf8(com::AbsolutePath(request.files.front()));
            forms::Application->QueueHandler(Form1, [path] { Form1->OpenFile(path); });
        }
        forms::Application->Run();
    } catch (const forms::Exception& e) {
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "folioview", e.what());
        return 1;
    }
    return 0;
}
