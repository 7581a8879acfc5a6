#include "dvk_tool/DVKTool.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

int main(int argc, char** argv)
{
    if (!ztk_core::OpenDevNullOnClosedStandardDescriptors()) {
        return 255;
    }
    return DvkToolMain(argc, argv);
}
