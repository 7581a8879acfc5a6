// upb_tool: one command to the USB-to-peripheral bridge per run.

#include <cstring>
#include <exception>
#include <iostream>

#include "upb/UPBTool.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

int main(int argc, char* argv[])
{
    UPBTool tool;
    try {
        tool.Run(argc, argv);
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
        // A device that did not open: the file (the name up to any '_'
        // suffix) and the system's reason.
        auto* failure = dynamic_cast<const ztk_core::ZtkGeneralException*>(&error);
        if (failure != nullptr && failure->GetCode() > 0) {
            const std::string path = tool.GetDeviceName().substr(0, tool.GetDeviceName().find('_'));
            std::cerr << (path.empty() ? "\"\"" : path) << ": " << std::strerror(failure->GetCode()) << std::endl;
        }
        return 1;
    }
    return 0;
}
