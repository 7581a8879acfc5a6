// upb_tool: one command to the USB-to-peripheral bridge per run.

#include <exception>
#include <iostream>

#include "upb/UPBTool.h"

int main(int argc, char* argv[])
{
    try {
        UPBTool tool;
        tool.Run(argc, argv);
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
        return 1;
    }
    return 0;
}
