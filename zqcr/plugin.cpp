// Loading of the plug-in libraries.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace {

// The configuration file is opened read-only with close-on-exec; only lines holding the location
// key and an '=' are used, and the result is prefixed to each library's relative path.
constexpr const char* kConfigFile = "/etc/ztk/ztk.conf";
constexpr const char* kLibLocationKey = "ztk_lib_location";
constexpr size_t kMaxPath = 511;

// The slot is counted from 1: load_plugin stores the address at slots[slot - 1], and
// zqcr_plugin_function reads it back from the same place after checking the range.
struct PluginFunction {
    const char* name;
    int slot;
    bool optional = false;  // a library without it still loads
};

// Ties a plug-in index to its path below the plug-in directory and to the symbols that must
// resolve before the library is accepted.
struct PluginLibrary {
    int index;
    const char* relativePath;
    const PluginFunction* functions;
    size_t functionCount;
};

// Every entry here is required, so a cables library missing any one of these symbols fails to
// load. CablesFunctionName also searches this table.
constexpr PluginFunction kCablesFunctions[] = {
    {"qcables_open", QCABLES_OPEN},
    {"qcables_close", QCABLES_CLOSE},
    {"qcables_read4", QCABLES_READ4},
    {"qcables_write4", QCABLES_WRITE4},
    {"qcables_read4_block", QCABLES_READ4_BLOCK},
    {"qcables_write4_block", QCABLES_WRITE4_BLOCK},
    {"qcables_read_bytes", QCABLES_READ_BYTES},
    {"qcables_write_bytes", QCABLES_WRITE_BYTES},
    {"qcables_chip_open", QCABLES_CHIP_OPEN},
    {"qcables_chip_close", QCABLES_CHIP_CLOSE},
    {"qcables_chip_read4", QCABLES_CHIP_READ4},
    {"qcables_chip_write4", QCABLES_CHIP_WRITE4},
    {"qcables_chip_read4_block", QCABLES_CHIP_READ4_BLOCK},
    {"qcables_chip_write4_block", QCABLES_CHIP_WRITE4_BLOCK},
    {"cdb_maccess_reg", QCABLES_CDB_MACCESS_REG},
};

constexpr PluginFunction kRegAccessFunctions[] = {
    {"reg_access_mddt", REG_ACCESS_MDDT},
    {"reg_access_mgir", REG_ACCESS_MGIR},
};

// read_ssh_bounded is the only optional symbol; when it is absent its slot stays null because the
// plug-in record is zeroed by calloc.
constexpr PluginFunction kSshFunctions[] = {
    {"set_up_client_connection", SSH_SET_UP_CLIENT_CONNECTION},
    {"shut_down_ssh", SSH_SHUT_DOWN},
    {"write_ssh", SSH_WRITE},
    {"read_ssh", SSH_READ},
    {"remove_host", SSH_REMOVE_HOST},
    {"add_host", SSH_ADD_HOST},
    {"read_ssh_bounded", SSH_READ_BOUNDED, true},
};

// Expands to the table pointer and its element count, filling functions and functionCount from one
// argument.
#define ZQCR_FUNCTIONS(list) list, sizeof(list) / sizeof(list[0])
// Two indices share one path and one symbol table; loading both gives two records, and dlopen's
// reference count means each unload_plugin drops one reference.
constexpr PluginLibrary kPlugins[] = {
    {ZQCR_PLUGIN_CABLES, "/ztk/zqcr_plugins/qcables.so", ZQCR_FUNCTIONS(kCablesFunctions)},
    {ZQCR_PLUGIN_CABLES_AGAIN, "/ztk/zqcr_plugins/qcables.so", ZQCR_FUNCTIONS(kCablesFunctions)},
    {ZQCR_PLUGIN_REG_ACCESS, "/ztk/python_tools/rreg_access.so", ZQCR_FUNCTIONS(kRegAccessFunctions)},
    {ZQCR_PLUGIN_SSH, "/ztk/zqcr_plugins/ssh_utility.so", ZQCR_FUNCTIONS(kSshFunctions)},
};
#undef ZQCR_FUNCTIONS

// Linear search. An unknown index gives nullptr, which makes zqcr_plugin_path fail unless
// QCABLES_PATH is set, and makes load_plugin close the library again.
const PluginLibrary* FindPlugin(int index)
{
    for (const auto& plugin : kPlugins) {
        if (plugin.index == index) {
            return &plugin;
        }
    }
    return nullptr;
}

