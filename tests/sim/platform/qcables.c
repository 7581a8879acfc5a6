/*
 * Stand-in for the cables plug-in: a cable module is the platform device of
 * its port (ZTK_SIM_CABLE), a transceiver chip the device of its chip index
 * (ZTK_SIM_CABLE_CHIP); their words and registers are the device model's.
 * Written in C against the library's header, as a plug-in is.
 *
 * Faults: an injected fault of a word or open function is its result; of a
 * block function, the number of bytes it leaves undone (so is the record's
 * missing_bytes). STAND_IN_PARTIAL leaves one function out.
 */

#include <string.h>

#include "tests/sim/platform/platform_bus.h"
#include "tests/sim/platform/stand_in_qcables.h"
#include "zqcr/zqcr.h"

struct stand_in_record stand_in_record;

/* Which device each open handle reaches; chips are never closed through the
 * plug-in, so the newest entry of a handle counts. */
#define HANDLES 32
static struct {
    const mfile* mf;
    int kind;
    unsigned int index;
} handles[HANDLES];
static unsigned int next_handle;

static void remember(const mfile* mf, int kind, unsigned int index)
{
    handles[next_handle % HANDLES].mf = mf;
    handles[next_handle % HANDLES].kind = kind;
    handles[next_handle % HANDLES].index = index;
    next_handle++;
}

static int lookup(const mfile* mf, int kind, unsigned int* index)
{
    for (unsigned int i = 0; i < HANDLES; ++i) {
        unsigned int at = (next_handle - 1 - i) % HANDLES;
        if (handles[at].mf == mf && handles[at].kind == kind) {
            *index = handles[at].index;
            return 1;
        }
    }
    return 0;
}

static void forget(const mfile* mf)
{
    for (unsigned int i = 0; i < HANDLES; ++i) {
        if (handles[i].mf == mf) {
            handles[i].mf = NULL;
        }
    }
}

static int read_word(const char* function, int kind, mfile* mf, unsigned int address, uint32_t* value)
{
    int injected = 0;
    unsigned int index = 0;
    if (ztk_sim_platform_call(function, &injected)) {
        return injected;
    }
    if (!lookup(mf, kind, &index)) {
        return -1;
    }
    return ztk_sim_platform_read(kind, index, address, value);
}

static int write_word(const char* function, int kind, mfile* mf, unsigned int address, uint32_t value)
{
    int injected = 0;
    unsigned int index = 0;
    stand_in_record.last_write_address = address;
    stand_in_record.last_write_value = value;
    if (ztk_sim_platform_call(function, &injected)) {
        return injected;
    }
    if (!lookup(mf, kind, &index)) {
        return -1;
    }
    return ztk_sim_platform_write(kind, index, address, value);
}

/* Moves the words of a block but the bytes left undone: the count of bytes
 * not moved, or -1 when the device refuses a word. */
static int move_block(const char* function, int kind, mfile* mf, unsigned int address, void* data, int length,
                      int writing)
{
    int undone = stand_in_record.missing_bytes;
    int injected = 0;
    unsigned int index = 0;
    if (ztk_sim_platform_call(function, &injected)) {
        undone = injected;
    }
    if (!lookup(mf, kind, &index) || length < 0) {
        return -1;
    }
    if (undone > length) {
        undone = length;
    }
    for (int i = 0; i + 4 <= length - undone; i += 4) {
        uint32_t word = 0;
        if (writing) {
            memcpy(&word, (char*)data + i, 4);
            if (ztk_sim_platform_write(kind, index, address + (unsigned int)i, word) != 0) {
                return -1;
            }
        } else {
            if (ztk_sim_platform_read(kind, index, address + (unsigned int)i, &word) != 0) {
                return -1;
            }
            memcpy((char*)data + i, &word, 4);
        }
    }
    return undone;
}

