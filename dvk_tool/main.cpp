/*
 * Runs DvkToolMain with its status passed through FinishStandardOutput; the status is 255 when
 * standard-descriptor setup fails first.
 */
#include "dvk_tool/DVKTool.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

int main(int argc, char** argv)
{
    if (!ztk_core::OpenDevNullOnClosedStandardDescriptors()) {
        return ztk_core::FinishStandardOutput(255, 255);
    }
    return ztk_core::FinishStandardOutput(DvkToolMain(argc, argv), 255);
}
