#pragma once

/*
 * The tools HCR: the command register of the two device ids without an ICMD
 * mailbox, seven words in CR space with a go bit, a 288-byte mailbox beside
 * them and a hardware semaphore. Every exchange runs on the handle's paired
 * PCI node (mdev_switch_node before and after).
 */

#include <stdint.h>

#include "zqcr/zqcr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the mailbox beside the command words. */
#define TOOLS_HCR_MAILBOX_SIZE 288u

/* The seven words of one command. */
typedef struct tools_hcr_record {
    uint64_t in_param;
    uint64_t out_param;
    uint32_t input_modifier;
    uint16_t token;
    uint16_t opcode;         /* 12 bits */
    uint8_t opcode_modifier; /* 4 bits */
    uint8_t event;           /* 1 bit */
    uint8_t status;
} tools_hcr_record;

/* Internal result of a command that finished with a non-zero status; it is
 * always mapped through the status table before it leaves this part. */
#define TOOLS_HCR_COMMAND_STATUS 770

/* 0, ME_CRSPACE_ACCESS_ERROR, ME_TOOLS_HCR_BUSY, ME_TOOLS_HCR_TIMEOUT or
 * TOOLS_HCR_COMMAND_STATUS; on success the record holds the words read back. */
int tools_hcr_send(mfile* mf, tools_hcr_record* record);
/* Opcode 0x70 (eight mailbox bytes) with the parameter; a mapped code. */
int tools_hcr_command(mfile* mf, uint32_t input_modifier, const uint8_t parameter[8]);
/* take 1 takes the semaphore, take 0 gives it back. */
int tools_hcr_semaphore(mfile* mf, int take);
/* Whether the HCR answers commands: 0 when it does. */
int tools_hcr_query(mfile* mf);
/* Whether the mailbox takes block writes: 0, or ME_TOOLS_HCR_NOT_SUPPORTED. */
int tools_hcr_probe(mfile* mf);
/* One command with a mailbox image at start (a multiple of 8). */
int tools_hcr_mailbox_command(mfile* mf, uint32_t input_modifier, uint16_t opcode, uint8_t opcode_modifier,
                              int start, void* data, uint32_t write_length, uint32_t read_length, int skip_write,
                              int block_mode);
/* The register transport: a TLV packet through opcode 0x3b. */
int tools_hcr_access_reg(mfile* mf, uint8_t* packet, uint32_t write_length, uint32_t read_length);

#ifdef __cplusplus
}
#endif