int qcables_open(mfile* mf, int port)
{
    int injected = 0;
    stand_in_record.opens++;
    stand_in_record.port = port;
    if (ztk_sim_platform_call("qcables_open", &injected)) {
        return injected;
    }
    remember(mf, ZTK_SIM_CABLE, (unsigned int)port);
    mf->access_type = ACCESS_CABLE;
    return 0;
}

int qcables_close(mfile* mf)
{
    stand_in_record.closes++;
    forget(mf);
    return 0;
}

int qcables_read4(mfile* mf, unsigned int address, uint32_t* value)
{
    return read_word("qcables_read4", ZTK_SIM_CABLE, mf, address, value);
}

int qcables_write4(mfile* mf, unsigned int address, uint32_t value)
{
    return write_word("qcables_write4", ZTK_SIM_CABLE, mf, address, value);
}

int qcables_read4_block(mfile* mf, unsigned int address, void* data, int length)
{
    return move_block("qcables_read4_block", ZTK_SIM_CABLE, mf, address, data, length, 0);
}

int qcables_write4_block(mfile* mf, unsigned int address, void* data, int length)
{
    return move_block("qcables_write4_block", ZTK_SIM_CABLE, mf, address, data, length, 1);
}

int qcables_read_bytes(void) { return 0; }
int qcables_write_bytes(void) { return 0; }

int qcables_chip_open(mfile* mf, int chip_index, int chip_sub_index)
{
    int injected = 0;
    stand_in_record.chip_opens++;
    stand_in_record.chip_index = chip_index;
    stand_in_record.chip_sub_index = chip_sub_index;
    if (ztk_sim_platform_call("qcables_chip_open", &injected)) {
        return injected;
    }
    remember(mf, ZTK_SIM_CABLE_CHIP, (unsigned int)chip_index);
    mf->access_type = ACCESS_CABLE_CHIP;
    mf->cable_chip_id = stand_in_record.chip_id;
    return 0;
}

#ifndef STAND_IN_PARTIAL
int qcables_chip_close(mfile* mf)
{
    forget(mf);
    return 0;
}
#endif

int qcables_chip_read4(mfile* mf, unsigned int address, uint32_t* value)
{
    if (address == 0xf0014 && stand_in_record.chip_id_word != 0) {
        *value = stand_in_record.chip_id_word;
        return 0;
    }
    return read_word("qcables_chip_read4", ZTK_SIM_CABLE_CHIP, mf, address, value);
}

int qcables_chip_write4(mfile* mf, unsigned int address, uint32_t value)
{
    return write_word("qcables_chip_write4", ZTK_SIM_CABLE_CHIP, mf, address, value);
}

int qcables_chip_read4_block(mfile* mf, unsigned int address, void* data, int length)
{
    return move_block("qcables_chip_read4_block", ZTK_SIM_CABLE_CHIP, mf, address, data, length, 0) == 0 ? 0 : -1;
}

int qcables_chip_write4_block(mfile* mf, unsigned int address, void* data, int length)
{
    return move_block("qcables_chip_write4_block", ZTK_SIM_CABLE_CHIP, mf, address, data, length, 1) == 0 ? 0 : -1;
}

/* Registers of chips that frame them themselves, answered by the chip's
 * register store: the register status goes out, the result is 0 when the
 * chip answered at all. */
int cdb_maccess_reg(mfile* mf, uint16_t reg_id, int method, void* data, uint32_t size, int* reg_status)
{
    int injected = 0;
    unsigned int index = 0;
    stand_in_record.cdb_accesses++;
    stand_in_record.cdb_register_id = reg_id;
    stand_in_record.cdb_method = method;
    stand_in_record.cdb_size = size;
    if (ztk_sim_platform_call("cdb_maccess_reg", &injected)) {
        return injected;
    }
    if (!lookup(mf, ZTK_SIM_CABLE_CHIP, &index)) {
        return -1;
    }
    int status = ztk_sim_platform_register(ZTK_SIM_CABLE_CHIP, index, method, reg_id, (uint8_t*)data, size);
    if (status < 0) {
        return -1;
    }
    *reg_status = status;
    return 0;
}
