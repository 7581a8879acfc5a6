#pragma once

/*
 * The device access library: a device is opened by name into an mfile
 * handle, and every operation takes that handle first.
 *
 * This header is plain C because the plug-ins receive the handle: the
 * layout of mfile and of the records embedded in it is part of the plug-in
 * interface, so fields are only ever appended.
 */

#include <stdint.h>

#include "ztk_core/device/AccessTypes.h"
#include "ztk_core/device/DeviceKinds.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How an open device is reached (one value per handle). */
typedef enum zqcr_access_type {
#define ZQCR_ACCESS_TYPE_ENUMERATOR(name, value) ACCESS_##name = (value),
    ZTK_ACCESS_TYPES(ZQCR_ACCESS_TYPE_ENUMERATOR)
#undef ZQCR_ACCESS_TYPE_ENUMERATOR
} zqcr_access_type;

/* What a device name says the device is; also the mask of the listing calls. */
typedef enum zqcr_device_kind {
#define ZQCR_DEVICE_KIND_ENUMERATOR(name, value) KIND_##name = (value),
    ZTK_DEVICE_KINDS(ZQCR_DEVICE_KIND_ENUMERATOR)
#undef ZQCR_DEVICE_KIND_ENUMERATOR
} zqcr_device_kind;

#define ZQCR_NAME_SIZE 512
#define ZQCR_NUMA_NODE_SIZE 4096

typedef struct mfile_t mfile;

/* A transport of the library: how a handle's operations reach its device
 * (internal to the library; see zqcr_internal.h). */
struct zqcr_transport;

/* One LPC I/O port range; a port p admits an access of n bytes when
 * start <= p and p + n <= end. */
typedef struct zqcr_io_region {
    uint32_t start;
    uint32_t end;
} zqcr_io_region;

/* One virtual function of a listed physical function. */
typedef struct mdev_vf_info {
    char name[ZQCR_NAME_SIZE];
    uint16_t domain;
    uint8_t bus;
    uint8_t dev;
    uint8_t func;
    char** net_names;
    char** ib_names;
} mdev_vf_info;

/* One listed device. The PCI part is meaningful when type is 32. */
typedef struct mdev_info {
    uint32_t type;
    char name[ZQCR_NAME_SIZE];
    uint32_t user_level;
    uint16_t domain;
    uint8_t bus;
    uint8_t dev;
    uint8_t func;
    uint16_t device_id;
    uint16_t vendor_id;
    uint32_t class_code;
    uint16_t subsystem_id;
    uint16_t subsystem_vendor_id;
    char cr_dev_name[ZQCR_NAME_SIZE];
    char conf_dev_name[ZQCR_NAME_SIZE];
    char** net_names; /* null-terminated, owned, or null */
    char** ib_names;  /* null-terminated, owned, or null */
    char numa_node[ZQCR_NUMA_NODE_SIZE];
    mdev_vf_info* vfs;
    uint16_t vf_count;
} mdev_info;

/* The record of a handle opened by the user-level open: the lock files and
 * flush state of its node and of the paired node. The library reaches the
 * device through the handle's transport; the function members are kept
 * for the layout of the plug-in interface and stay null. */
typedef struct zqcr_access_methods {
    int32_t lock_fd_table;
    int32_t flush_enabled;
    int32_t methods_flush_pending;
    int (*read4)(mfile* mf, unsigned int offset, uint32_t* value);
    int (*write4)(mfile* mf, unsigned int offset, uint32_t value);
    int (*read4_block)(mfile* mf, unsigned int offset, void* data, int length);
    int (*write4_block)(mfile* mf, unsigned int offset, const void* data, int length);
    int (*mad_set_fn)(mfile* mf, void* data, unsigned int attribute_id, unsigned int attribute_modifier);
    int (*close_fn)(mfile* mf);
    int32_t write_only_address;
    int32_t alt_lock_fd;
    int (*alt_read4)(mfile* mf, unsigned int offset, uint32_t* value);
    int (*alt_write4)(mfile* mf, unsigned int offset, uint32_t value);
    int (*alt_read4_block)(mfile* mf, unsigned int offset, void* data, int length);
    int (*alt_write4_block)(mfile* mf, unsigned int offset, const void* data, int length);
} zqcr_access_methods;

