// Shows the device access library on a device behind the simulated remote
// device server, whose port ztk_sim_remote_server passes in
// ZTK_SIM_REMOTE_PORT: the open over the SSH plug-in or TCP, the server's
// version, the hardware id, CR words and blocks, an address space, a register
// through the firmware's mailbox, the I2C secondaries, and names the open refuses.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zqcr/zqcr.h"

int main()
{
    const char* port = std::getenv("ZTK_SIM_REMOTE_PORT");
    if (port == nullptr) {
        std::fprintf(stderr, "run me under ztk_sim_remote_server\n");
        return 2;
    }
    std::string name = std::string("127.0.0.1:") + port + ",zq4123_pci_cr0";
    mfile* mf = mdev_open(name.c_str());
    if (mf == nullptr) {
        std::printf("%s: %s\n", name.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("%s: open over %s, server version %d.%d, access type 0x%x, kind 0x%x\n", name.c_str(),
                mf->remote.over_ssh ? "the SSH plug-in" : "TCP", mf->remote_major, mf->remote_minor, mf->access_type,
                mf->kind);
    std::printf("hardware id 0x%x rev %u\n", mf->hw_dev_id, mf->hw_rev);

    uint32_t word = 0;
    mread4(mf, 0x1000, &word);
    std::printf("word at 0x1000: 0x%08x\n", word);
    std::vector<uint8_t> block(1030), back(1030);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i * 7);
    }
    int written = mwrite4_block(mf, 0x8000, block.data(), 1030);
    int read = mread4_block(mf, 0x8000, back.data(), 1030);
    std::printf("block of 1030 bytes (transfers of %d): %d written, %d read back, %s\n", mdev_block_chunk_size(mf),
                written, read, back == block ? "equal" : "DIFFERENT");
    std::printf("address space 3: %s\n", mdev_set_address_space(mf, 3) == 0 ? "selected" : "refused");
    mdev_set_address_space(mf, 2);

    // Through the firmware's mailbox: one "I" request from version 1.5 on,
    // the mailbox's words before.
    uint8_t image[64] = {0xca, 0xfe, 0xf0, 0x0d};
    int status = 0;
    int set = maccess_reg(mf, 0x9042, 2, image, sizeof(image), sizeof(image), sizeof(image), &status);
    std::memset(image, 0, sizeof(image));
    int get = maccess_reg(mf, 0x9042, 1, image, sizeof(image), sizeof(image), sizeof(image), &status);
    std::printf("register 0x9042: SET %d, GET %d, first bytes %02x%02x%02x%02x\n", set, get, image[0], image[1],
                image[2], image[3]);

    uint8_t present[128] = {};
    if (mdev_scan_i2c_secondaries(mf, present) == 0) {
        std::printf("I2C secondaries:");
        for (int secondary = 0; secondary < 128; ++secondary) {
            if (present[secondary]) {
                std::printf(" 0x%02x", secondary);
            }
        }
        std::printf("\n");
    }
    std::printf("close: %d\n", mdev_close(mf));

    for (const std::string& refused : {std::string("127.0.0.1:") + port + ",no_such_device",
                                       std::string("127.0.0.1:http,zq4123_pci_cr0")}) {
        errno = 0;
        mfile* none = mdev_open(refused.c_str());
        std::printf("%s: %s\n", refused.c_str(), none == nullptr ? std::strerror(errno) : "opened?");
        mdev_close(none);
    }
    return 0;
}
