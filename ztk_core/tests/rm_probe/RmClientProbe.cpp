// A program that uses the resource-manager client as the package's programs
// do, with the C library's own calls: started by the tests with the
// simulated driver preloaded.

#include <cstdint>
#include <cstdio>

#include "ztk_core/device/rm_driver/RmClient.h"

int main()
{
    uint32_t client = 0;
    TqStatus status = TqRmAllocRoot(&client);
    printf("root: %s\n", tqstatusToString(status));
    if (status != TQ_OK) {
        return 1;
    }
    uint32_t device[14] = {0, client};
    printf("device: %s\n", tqstatusToString(TqRmAlloc(client, client, 0xde000001, 0x80, device)));
    uint32_t subdevice = 0;
    printf("subdevice: %s\n", tqstatusToString(TqRmAlloc(client, 0xde000001, 0xde000002, 0x2080, &subdevice)));
    uint32_t minor[2] = {0x300, 0};
    status = TqRmControl(client, client, 0x3D07, minor, sizeof(minor));
    printf("minor: %s %u\n", tqstatusToString(status), minor[1]);
    printf("free: %s\n", tqstatusToString(TqRmFree(client, client, client)));
    return 0;
}