#define ZQCR_PLUGIN_SLOTS 16

/* One loaded plug-in library: slot n (counted from 1) is slots[n - 1]. */
typedef struct zqcr_plugin {
    void* library;
    void* slots[ZQCR_PLUGIN_SLOTS];
} zqcr_plugin;

/* Mailbox addresses of the ICMD interface. */
typedef struct zqcr_icmd_params {
    uint32_t cmd_addr;
    uint32_t ctrl_addr;
    uint32_t semaphore_addr;
    uint32_t syndrome_addr;
    uint32_t static_cfg_not_done_addr;
    uint32_t static_cfg_not_done_offs;
    uint32_t max_cmd_size;
} zqcr_icmd_params;

/* The connection of a remote handle. */
typedef struct zqcr_remote_state {
    int32_t connected;
    int32_t over_ssh;
    void* ssh_session;
    int32_t sock;   /* -1 when closed */
    int32_t aux_fd; /* -1 when none */
    zqcr_plugin* ssh_plugin;
    int32_t selected_space; /* the address space the server has selected, -1 when not known */
    int32_t space_pending;  /* address_space is still to be selected at the server */
} zqcr_remote_state;

/* What a gearbox name says, and how the gearbox is reached. */
typedef struct zqcr_gearbox {
    uint32_t gearbox_present;
    uint32_t gearbox_chip_kind;
    uint32_t is_gearbox_lane;
    uint32_t is_gearbox_manager;
    int32_t gearbox_lane; /* -1 until set */
    int32_t gearbox_lane_number;
    uint32_t gearbox_transport; /* 0 none, 1 USB adapter, 2 I2C master, 3 switch */
    char manager_name[ZQCR_NAME_SIZE];
    char lane_name[ZQCR_NAME_SIZE];
    char open_name[ZQCR_NAME_SIZE];
    char switch_path[ZQCR_NAME_SIZE];
    uint8_t i2c_secondary;
    zqcr_plugin* plugin;
} zqcr_gearbox;

/* Copy of the kernel module's DMA page information (null when none). */
typedef struct zqcr_dma_page_state {
    void* info;
} zqcr_dma_page_state;

typedef struct zqcr_tile_window {
    uint8_t flag; /* 0: accesses in this tile are skipped */
    uint32_t start;
    uint32_t end;
} zqcr_tile_window;

#define ZQCR_TILE_COUNT 8

typedef struct zqcr_tile_state {
    uint32_t tiled;
    zqcr_tile_window tile_windows[ZQCR_TILE_COUNT];
} zqcr_tile_state;

/* The CR-space I2C gateway of a handle. */
typedef struct zqcr_i2c_gateway {
    uint32_t gw_addr; /* 0 until computed */
    uint32_t smbus_mode;
    uint32_t smbus_forced;
} zqcr_i2c_gateway;

