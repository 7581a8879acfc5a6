/*
 * Stand-in for FTDI's D2XX library: the two listing calls, answering from a
 * script of adapters named by ZTK_SIM_FTD2XX_SCRIPT. Each line of the script
 * is one of
 *   adapter <type> <id> <location id> <serial number> <description>
 *                      (tab-separated; numbers in any C base; the serial may
 *                      be empty or longer than its 16-byte field, which is
 *                      then filled to the brim without a terminator)
 *   fail-create        FT_CreateDeviceInfoList answers status 1
 *   fail-list          FT_GetDeviceInfoList answers status 1
 *   extra <n>          FT_GetDeviceInfoList reports n devices more than it
 *                      was given room for (and fills only that room)
 *   claim <n>          FT_CreateDeviceInfoList reports n devices, whatever
 *                      is attached (a faulty library or bus)
 * STAND_IN_PARTIAL leaves FT_GetDeviceInfoList out.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_ADAPTERS 32

struct node {
    uint32_t flags;
    uint32_t type;
    uint32_t id;
    uint32_t location_id;
    char serial_number[16];
    char description[64];
    void *handle;
};

struct adapter {
    uint32_t type, id, location_id;
    char serial_number[64];
    char description[128];
};

static struct adapter adapters[MAX_ADAPTERS];
static uint32_t adapter_count;
static int fail_create, fail_list;
static uint32_t extra;
static int has_claim;
static uint32_t claimed;

static char *next_field(char **cursor)
{
    char *field = *cursor;
    if (field == NULL)
        return "";
    char *tab = strchr(field, '\t');
    if (tab != NULL) {
        *tab = '\0';
        *cursor = tab + 1;
    } else {
        *cursor = NULL;
    }
    return field;
}

static void read_script(void)
{
    adapter_count = 0;
    fail_create = fail_list = 0;
    extra = 0;
    has_claim = 0;
    const char *path = getenv("ZTK_SIM_FTD2XX_SCRIPT");
    FILE *script = path != NULL ? fopen(path, "r") : NULL;
    if (script == NULL)
        return;
    char line[512];
    while (fgets(line, sizeof(line), script) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        if (strcmp(line, "fail-create") == 0) {
            fail_create = 1;
        } else if (strcmp(line, "fail-list") == 0) {
            fail_list = 1;
        } else if (strncmp(line, "extra ", 6) == 0) {
            extra = (uint32_t)strtoul(line + 6, NULL, 0);
        } else if (strncmp(line, "claim ", 6) == 0) {
            has_claim = 1;
            claimed = (uint32_t)strtoul(line + 6, NULL, 0);
        } else if (strncmp(line, "adapter\t", 8) == 0 && adapter_count < MAX_ADAPTERS) {
            char *cursor = line + 8;
            struct adapter *a = &adapters[adapter_count++];
            a->type = (uint32_t)strtoul(next_field(&cursor), NULL, 0);
            a->id = (uint32_t)strtoul(next_field(&cursor), NULL, 0);
            a->location_id = (uint32_t)strtoul(next_field(&cursor), NULL, 0);
            snprintf(a->serial_number, sizeof(a->serial_number), "%s", next_field(&cursor));
            snprintf(a->description, sizeof(a->description), "%s", next_field(&cursor));
        }
    }
    fclose(script);
}

uint32_t FT_CreateDeviceInfoList(uint32_t *count)
{
    read_script();
    if (fail_create)
        return 1;
    *count = has_claim ? claimed : adapter_count;
    return 0;
}

#ifndef STAND_IN_PARTIAL
static void copy_field(char *field, size_t size, const char *text)
{
    size_t length = strlen(text);
    memcpy(field, text, length < size ? length + 1 : size);
}

uint32_t FT_GetDeviceInfoList(struct node *nodes, uint32_t *count)
{
    if (fail_list)
        return 1;
    uint32_t room = *count;
    uint32_t filled = adapter_count < room ? adapter_count : room;
    for (uint32_t i = 0; i < filled; ++i) {
        memset(&nodes[i], 0, sizeof(nodes[i]));
        nodes[i].type = adapters[i].type;
        nodes[i].id = adapters[i].id;
        nodes[i].location_id = adapters[i].location_id;
        copy_field(nodes[i].serial_number, sizeof(nodes[i].serial_number), adapters[i].serial_number);
        copy_field(nodes[i].description, sizeof(nodes[i].description), adapters[i].description);
    }
    *count = filled + extra;
    return 0;
}
#endif
