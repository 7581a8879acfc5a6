#pragma once

/*
 * The records the switch operating system's register library takes with a
 * raw register access. The library defines them; a program fills them.
 * Plain C, so that the library's side can be built against it too.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The register image and its length in bytes. */
struct tnd_reg_buffer {
    uint8_t* image;
    uint16_t length;
};

/* Access commands of a register message. */
enum { TND_ACCESS_GET = 3, TND_ACCESS_SET = 4 };

struct tnd_reg_message {
    uint32_t access_command; /* TND_ACCESS_GET or TND_ACCESS_SET */
    uint8_t device;          /* the switch's device number */
    uint8_t reserved8;
    uint32_t reserved32;
};

/* The first argument of the register library's init. */
enum { TND_ACCESS_REG_INIT_MODE = 265 };

#ifdef __cplusplus
}
#endif
