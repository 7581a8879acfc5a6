// The tile windows of the device model whose CR space is cut into eight
// tiles, some of which may be absent.

#include <cerrno>
#include <cstring>

#include "zqcr/zqcr.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace {

constexpr uint32_t kTileBase = 0x2000000;
// Tile i covers kTileBase + i * kTileStride up to the next tile's start minus one, so tile 1 spans
// 0x2200000 to 0x23fffff. The record size and offset match the reply that reg_access_mgir fills
// in.
constexpr uint32_t kTileStride = 0x200000;
constexpr size_t kMgirRecordSize = 152;
constexpr size_t kTileBitmapOffset = 86;

}  // namespace

extern "C" {

void tile_table_init(mfile* mf, uint32_t base, uint32_t stride)
{
    // Every window starts with flag 1 until tile_setup applies the bitmap.
    mf->tiles.tiled = 1;
    for (uint32_t i = 0; i < ZQCR_TILE_COUNT; ++i) {
        zqcr_tile_window& window = mf->tiles.tile_windows[i];
        window.flag = 1;
        window.start = base + i * stride;
        // Both ends belong to the window: the last byte is the one before
        // the next window's start.
        window.end = window.start + stride - 1;
    }
}

int plugin_reg_access_mgir(mfile* mf, void* record)
{
    zqcr_plugin* plugin = load_plugin(ZQCR_PLUGIN_REG_ACCESS);
    if (plugin == nullptr) {
        zqcr::Debug("-E- Failed to load shared library: rreg_access\n");
        return -1;
    }
    auto mgir = reinterpret_cast<int (*)(mfile*, int, void*)>(zqcr_plugin_function(plugin, REG_ACCESS_MGIR));
    if (mgir == nullptr) {
        zqcr::Debug("-E- Failed to load function: reg_access_mgir\n");
        // The plugin is released on this path as well, and errno tells the caller the function was
        // unavailable rather than failing.
        unload_plugin(plugin);
        errno = EOPNOTSUPP;
        return -1;
    }
    zqcr::Debug("-D- Calling reg_access_mgir\n");
    // Method 1 is the request passed for reading the record.
    int result = mgir(mf, 1, record);
    zqcr::Debug("-D- reg_access_mgir return: %d\n", result);
    unload_plugin(plugin);
    return result;
}

void tile_setup(mfile* mf)
{
    if (mf == nullptr || mf->hw_dev_id != ZQCR_TILED_HW_ID) {
        return;
    }
    tile_table_init(mf, kTileBase, kTileStride);
    uint8_t record[kMgirRecordSize] = {};
    if (plugin_reg_access_mgir(mf, record) != 0) {
        zqcr::Debug("Failed to send MGIR to get disabled tiles bitmap\n");
        // A failed request leaves the bitmap at 0, so every window's flag becomes 0.
        std::memset(record, 0, sizeof(record));
    }
    uint16_t bitmap = 0;
    std::memcpy(&bitmap, record + kTileBitmapOffset, sizeof(bitmap));
    for (uint32_t i = 0; i < ZQCR_TILE_COUNT; ++i) {
        // Bits map to windows in reverse order: with eight tiles, bit 0 sets window 7 and bit 7
        // sets window 0.
        mf->tiles.tile_windows[ZQCR_TILE_COUNT - 1 - i].flag = static_cast<uint8_t>((bitmap >> i) & 1);
    }
}

int tile_window_lookup(mfile* mf, uint32_t address)
{
    for (const zqcr_tile_window& window : mf->tiles.tile_windows) {
        if (window.start <= address && address <= window.end) {
            // The first window containing the address decides the answer. Addresses outside every
            // window answer 1.
            return window.flag;
        }
    }
    return 1;
}

}  // extern "C"