/* The device handle. Allocated zeroed by the open, freed by mdev_close. */
struct mfile_t {
    uint16_t hw_dev_id;
    uint16_t hw_rev;
    uint32_t access_type;
    uint32_t alt_access_type;
    uint32_t i2c_addr_width; /* 0 two bytes, 1 four, 2 one, 3 none */
    uint32_t big_endian_window;
    char dev_name[ZQCR_NAME_SIZE];
    char orig_name[ZQCR_NAME_SIZE];
    int32_t name_index;
    uint8_t i2c_secondary;
    zqcr_io_region* io_regions;
    int32_t io_region_count;
    char* ul_name;
    int32_t fd;
    int32_t alt_fd;
    void* bar; /* on a USB-adapter handle: the I2C-semaphore flag, 0 or 1 */
    int32_t bar_gw_offset;
    int32_t lock_fd;
    mfile* ul_handle;
    uint32_t legacy_config_ioctls;
    uint16_t module_params_ok;
    uint32_t module_param;
    uint32_t vsec_spaces;
    zqcr_access_methods* methods;
    int (*switch_node)(mfile* mf);
    uint32_t bar_little_endian;
    uint32_t cr_base;
    uint32_t bar_size;
    uint32_t vsec_supported;
    uint32_t pxir_vsec_supp;
    uint8_t vsec_type;
    uint32_t vsec_offset;
    uint32_t kind;
    uint32_t flush_addr;
    uint32_t flush_pending;
    uint64_t flush_max_polls;
    uint64_t flush_count;
    uint64_t flush_waits;
    int32_t remote_major;
    int32_t remote_minor;
    mdev_info* dinfo;
    /* ICMD state and the register-access caches */
    zqcr_icmd_params icmd;
    int32_t icmd_initialized;
    int32_t semaphore_held;
    int32_t static_cfg_state;
    int32_t use_vs_mad_semaphore;
    uint32_t vs_mad_lock_key;
    uint32_t syndrome;
    int32_t dma_mode;
    uint64_t dma_address;
    int32_t icmd_support;       /* 0 not asked, 1 offered, 2 not offered */
    int32_t string_tlv_enabled; /* 0 undecided, 1 on, -1 off */
    char string_tlv_text[128];
    int32_t tools_hcr_reg_access; /* 0 not probed, 1 block mode, -1 opcode mode */
    int32_t address_space;
    uint32_t max_reg_size[4];
    zqcr_plugin* plugin;
    uint32_t is_cable;
    zqcr_gearbox gbox;
    int32_t retimer_index;
    uint32_t retimer_transport; /* 0 none, 1 behind a USB adapter, 2 behind a cable */
    char retimer_name[ZQCR_NAME_SIZE];
    uint8_t retimer_i2c_secondary;
    uint8_t retimer_addr_width;
    char retimer_prefix[ZQCR_NAME_SIZE];
    uint32_t remote_sub_kind;
    zqcr_remote_state remote;
    zqcr_dma_page_state dma_page;
    zqcr_tile_state tiles;
    void* device;      /* ztk_core::Device */
    void* device_info; /* ztk_core::DeviceInfo */
    uint32_t recovery_mode;
    uint32_t flash_control_vld;
    uint32_t rma;
    int32_t default_i2c_secondary; /* -1: none */
    zqcr_i2c_gateway i2c_gw;
    uint32_t cable_chip_id; /* reported by the cables plug-in */
    int32_t tools_hcr_support; /* 0 not asked, 1 offered, 2 not offered */
    void* transport_state;     /* what the handle's transport keeps (the remote link), or null */
    const struct zqcr_transport* transport;     /* how operations reach the device; set by the open */
    const struct zqcr_transport* alt_transport; /* the paired node's transport, or null */
};

/* ---- names and kinds ---- */
uint32_t mdev_kind_from_name(const char* name);
int mdev_get_kind_flags(mfile* mf, uint32_t* kind);
int is_planarized_name(const char* name, mfile* mf);

/* ---- open and close ---- */
#define ZQCR_DEFAULT_ACCESS_MASK 0xffef7fffu
mfile* mdev_open(const char* name);
mfile* mdev_open_masked(const char* name, uint32_t access_mask);
mfile* mdev_open_configured(const char* name, int option);
int mdev_close(mfile* mf);
void mdev_set_default_i2c_secondary(int secondary);

/* ---- listing ---- */
mdev_info* mdev_list_info(uint32_t mask, int* count, int verbosity);
mdev_info* mdev_list_info_accessible(uint32_t mask, int* count);
void mdev_info_free(mdev_info* devices, int count);
int mdev_list_names(char* buffer, int size, uint32_t mask, int verbosity);
int mdev_user_level_mode(void);
int read_node_pci_address(const char* node, unsigned int* domain, unsigned int* bus, unsigned int* dev,
                          unsigned int* func);
char** get_pci_iface_names(unsigned int domain, unsigned int bus, unsigned int dev, unsigned int func, int infiniband);
void read_numa_node(unsigned int domain, unsigned int bus, unsigned int dev, unsigned int func,
                    char numa_node[ZQCR_NUMA_NODE_SIZE]);

/* ---- user-level PCI access (without the kernel module) ---- */
/* Opens a PCI function by address, InfiniBand name, sysfs or procfs path,
 * second-driver node or in-band name. Mode bit 0 frees the device's VSEC
 * semaphore before taking it. */
