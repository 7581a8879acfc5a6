// upb_tool: one command to the USB-to-peripheral bridge per run.

#include "upb/UPBTool.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

int main(int argc, char* argv[])
{
    if (!ztk_core::OpenDevNullOnClosedStandardDescriptors()) {
        return ztk_core::FinishStandardOutput(1, 1);
    }
    return ztk_core::FinishStandardOutput(UpbToolMain(argc, argv), 1);
}
