// SPDX-License-Identifier: AGPL-3.0-or-later
// Writes one D-Bus service file per class of the server into a folder, from the classes' one table
// (Imports/Folio_Interfaces.h) and the transport's naming of classes on the bus, so that neither is
// written down a second time for the bus:
//
//   folio-make-service-files <folder> <server executable>
//
// The build runs it twice: for the build tree, with the server just built, and for the install,
// with a placeholder that the install replaces by the server's installed path.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> <server executable>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (const auto& c : folio::kFolioClasses) {
        const std::string name = com::bus::ClassBusName(c.clsid);
        std::ofstream file(folder / (name + ".service"));
        file << "[D-BUS Service]\nName=" << name << "\nExec=" << argv[2] << "\n";
        if (!file.flush()) {
            std::fprintf(stderr, "%s: cannot write %s.service in %s\n", argv[0], name.c_str(), argv[1]);
            return 1;
        }
    }
    return 0;
}
