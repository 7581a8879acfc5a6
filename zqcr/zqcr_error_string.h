#pragma once

#include <cstdint>

// The message of a status code of the device access library; "Unknown error
// code" for any number that is not one. The text is static: never freed,
// never changed.
const char* zqcr_error_string(uint32_t code);
