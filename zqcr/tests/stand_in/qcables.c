/* A stand-in for the cables plug-in: cable modules and chips whose CR words
 * are derived from their address. Written in C against the library's
 * header, as a plug-in is. STAND_IN_PARTIAL leaves one function out. */

#include <string.h>

#include "zqcr/tests/stand_in/stand_in_qcables.h"
#include "zqcr/zqcr.h"

/* The single record shared by every function in this file. Tests set its inputs (module_page,
   missing_bytes, chip_id, chip_id_word, cdb_status) and read back its counters and the last values
   passed in. */
struct stand_in_record stand_in_record;

/* Each address gives its own word that a test can recompute, for example address 0 gives
   0xc0ffee00 and address 4 gives 0xc0ffee04. */
static uint32_t word_at(unsigned int address)
{
    return address ^ 0xc0ffee00u;
}

int qcables_open(mfile* mf, int port)
{
    stand_in_record.opens++;
    stand_in_record.port = port;
    /* Marks the handle as a cable handle so callers take the cable path. */
    mf->access_type = ACCESS_CABLE;
    return 0;
}

int qcables_close(mfile* mf)
{
    (void)mf;
    stand_in_record.closes++;
    return 0;
}

int qcables_read4(mfile* mf, unsigned int address, uint32_t* value)
{
    (void)mf;
    /* With a module page set, any address inside the page's byte size reads word address / 4, so
       addresses 8 through 11 all read module_page[2]. Addresses past the page fall back to
       word_at. */
    if (stand_in_record.module_page_set && address < sizeof(stand_in_record.module_page)) {
        *value = stand_in_record.module_page[address / 4];
        return 0;
    }
    *value = word_at(address);
    return 0;
}

int qcables_write4(mfile* mf, unsigned int address, uint32_t value)
{
    (void)mf;
    /* Only the most recent write is kept; earlier ones are overwritten. */
    stand_in_record.last_write_address = address;
    stand_in_record.last_write_value = value;
    return 0;
}

int qcables_read4_block(mfile* mf, unsigned int address, void* data, int length)
{
    (void)mf;
    /* Only whole words of the first length - missing_bytes bytes are filled, and the rest of data
       is left untouched. For example, length 16 with missing_bytes 4 fills three words and returns
       4, and a return of 0 means every byte moved. */
    int moved = length - stand_in_record.missing_bytes;
    for (int i = 0; i + 4 <= moved; i += 4) {
        uint32_t word = word_at(address + (unsigned int)i);
        memcpy((char*)data + i, &word, 4);
    }
    return stand_in_record.missing_bytes;
}

int qcables_write4_block(mfile* mf, unsigned int address, void* data, int length)
{
    (void)mf;
    (void)address;
    (void)data;
    (void)length;
    /* Moves nothing and reports the same shortfall as a block read. */
    return stand_in_record.missing_bytes;
}

int qcables_read_bytes(void) { return 0; }
int qcables_write_bytes(void) { return 0; }

int qcables_chip_open(mfile* mf, int chip_index, int chip_sub_index)
{
    stand_in_record.chip_opens++;
    stand_in_record.chip_index = chip_index;
    stand_in_record.chip_sub_index = chip_sub_index;
    mf->access_type = ACCESS_CABLE_CHIP;
    /* The chip id comes from the record, so a test chooses it before opening the chip. */
    mf->cable_chip_id = stand_in_record.chip_id;
    return 0;
}

#ifndef STAND_IN_PARTIAL
int qcables_chip_close(mfile* mf)
{
    (void)mf;
    return 0;
}
#endif

int qcables_chip_read4(mfile* mf, unsigned int address, uint32_t* value)
{
    /* A nonzero chip_id_word answers this one address. When it is zero, the read falls through to
       the cable read like any other address. */
    if (address == 0xf0014 && stand_in_record.chip_id_word != 0) {
        *value = stand_in_record.chip_id_word;
        return 0;
    }
    return qcables_read4(mf, address, value);
}

int qcables_chip_write4(mfile* mf, unsigned int address, uint32_t value)
{
    return qcables_write4(mf, address, value);
}

int qcables_chip_read4_block(mfile* mf, unsigned int address, void* data, int length)
{
    /* Any shortfall becomes -1, but the words that did move are still written to data. */
    return qcables_read4_block(mf, address, data, length) == 0 ? 0 : -1;
}

int qcables_chip_write4_block(mfile* mf, unsigned int address, void* data, int length)
{
    return qcables_write4_block(mf, address, data, length) == 0 ? 0 : -1;
}

/* Registers of chips that frame them themselves: a GET answers 0xcd bytes. */
int cdb_maccess_reg(mfile* mf, uint16_t reg_id, int method, void* data, uint32_t size, int* reg_status)
{
    (void)mf;
    stand_in_record.cdb_accesses++;
    stand_in_record.cdb_register_id = reg_id;
    stand_in_record.cdb_method = method;
    stand_in_record.cdb_size = size;
    /* Only method 1 fills the buffer; other methods just record the access. The call itself always
       returns 0 and reports the test's chosen status. */
    if (method == 1) {
        memset(data, 0xcd, size);
    }
    *reg_status = stand_in_record.cdb_status;
    return 0;
}
