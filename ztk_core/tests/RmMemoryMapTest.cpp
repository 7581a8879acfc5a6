// GPU memory objects mapped into the process and released again.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ztk_core/device/rm_driver/RmMemoryMap.h"
#include "ztk_core/tests/RmDriverFixture.h"

namespace ztk_test {
namespace {

// Handle of the memory object each test allocates.
constexpr uint32_t kMemory = 0xde000004;

uintptr_t PageOf(const void* address)
{
    // Rounds down to the start of the page by masking, which relies on the page size being a power
    // of two.
    return reinterpret_cast<uintptr_t>(address) & ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1);
}

// Whether the page holding address is mapped at all.
bool Mapped(uintptr_t page)
{
    // msync reports ENOMEM only for an unmapped range. Any other result, including success on a
    // PROT_NONE page, counts as mapped.
    return msync(reinterpret_cast<void*>(page), 1, MS_ASYNC) == 0 || errno != ENOMEM;
}

class RmMemoryMapTest : public RmDriverTest {
protected:
    uint32_t AllocMemory(uint32_t client, uint32_t parent, uint32_t handle, uint64_t size)
    {
        // The parent handle goes at byte 0 and the 64-bit size at byte 64. A failed allocation is
        // only reported through EXPECT, and the handle is returned either way.
        uint8_t params[128] = {};
        std::memcpy(params, &parent, 4);
        std::memcpy(params + 64, &size, 8);
        EXPECT_EQ(TqRmAlloc(client, parent, handle, 0x3E, params), TQ_OK);
        return handle;
    }
};

TEST_F(RmMemoryMapTest, TwoMappingsOfOneMemoryShareItsBytesAndUnmappingFreesEveryPage)
{
    const long page = sysconf(_SC_PAGESIZE);
    uint32_t client = AllocGpu();
    AllocMemory(client, kDevice, kMemory, 4 * page);
    void* tail = nullptr;
    // From inside the first page across into the second.
    ASSERT_EQ(TqRmMapMemory(client, kDevice, kMemory, page - 16, 32, &tail, 0), TQ_OK);
    // With 4096-byte pages, offset 4080 must come back at an address whose remainder by 4096 is
    // 4080, keeping the in-page position.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tail) % page, static_cast<uintptr_t>(page - 16));
    std::memcpy(tail, "sixteen bytes...and sixteen more", 32);
    void* whole = nullptr;
    ASSERT_EQ(TqRmMapMemory(client, kDevice, kMemory, 0, 2 * page, &whole, 1), TQ_OK);
    // A second, separate mapping of the same memory shows the bytes written through the first.
    EXPECT_EQ(std::memcmp(static_cast<char*>(whole) + page - 16, "sixteen bytes...and sixteen more", 32), 0);
    EXPECT_EQ(driver.DriverMappings(), 2);

    const uintptr_t first = PageOf(tail);
    ASSERT_EQ(TqRmUnmapMemory(client, kDevice, kMemory, tail, 0), TQ_OK);
    EXPECT_FALSE(Mapped(first));
    EXPECT_FALSE(Mapped(first + page));  // the last page too
    // Unmapping the same address twice fails the second time.
    EXPECT_EQ(TqRmUnmapMemory(client, kDevice, kMemory, tail, 0), TQ_ERR_OPERATING_SYSTEM);
    EXPECT_EQ(driver.DriverMappings(), 1);
    // Freeing the memory object releases what is still mapped of it.
    const uintptr_t wholePage = PageOf(whole);
    ASSERT_EQ(TqRmFree(client, kDevice, kMemory), TQ_OK);
    EXPECT_FALSE(Mapped(wholePage));
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmMemoryMapTest, MappingsThatCannotBeMade)
{
    const long page = sysconf(_SC_PAGESIZE);
    uint32_t client = AllocGpu();
    AllocMemory(client, kDevice, kMemory, 2 * page);
    void* address = nullptr;
    const size_t opens = driver.Opens().size();
    // Flags 3 are refused before any file is opened for the mapping.
    EXPECT_EQ(TqRmMapMemory(client, kDevice, kMemory, 0, page, &address, 3), TQ_ERR_INVALID_FLAGS);
    EXPECT_EQ(driver.Opens().size(), opens);
    // The memory handle is unknown, then the parent is unknown, then offset page + length 2 * page
    // runs past the 2-page object.
    EXPECT_EQ(TqRmMapMemory(client, kDevice, 0x4444, 0, page, &address, 0), TQ_ERR_INVALID_OBJECT_HANDLE);
    EXPECT_EQ(TqRmMapMemory(client, 0x5555, kMemory, 0, page, &address, 0), TQ_ERR_INVALID_CLASS);
    EXPECT_EQ(TqRmMapMemory(client, kDevice, kMemory, page, 2 * page, &address, 0), TQ_ERR_INVALID_LIMIT);
    EXPECT_EQ(TqRmUnmapMemory(client, kDevice, kMemory, reinterpret_cast<void*>(0x1000), 0), TQ_ERR_OPERATING_SYSTEM);
    EXPECT_EQ(TqRmUnmapMemory(client, 0x5555, kMemory, reinterpret_cast<void*>(0x1000), 0), TQ_ERR_OPERATING_SYSTEM);

    // A placement whose in-page part differs from the driver's: undone.
    void* reserved = mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    address = static_cast<char*>(reserved) + 8;
    EXPECT_EQ(TqRmMapMemory(client, kDevice, kMemory, 16, 64, &address, kRmMapPlacementHint),
              TQ_ERR_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver.DriverMappings(), 0);
    // One that agrees lands there.
    address = static_cast<char*>(reserved) + 16;
    ASSERT_EQ(TqRmMapMemory(client, kDevice, kMemory, 16, 64, &address, kRmMapPlacementHint), TQ_OK);
    EXPECT_EQ(address, static_cast<char*>(reserved) + 16);
    // Kept reserved once unmapped: the range stays taken, inaccessible.
    ASSERT_EQ(TqRmUnmapMemory(client, kDevice, kMemory, address, kRmMapKeepReserved), TQ_OK);
    EXPECT_TRUE(Mapped(PageOf(reserved)));
    munmap(reserved, 2 * page);
    // After the mappings are gone, only 3 descriptors stay open.
    EXPECT_EQ(driver.OpenDescriptors(), 3);  // the files opened for the mappings are closed
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmMemoryMapTest, MemoryOfTheClientItselfIsMappedThroughTheControlFile)
{
    const long page = sysconf(_SC_PAGESIZE);
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    AllocMemory(client, client, kMemory, page);
    void* address = nullptr;
    ASSERT_EQ(TqRmMapMemory(client, client, kMemory, 0, page, &address, 0), TQ_OK);
    // The client's own control entry records the mapping at the returned address.
    EXPECT_EQ(rm_driver::RmState().controlEntry.mappings->address, reinterpret_cast<uint64_t>(address));
    static_cast<char*>(address)[0] = 1;
    ASSERT_EQ(TqRmUnmapMemory(client, client, kMemory, address, 0), TQ_OK);
    EXPECT_FALSE(Mapped(PageOf(address)));
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmMemoryMapTest, FreeingTheClientReleasesItsMappingsAndTheMappingAddressIsOffered)
{
    const long page = sysconf(_SC_PAGESIZE);
    uint32_t client = AllocGpu();
    AllocMemory(client, kDevice, kMemory, page);
    void* address = nullptr;
    ASSERT_EQ(TqRmMapMemory(client, kDevice, kMemory, 0, page, &address, 0), TQ_OK);
    // Words 5 and 6 name the parent and memory; the answer is a 64-bit address in words 8 and 9.
    // The served handler leaves the record untouched, so the address comes from the caller's side
    // of the call.
    uint32_t params[10] = {};
    params[5] = kDevice;
    params[6] = kMemory;
    driver.ServeControl(0x3D02, [](const ztk_sim::SimControlCall&, std::vector<uint8_t>&) { return 0u; });
    ASSERT_EQ(TqRmControl(client, client, 0x3D02, params, sizeof(params)), TQ_OK);
    uint64_t offered;
    std::memcpy(&offered, params + 8, 8);
    EXPECT_EQ(offered, reinterpret_cast<uint64_t>(address));
    // For a memory handle with no mapping, the offered address is 0.
    params[6] = 0x7777;
    ASSERT_EQ(TqRmControl(client, client, 0x3D02, params, sizeof(params)), TQ_OK);
    std::memcpy(&offered, params + 8, 8);
    EXPECT_EQ(offered, 0u);
    // Freeing the client unmaps what it still had mapped.
    ASSERT_EQ(TqRmFree(client, client, client), TQ_OK);
    EXPECT_FALSE(Mapped(PageOf(address)));
}

}  // namespace
}  // namespace ztk_test