mfile* mdev_open_pci(const char* name, int mode);
int mdev_close_pci(mfile* mf);
int mdev_vsec_usable(mfile* mf);
int mdev_vsec_or_resource(mfile* mf);

/* ---- CR space ---- */
int mread4(mfile* mf, unsigned int offset, uint32_t* value);
int mwrite4(mfile* mf, unsigned int offset, uint32_t value);
int mread4_block(mfile* mf, unsigned int offset, void* data, int length);
int mwrite4_block(mfile* mf, unsigned int offset, const void* data, int length);
int mread4_block_swapped(mfile* mf, unsigned int offset, void* data, int length);
int mwrite4_block_swapped(mfile* mf, unsigned int offset, const void* data, int length);
int mread4_words(mfile* mf, unsigned int offset, void* data, int length);
int mwrite4_words(mfile* mf, unsigned int offset, const void* data, int length);
int mwrite4_chunk(mfile* mf, unsigned int offset, const void* data, int length);
int mdev_block_chunk_size(mfile* mf);
int mdev_set_address_space(mfile* mf, int space);
void swap_pci_address_space(mfile* mf);
int mdev_switch_node(mfile* mf);

/* ---- hardware device id ---- */
int read_device_id(mfile* mf, uint32_t* id);
int init_device_info(mfile* mf);
int mdev_update_device_info(mfile* mf);
int mdev_update_device_info_for_id(mfile* mf, uint32_t hw_dev_id);
void* mdev_get_device_info(mfile* mf);
unsigned long getenv_number(const char* variable);
unsigned long get_hw_id_address(void);
int is_rma_device_id(uint32_t hw_dev_id);
void mdev_set_cr_base(mfile* mf);
void mdev_set_bar_endianness(mfile* mf);
int is_gpu_pciconf_handle(mfile* mf);
int mdev_is_dormel_mode(mfile* mf);
int mdev_check_recovery_mode(mfile* mf);

/* ---- I2C ---- */
/* present: 128 flags, one per 7-bit secondary address, set to 1 for each
 * address that answered. 0 on success; -1 with errno, or the failure of
 * the USB master's own scan. */
int mdev_scan_i2c_secondaries(mfile* mf, uint8_t present[128]);
/* The register offset as the address-width mode (0 two bytes, 1 four, 2
 * one, 3 none) sends it, most significant byte first; the byte count. */
int i2c_encode_address(uint8_t* buffer, uint32_t mode, unsigned int offset);

/* A block of at most 64 bytes at a register offset of a secondary address,
 * with a register-address width of 0, 1, 2 or 4 bytes (which becomes the
 * handle's), through whatever I2C master the handle has. The bytes moved,
 * or -1 with errno: EINVAL (length, width), EPERM (no I2C master, or a PCI
 * device's gateway not allowed), EIO (refused), EBADMSG (malformed remote
 * reply), or the master's own error. */
int mi2c_read_block(mfile* mf, uint8_t secondary, int address_width, unsigned int offset, void* data, int length);
int mi2c_write_block(mfile* mf, uint8_t secondary, int address_width, unsigned int offset, const void* data,
                     int length);
/* The same at the handle's own secondary and address width. */
int mi2c_read_at_secondary(mfile* mf, unsigned int offset, void* data, int length);
int mi2c_write_at_secondary(mfile* mf, unsigned int offset, const void* data, int length);
/* 0, or 1 for a width other than 0, 1, 2, 4 (the handle keeps its own). */
int mdev_set_address_width(mfile* mf, int width);
int mdev_get_address_width(mfile* mf, uint8_t* width);
/* The previous secondary (255 for a null handle). */
int mdev_set_i2c_secondary(mfile* mf, uint8_t secondary);
int mdev_get_i2c_secondary(mfile* mf);
/* The secondary of a USB-master or i2c-dev handle at open: 0, or 1. */
int mdev_detect_i2c_secondary(mfile* mf);
/* 1 when the device needs permission for its CR-space I2C gateway (sets
 * the handle's SMBus mode), else 0. */
