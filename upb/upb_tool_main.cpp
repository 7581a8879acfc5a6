// upb_tool: one command to the USB-to-peripheral bridge per run.

#include "upb/UPBTool.h"

int main(int argc, char* argv[])
{
    return UpbToolMain(argc, argv);
}
