#pragma once

// Which product an open device is: its hardware device id and revision, read
// the way its access type allows, looked up in the table of device models.
// Results and messages are those the trace tool and the resource-dump
// library rely on; messages go to standard output.

#include <stdint.h>

#include "zqcr/zqcr.h"

extern "C" {

typedef struct device_model_entry {
    int32_t dm_id;
    uint32_t hw_dev_id;
    int32_t hw_rev; /* -1 matches any revision */
    uint32_t pci_dev_id;
    const char* name;
    int32_t port_count;
    int32_t model_class;
} device_model_entry;

/* The models in lookup order, ended by the terminator row (dm id -1,
 * "Unknown Device"). */
extern const device_model_entry device_model_table[];

/* The first row of the dm id, else the terminator row. */
const device_model_entry* device_model_by_dm(int32_t dm_id);
/* The first row of the hw id (minus 1 when rma is nonzero) whose revision is
 * -1 or rev, else the terminator row. */
const device_model_entry* device_model_by_hw_id(uint32_t hw_id, int32_t rev, int rma);
/* 3 (QSFP), 4 (CMIS) or 5 (SFP) for the low byte of a cable's identifier; -1
 * for any other. */
int cable_family_of_identifier(uint32_t identifier);

/* Fills the dm id, hw id and revision; 3 when the id was looked up (dm id -1
 * when the table has no row for it), 0 for cables and cable chips, 1 when
 * a cable or chip could not be identified, 2 when the id word could not be
 * read. */
int read_device_model(mfile* mf, int32_t* dm_id, uint32_t* hw_id, uint32_t* hw_rev);
/* read_device_model and a refresh of the handle's device-information object
 * for the id read; 0 when identified, 1 or 41 otherwise. Callers pass a dm
 * id of -1 and zero id and revision. */
int identify_device(mfile* mf, int32_t* dm_id, uint32_t* hw_id, uint32_t* hw_rev);
/* 1 when the device is in the flash-less recovery mode, else 0. */
int device_in_dormel_mode(mfile* mf);

int dm_is_linqor3_family(int32_t dm_id);
int dm_is_selvar(int32_t dm_id);
int dm_is_selvar2(int32_t dm_id);
int dm_is_gpu_family(int32_t dm_id);

}