int mdev_i2c_gateway_policy(mfile* mf);
int mdev_is_known_device_id(uint32_t hw_dev_id);
int mdev_is_secondary_0x47_device(uint32_t id);
/* The software mux of a gearbox behind an I2C master: 0 or -1. */
int configure_gearbox_mux(mfile* mf);

/* The I2C master inside a PCI device, through CR space, at the handle's
 * secondary and address-width mode. count bytes (1, 2 or 4 for the classic
 * gateway, 1 to 4 for the SMBus gateway) travel as a number whose most
 * significant byte is the first on the wire; the SMBus write sends the
 * value's bytes least significant first unless ZQCR_SMBUS_TO_BE is set.
 * count, or -1 with errno (EBUSY, EIO, EINVAL). */
int i2c_gateway_read(mfile* mf, uint32_t* out, unsigned int offset, int count);
int i2c_gateway_write(mfile* mf, uint32_t value, unsigned int offset, int count);
int smbus_gateway_read(mfile* mf, uint32_t* out, unsigned int offset, int count);
int smbus_gateway_write(mfile* mf, uint32_t value, unsigned int offset, int count);

/* ---- register access ----
 * Methods: 1 GET, 2 SET. Results are the library's ME_ codes (0 success);
 * a non-zero register status of the device comes back as its code too. */
int maccess_reg(mfile* mf, uint16_t reg_id, int method, void* data, uint32_t reg_size, uint32_t r_size_reg,
                uint32_t w_size_reg, int* reg_status);
int mdev_max_reg_size(mfile* mf, int method);
int mdev_icmd_supported(mfile* mf);
int mdev_tools_hcr_supported(mfile* mf);
int mdev_uses_cdb_reg_access(mfile* mf);
int mdev_inband_gmp_supported(mfile* mf, int method);
int mdev_inband_class_a_supported(mfile* mf, int method);
int reg_access_without_tlv(mfile* mf, uint16_t reg_id, int method, void* data, uint32_t size, int* reg_status);

/* Tiled CR space: eight windows of one device model, some of which may be
 * absent (accesses to them are skipped). tile_setup acts on hardware id
 * 0x254 only; tile_window_lookup gives the flag of the window holding the
 * address, 1 when none does. */
#define ZQCR_TILED_HW_ID 0x254
void tile_table_init(mfile* mf, uint32_t base, uint32_t stride);
void tile_setup(mfile* mf);
int tile_window_lookup(mfile* mf, uint32_t address);
/* The tunnel plug-in's MGIR into record (152 bytes): its result, or -1. */
int plugin_reg_access_mgir(mfile* mf, void* record);

/* One SMP through an in-band handle's device: data is the SMP's 64 data
 * bytes, sent and answered in place. method 2 SET, any other GET. The
 * device's MAD status code, -1 when the handle cannot send it. */
#define ZQCR_SMP_DATA_SIZE 64
int mdev_mad_send(mfile* mf, void* data, unsigned int attribute_id, unsigned int attribute_modifier, int method);
int mdev_mad_set(mfile* mf, void* data, unsigned int attribute_id, unsigned int attribute_modifier);
int mdev_mad_get(mfile* mf, void* data, unsigned int attribute_id, unsigned int attribute_modifier);

/* The device semaphore by vendor SMP (attribute 0xff53): operation 1 lock,
 * 3 release, 0 query; method 1 sends a SET, any other a GET. The answer's
 * lock key, flag and byte are handed out whatever the result; the result is
 * the MAD's (0 success, 3 for a null handle). */
enum { VS_MAD_SEMAPHORE_LOCK = 1, VS_MAD_SEMAPHORE_RELEASE = 3 };
int vs_mad_semaphore(mfile* mf, int operation, uint16_t semaphore_address, uint32_t lock_key,
                     uint32_t* out_lock_key, uint8_t* out_answer_flag, uint8_t* out_answer_byte, int method);
/* 1 when the device has a MAD semaphore. */
int vs_mad_semaphore_query(mfile* mf);
int mreg_send_raw(mfile* mf, uint16_t reg_id, int method, void* data, uint32_t reg_size, uint32_t r_size_reg,
                  uint32_t w_size_reg, int* reg_status);

#ifdef __cplusplus
}
#endif
