#pragma once

// The walk over dvk_tool's command line, apart from main so that the tests
// can run it in a process of their own whose device calls reach simulated
// I2C masters.

int DvkToolMain(int argc, char** argv);
