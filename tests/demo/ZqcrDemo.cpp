// Shows the device access library at work on the devices under /dev/dvk:
// the listing, opening by several name forms, the hardware id, CR words and
// blocks, address spaces, registers through the firmware's ICMD mailbox.
// Run it inside the simulated kernel module.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "zqcr/reg_access/reg_access_wrappers.h"
#include "zqcr/zqcr.h"

// Exercises the device access library on the devices under /dev/dvk: lists them, opens several
// name forms and reads each one's id and a CR word, then on one device writes and reads back a
// block, selects address spaces, tries an unaligned read and sets and gets registers. Results are
// printed, not checked; only a failed open of that last device ends with status 1.
int main()
{
    int count = 0;
    mdev_info* devices = mdev_list_info(0xffffff, &count, 1);
    std::printf("%d devices listed\n", count);
    for (int i = 0; i < count; ++i) {
        const mdev_info& d = devices[i];
        if (d.type == KIND_PCI) {
            std::printf("  %-28s %04x:%02x:%02x.%x  id %04x:%04x  config node %s\n", d.name, d.domain, d.bus, d.dev,
                        d.func, d.vendor_id, d.device_id, d.conf_dev_name);
        } else {
            std::printf("  %-28s kind 0x%x\n", d.name, d.type);
        }
    }
    mdev_info_free(devices, count);

    // A name that does not open prints errno's text, and the loop goes on to the next name.
    for (const char* name : {"/dev/dvk/zq4123_pci_cr0", "pciconf-0000:03:00.0", "rdma-krx5_0", "krx5_0", "0000:81:00.0"}) {
        mfile* mf = mdev_open(name);
        if (mf == nullptr) {
            std::printf("%s: %s\n", name, std::strerror(errno));
            continue;
        }
        uint32_t word = 0;
        read_device_id(mf, &word); // a user-level open reads no id itself
        mread4(mf, 0x1000, &word);
        std::printf("%-24s -> %s, access type 0x%x, hardware id 0x%x rev %u, word at 0x1000: 0x%08x\n", name,
                    mf->dev_name, mf->access_type, mf->hw_dev_id, mf->hw_rev, word);
        mdev_close(mf);
    }

    mfile* mf = mdev_open("pciconf-03:00.0");
    if (mf == nullptr) {
        return 1;
    }
    // 75 words are 300 bytes; the block calls take their size in bytes, and the last word written
    // is 0x1000 + 74 = 0x104a.
    uint32_t block[75];
    for (uint32_t i = 0; i < 75; ++i) {
        block[i] = 0x1000 + i;
    }
    int written = mwrite4_block(mf, 0x2000, block, sizeof(block));
    // Cleared so the words printed come from the read and not from what was written.
    std::memset(block, 0, sizeof(block));
    int read = mread4_block(mf, 0x2000, block, sizeof(block));
    std::printf("block of 300 bytes: %d written, %d read back, last word 0x%x\n", written, read, block[74]);
    std::printf("address space 3: %s; space 7: %s\n", mdev_set_address_space(mf, 3) == 0 ? "selected" : "refused",
                mdev_set_address_space(mf, 7) == 0 ? "selected" : "refused");
    uint32_t word = 0;
    // 0x1002 is not a multiple of 4; the result and errno's text are printed as they come.
    int result = mread4(mf, 0x1002, &word);
    std::printf("unaligned read: %d (%s)\n", result, std::strerror(errno));

    reg_access_hca_pmaos_reg_ext pmaos{};
    pmaos.module = 3;
    result = reg_access_pmaos(mf, 1, &pmaos);
    std::printf("PMAOS GET: %d, module %u admin status %u oper status %u\n", result, pmaos.module,
                pmaos.admin_status, pmaos.oper_status);
    uint8_t image[64] = {0xde, 0xad, 0xbe, 0xef};
    int status = 0;
    result = maccess_reg(mf, 0x9042, 2, image, sizeof(image), sizeof(image), sizeof(image), &status);
    // The SET above used method 2; the image is cleared so that the GET with method 1 shows what
    // the register holds.
    std::memset(image, 0, sizeof(image));
    int got = maccess_reg(mf, 0x9042, 1, image, sizeof(image), sizeof(image), sizeof(image), &status);
    std::printf("register 0x9042: SET %d, GET %d, first bytes %02x%02x%02x%02x; largest image %d bytes\n", result, got,
                image[0], image[1], image[2], image[3], mdev_max_reg_size(mf, 1));
    result = maccess_reg(mf, 0x9999, 1, image, 4, 4, 4, &status);
    std::printf("register 0x9999: %d, register status %d\n", result, status);
    mdev_close(mf);
    return 0;
}