// Strips leading and trailing whitespace; for example "  /opt/ztk\n" gives "/opt/ztk", and a line
// of spaces gives an empty view.
std::string_view Trim(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The plug-in directory: the last non-empty ztk_lib_location value, "/usr"
// when the file or the key is missing.
std::string PluginDirectory()
{
    std::string directory = "/usr";
    FILE* config = std::fopen(kConfigFile, "re");
    if (config == nullptr) {
        return directory;
    }
    char* line = nullptr;
    size_t capacity = 0;
    // getline reuses one growing buffer, freed after the loop. With "ztk_lib_location = /opt/ztk",
    // the cables path becomes "/opt/ztk/ztk/zqcr_plugins/qcables.so"; a later matching line
    // overrides an earlier one.
    while (getline(&line, &capacity, config) >= 0) {
        std::string_view text(line);
        size_t equals = text.find('=');
        if (text.find(kLibLocationKey) == std::string_view::npos || equals == std::string_view::npos) {
            continue;
        }
        std::string_view value = Trim(text.substr(equals + 1));
        if (!value.empty()) {
            directory.assign(value);
        }
    }
    std::free(line);
    std::fclose(config);
    return directory;
}

}  // namespace

namespace zqcr {

// Gives "?" for a slot that is not in the cables table, so the result can always be printed.
const char* CablesFunctionName(int slot)
{
    for (const auto& function : kCablesFunctions) {
        if (function.slot == slot) {
            return function.name;
        }
    }
    return "?";
}

}  // namespace zqcr

extern "C" {

// An out-of-range slot or a null plug-in gives nullptr, as does a slot whose optional symbol was
// not found.
void* zqcr_plugin_function(const zqcr_plugin* plugin, int slot)
{
    if (plugin == nullptr || slot < 1 || slot > ZQCR_PLUGIN_SLOTS) {
        return nullptr;
    }
    return plugin->slots[slot - 1];
}

// Returns 0 with the path written, or -1. The path must fit both the 511-character cap and the
// caller's buffer, including its terminator.
int zqcr_plugin_path(int index, char* path, int size)
{
    // The plug-in path may come from the environment; never from that of a
    // program running with raised privileges.
    if (const char* forced = secure_getenv("QCABLES_PATH")) {
        // A cut path would name another library: refuse it instead.
        if (std::strlen(forced) > kMaxPath || static_cast<int>(std::strlen(forced)) >= size) {
            return -1;
        }
        zqcr::CopyText(path, static_cast<size_t>(size), forced);
        return 0;
    }
    const PluginLibrary* plugin = FindPlugin(index);
    if (plugin == nullptr) {
        return -1;
    }
    std::string full = PluginDirectory() + plugin->relativePath;
    if (full.size() > kMaxPath || static_cast<int>(full.size()) >= size) {
        return -1;
    }
    zqcr::CopyText(path, static_cast<size_t>(size), full.c_str());
    return 0;
}

// The buffer of kMaxPath + 1 bytes holds the longest path zqcr_plugin_path accepts. RTLD_LAZY
// defers resolving the library's own references until their first call.
zqcr_plugin* load_plugin(int index)
{
    char path[kMaxPath + 1];
    if (zqcr_plugin_path(index, path, sizeof(path)) != 0) {
        return nullptr;
    }
    const PluginLibrary* table = FindPlugin(index);
    void* library = dlopen(path, RTLD_LAZY);
    if (library == nullptr) {
        bool configured = secure_getenv("QCABLES_PATH") == nullptr && table != nullptr;
        // When the configured path was used, the message shows only the part below the plug-in
        // directory.
        zqcr::Debug("-E- Failed to locate the shared library: %s\n", configured ? table->relativePath : path);
        return nullptr;
    }
    if (table == nullptr) {
        dlclose(library);
        return nullptr;
    }
    auto* plugin = static_cast<zqcr_plugin*>(std::calloc(1, sizeof(zqcr_plugin)));
    if (plugin == nullptr) {
        dlclose(library);
        return nullptr;
    }
    plugin->library = library;
    for (size_t i = 0; i < table->functionCount; ++i) {
        const PluginFunction& function = table->functions[i];
        // Clearing dlerror first means the text read after dlsym belongs to this lookup alone.
        dlerror();
        void* address = dlsym(library, function.name);
        const char* error = dlerror();
        if (address == nullptr && function.optional) {
            continue;
        }
        if (address == nullptr) {
            std::fprintf(stderr, "Failed to load the function: %s, error: %s\n", function.name,
                         error ? error : "symbol is null");
            // A single missing required symbol rejects the whole library, releasing both the
            // handle and the record.
            dlclose(library);
            std::free(plugin);
            return nullptr;
        }
        plugin->slots[function.slot - 1] = address;
    }
    return plugin;
}

// A null plug-in gives 1 and otherwise 0, so callers may pass handles that never loaded a plug-in.
// dlclose's result is not checked.
int unload_plugin(zqcr_plugin* plugin)
{
    if (plugin == nullptr) {
        return 1;
    }
    if (plugin->library != nullptr) {
        dlclose(plugin->library);
    }
    std::free(plugin);
    return 0;
}

// Stores the reg-access plug-in in mf->plugin, or nullptr when it fails to load.
void load_reg_access_plugin(mfile* mf)
{
    if (mf != nullptr) {
        mf->plugin = load_plugin(ZQCR_PLUGIN_REG_ACCESS);
    }
}

}  // extern "C"
