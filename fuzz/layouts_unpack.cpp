// Register images as a device returns them, through every layout's unpack:
// the first byte chooses the layout, the rest is the image (zero-filled to
// its size). Packing the record again must give back only bits the image
// had, and the same image every time; the resource-dump record is printed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools_layouts/reg_access_hca_layouts.h"
#include "tools_layouts/reg_tlv.h"
#include "tools_layouts/trc_file_header.h"

namespace {

using RoundTrip = void (*)(const uint8_t* data, size_t size);

template <typename Record, void (*Unpack)(Record*, const uint8_t*), void (*Pack)(const Record*, uint8_t*),
          uint32_t Size>
void Check(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> image(Size, 0);
    std::memcpy(image.data(), data, std::min<size_t>(size, Size));
    auto* record = new Record{};
    Unpack(record, image.data());
    std::vector<uint8_t> packed(Size, 0);
    Pack(record, packed.data());
    for (uint32_t i = 0; i < Size; ++i) {
        if ((packed[i] & ~image[i]) != 0) {
            __builtin_trap();  // a bit the image never had
        }
    }
    *record = Record{};
    Unpack(record, packed.data());
    std::vector<uint8_t> again(Size, 0);
    Pack(record, again.data());
    if (again != packed) {
        __builtin_trap();  // unpack and pack disagree
    }
    if constexpr (std::is_same_v<Record, reg_access_hca_resource_dump_ext>) {
        static FILE* sink = std::fopen("/dev/null", "w");
        reg_access_hca_resource_dump_ext_print(record, sink, 1);
    }
    delete record;
}

#define ZTK_FUZZ_LAYOUT(layout) &Check<layout, layout##_unpack, layout##_pack, layout##_size()>
constexpr RoundTrip kLayouts[] = {
    ZTK_FUZZ_LAYOUT(reg_access_hca_pmaos_reg_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_msgi_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_pllp_reg_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_ppcr_reg_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_lane_2_module_mapping_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_pmlp_reg_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_pmdr_reg_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_resource_dump_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_string_db_parameters_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mtrc_cap_reg_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mtrc_conf_reg_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mtrc_ctrl_reg_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mteim_reg_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mtie_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mtdc_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mcam_reg_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mgir_hardware_info_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mgir_fw_info_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_rom_version_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mgir_sw_info_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mgir_dev_info_ext),
    ZTK_FUZZ_LAYOUT(reg_access_hca_mgir_ext),
    ZTK_FUZZ_LAYOUT(operation_tlv),
    ZTK_FUZZ_LAYOUT(string_tlv),
    ZTK_FUZZ_LAYOUT(reg_tlv_header),
    ZTK_FUZZ_LAYOUT(trc_file_header),
};
#undef ZTK_FUZZ_LAYOUT

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    kLayouts[data[0] % (sizeof(kLayouts) / sizeof(kLayouts[0]))](data + 1, size - 1);
    return 0;
}
