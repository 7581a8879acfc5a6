#pragma once

// Plug-in libraries the device access library loads at run time from the
// plug-in directory (ztk_lib_location in /etc/ztk/ztk.conf, "/usr" by default).

#include "zqcr/zqcr.h"

#ifdef __cplusplus
extern "C" {
#endif

enum zqcr_plugin_index {
    ZQCR_PLUGIN_CABLES = 0,
    ZQCR_PLUGIN_CABLES_AGAIN = 1, /* the same library, tried when index 0 fails */
    ZQCR_PLUGIN_REG_ACCESS = 2,
    ZQCR_PLUGIN_SSH = 4
};

/* Slots of the cables plug-in (counted from 1). */
enum zqcr_cables_slot {
    QCABLES_OPEN = 1,
    QCABLES_CLOSE,
    QCABLES_READ4,
    QCABLES_WRITE4,
    QCABLES_READ4_BLOCK,
    QCABLES_WRITE4_BLOCK,
    QCABLES_READ_BYTES,
    QCABLES_WRITE_BYTES,
    QCABLES_CHIP_OPEN,
    QCABLES_CHIP_CLOSE,
    QCABLES_CHIP_READ4,
    QCABLES_CHIP_WRITE4,
    QCABLES_CHIP_READ4_BLOCK,
    QCABLES_CHIP_WRITE4_BLOCK,
    QCABLES_CDB_MACCESS_REG
};

/* Slots of the register-access tunnel plug-in and of the SSH plug-in. */
enum zqcr_reg_access_slot { REG_ACCESS_MDDT = 1, REG_ACCESS_MGIR = 3 };
enum zqcr_ssh_slot {
    SSH_SET_UP_CLIENT_CONNECTION = 1,
    SSH_SHUT_DOWN,
    SSH_WRITE,
    SSH_READ,
    SSH_REMOVE_HOST,
    SSH_ADD_HOST,
    SSH_READ_BOUNDED /* optional: null when the plug-in does not export it */
};

/* The plug-in's function in slot (counted from 1), or null. */
void* zqcr_plugin_function(const zqcr_plugin* plugin, int slot);

/* Loads the library of a plug-in index and resolves all its functions:
 * the block, or null. An optional function the library lacks leaves its
 * slot null. */
zqcr_plugin* load_plugin(int index);
/* 1 for a null block; otherwise closes the library, frees the block, 0. */
int unload_plugin(zqcr_plugin* plugin);
/* The handle's plugin becomes the register-access tunnel plug-in. */
void load_reg_access_plugin(mfile* mf);

/* Where the library of a plug-in index is looked for: 0 and the path, or -1. */
int zqcr_plugin_path(int index, char* path, int size);

#ifdef __cplusplus
}
#endif
