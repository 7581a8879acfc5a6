#include "dvk_tool/DVKTool.h"

int main(int argc, char** argv)
{
    return DvkToolMain(argc, argv);
}
