// A gearbox behind a switch: its CR words and registers travel as MDDT
// requests through the register-access tunnel plug-in, which sends each one
// to the switch as a register access of its own on the same handle. While
// the plug-in runs, the handle reaches the switch itself: its row is the
// switch's, and its gearbox transport 0.

#include <byteswap.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace zqcr {

// Declared ahead so that SwitchScope and StateOf can test whether the handle's row is this one by
// comparing addresses.
extern const Transport kGearboxTunnelTransport;

namespace {

// The gearbox_transport value that means the gearbox is reached through the switch. SwitchScope
// clears the field to 0, so while a scope is open mddt_raw_applies is false and a nested access
// goes straight to the switch instead of back into the tunnel.
constexpr uint32_t kSwitchTransport = 3;
// Values for the request's kind byte: a register access or a raw CR access.
constexpr uint8_t kRegisterRequest = 0;
constexpr uint8_t kRawRequest = 2;
// These serve both as the method passed to the handler and as the access type; mddt_read_write
// rejects any other type.
constexpr int kRead = 1;
constexpr int kWrite = 2;

// Bytes of an MDDT request.
enum : size_t {
    // Byte offsets into the request array; the address field holds 2 bytes for a register id and 4
    // for a CR address, both copied in host order.
    kLaneByte = 0,
    kLaneNumberByte = 1,
    kKindByte = 2,
    kWriteWordsByte = 3,
    kReadWordsByte = 4,
    kAddressBytes = 8,  // register id (16 bits) or CR address (32 bits), host order
    kMethodByte = 10,
    kStatusByte = 11,
    kDataBytes = 12,
};

// The switch's row under the tunnel, and what it keeps.
struct TunnelState {
    // The switch's row and its state, set aside while the tunnel row occupies the handle's
    // transport and transport_state.
    const Transport* inner = nullptr;
    void* innerState = nullptr;
};

// For one tunnelled access: the handle reaches the switch.
class SwitchScope {
public:
    // Saves the row, the gearbox transport and, only when the tunnel row is installed, its state;
    // it then swaps in the switch's row. On a handle without the tunnel, only gearbox_transport is
    // cleared and restored.
    explicit SwitchScope(mfile* mf)
        : mf_(mf), row_(mf->transport),
          state_(mf->transport == &kGearboxTunnelTransport ? static_cast<TunnelState*>(mf->transport_state) : nullptr),
          transport_(mf->gbox.gearbox_transport)
    {
        mf_->gbox.gearbox_transport = 0;
        if (state_ != nullptr) {
            mf_->transport = state_->inner;
            mf_->transport_state = state_->innerState;
        }
    }
    // The switch's state pointer is saved back first because the switch's row may replace it
    // during the call; only then are the tunnel row and its state restored.
    ~SwitchScope()
    {
        if (state_ != nullptr) {
            state_->innerState = mf_->transport_state;
            mf_->transport = row_;
            mf_->transport_state = state_;
        }
        mf_->gbox.gearbox_transport = transport_;
    }
    SwitchScope(const SwitchScope&) = delete;
    SwitchScope& operator=(const SwitchScope&) = delete;

private:
    mfile* mf_;
    const Transport* row_;
    TunnelState* state_;
    uint32_t transport_;
};

using MddtHandler = int (*)(mfile* mf, int method, void* request);

MddtHandler FindHandler(const mfile* mf)
{
    return reinterpret_cast<MddtHandler>(zqcr_plugin_function(mf->gbox.plugin, REG_ACCESS_MDDT));
}

void FillHeader(const mfile* mf, uint8_t* request, uint8_t kind)
{
    request[kLaneByte] = static_cast<uint8_t>(mf->gbox.gearbox_lane);
    request[kLaneNumberByte] = static_cast<uint8_t>(mf->gbox.gearbox_lane_number);
    request[kKindByte] = kind;
}

// ---- the row ----

TunnelState* StateOf(const mfile* mf)
{
    return mf->transport == &kGearboxTunnelTransport ? static_cast<TunnelState*>(mf->transport_state) : nullptr;
}

// The semaphore spaces are the switch's own, never tunnelled.
template <typename Call>
auto OnSwitch(mfile* mf, Call call)
{
    // The scope's destructor restores the handle as soon as the call returns.
    SwitchScope scope(mf);
    return call();
}

int TunnelRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    // Outside the raw case, the ordinary access runs with the switch's row swapped in.
    if (!mddt_raw_applies(mf)) {
        return OnSwitch(mf, [&] { return mread4(mf, offset, value); });
    }
    int result = -1;
    mddt_raw_access(mf, offset, value, 4, kRead, &result);
    // mddt_raw_access answers 0 whenever its pointers are valid; the outcome is in result, and a
    // failure gives 0 here, not -1.
    return result == 0 ? 4 : 0;
}

int TunnelWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (!mddt_raw_applies(mf)) {
        return OnSwitch(mf, [&] { return mwrite4(mf, offset, value); });
    }
    int result = -1;
    mddt_raw_access(mf, offset, &value, 4, kWrite, &result);
    return result == 0 ? 4 : 0;
}

// A block in pieces of the block size; a piece the tunnel refuses fails the
// whole block (0).
int TunnelBlock(mfile* mf, unsigned int offset, void* data, int length, int type)
{
    // With a piece size of 64, a 100-byte block goes out as 64 bytes and then 36, at offsets
    // offset and offset+64.
    const int piece = mdev_block_chunk_size(mf);
    auto* bytes = static_cast<uint8_t*>(data);
    for (int done = 0; done < length; done += piece) {
        int size = std::min(piece, length - done);
        int result = -1;
        mddt_raw_access(mf, offset + static_cast<unsigned int>(done), bytes + done, size, type, &result);
        // The first refused piece ends the block with 0; pieces already sent are not undone.
        if (result != 0) {
            std::fprintf(stderr, "-E- Failed to write data block over MDDT.\n");
            return 0;
        }
    }
    return length;
}

int TunnelReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    if (!mddt_raw_applies(mf)) {
        return OnSwitch(mf, [&] { return mread4_block(mf, offset, data, length); });
    }
    return TunnelBlock(mf, offset, data, length, kRead);
}

int TunnelWriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!mddt_raw_applies(mf)) {
        return OnSwitch(mf, [&] { return mwrite4_block(mf, offset, data, length); });
    }
    // The write path of mddt_read_write only copies out of data; only a read copies into it, so
    // the cast does not lead to the caller's buffer being changed.
    return TunnelBlock(mf, offset, const_cast<void*>(data), length, kWrite);
}

int TunnelBlockSize(mfile*)
{
    // Matches the limit mddt_read_write enforces, so no piece from TunnelBlock fails its length
    // check.
    return MDDT_MAX_DATA;
}

// The handle's command mailbox is the switch's: the id that picks its
// addresses is the switch's too.
int TunnelIdWord(mfile* mf, unsigned int address, uint32_t* word)
{
    // Inside the scope, mf->transport is the switch's row: its read_id_word is used first, then
    // its read4, and -1 is returned when neither exists.
    return OnSwitch(mf, [&] {
        const Transport* row = mf->transport;
        if (row != nullptr && row->read_id_word != nullptr) {
            return row->read_id_word(mf, address, word);
        }
        return row != nullptr && row->read4 != nullptr ? row->read4(mf, address, word) : -1;
    });
}

// Forwards the close to the switch's row under a scope; a handle without tunnel state has nothing
// to forward and reports 0.
int TunnelClose(mfile* mf)
{
    TunnelState* state = StateOf(mf);
    if (state == nullptr) {
        return 0;
    }
    SwitchScope scope(mf);
    return mf->transport != nullptr && mf->transport->close != nullptr ? mf->transport->close(mf) : 0;
}

// The switch's free_state runs with its own state installed. The inner block ends the scope before
// the delete, because the scope's destructor writes into the state and restores it on the handle.
void FreeTunnelState(mfile* mf)
{
    TunnelState* state = StateOf(mf);
    if (state == nullptr) {
        return;
    }
    {
        SwitchScope scope(mf);
        if (mf->transport != nullptr && mf->transport->free_state != nullptr) {
            mf->transport->free_state(mf);
        }
    }
    delete state;
    mf->transport_state = nullptr;
}

// A gearbox the open reaches by its name alone: nothing carries it.
int SetUpByName(mfile*, const OpenArgs&)
{
    errno = ENOENT;
    return -1;
}

}  // namespace

// This row sets neither framework_device nor stage.
extern const Transport kGearboxTunnelTransport = {
    .name = "gearbox tunnel",
    .access_type = ACCESS_GEARBOX,
    .setup = SetUpByName,
    .close = TunnelClose,
    .free_state = FreeTunnelState,
    .read4 = TunnelRead4,
    .write4 = TunnelWrite4,
    .read_block = TunnelReadBlock,
    .write_block = TunnelWriteBlock,
    .block_size = TunnelBlockSize,
    .whole_block = true,
    .read_id_word = TunnelIdWord,
};

// Lets code elsewhere run any call with the switch's row and a cleared gearbox transport.
int OnSwitchSide(mfile* mf, const std::function<int()>& call)
{
    SwitchScope scope(mf);
    return call();
}

int InstallGearboxTunnel(mfile* mf)
{
    // The row and state that are current become the inner pair that SwitchScope swaps back in.
    auto* state = new (std::nothrow) TunnelState{mf->transport, mf->transport_state};
    if (state == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // The switch's row keeps its state under the tunnel: the move must not free it.
    mf->transport = &kGearboxTunnelTransport;
    mf->transport_state = state;
    // The handle's access type follows the installed row.
    mf->access_type = kGearboxTunnelTransport.access_type;
    return 0;
}

}  // namespace zqcr

using zqcr::kDataBytes;

extern "C" {

// Maps the request's status byte; any status not listed becomes the unknown register-access error.
int mddt_status_to_error(int status)
{
    switch (status) {
    case 0: return ME_SUCCESS;
    case 1: return ME_REG_ACCESS_DEVICE_BUSY;
    case 4: return ME_REG_ACCESS_NOT_SUPPORTED;
    case 7: return ME_REG_ACCESS_BAD_PARAMETER;
    case 0x70: return ME_REG_ACCESS_FW_INTERNAL_ERROR;
    default: return ME_REG_ACCESS_UNKNOWN_ERROR;
    }
}

// Applies only to a gearbox lane reached through the switch, and never to the MDDT register
// itself, so that register is never wrapped in an MDDT request.
int mddt_tunnel_applies(mfile* mf, uint16_t reg_id)
{
    return mf != nullptr && mf->gbox.is_gearbox_lane && mf->gbox.gearbox_transport == zqcr::kSwitchTransport &&
           reg_id != MDDT_REGISTER_ID;
}

int mddt_raw_applies(mfile* mf)
{
    // Two address spaces are excluded and always go to the switch through the OnSwitch paths.
    return mf != nullptr && mf->gbox.gearbox_transport == zqcr::kSwitchTransport && mf->address_space != 10 &&
           mf->address_space != 266;
}

int mddt_access_reg(mfile* mf, uint16_t reg_id, int method, void* data, uint32_t size, uint32_t r_size_reg,
                    uint32_t w_size_reg, int* reg_status)
{
    if (std::getenv("MDDT_DEBUG") != nullptr) {
        std::printf("-I- MDDT: starting command - 0x%08x\n", reg_id);
    }
    if (mf == nullptr) {
        return ME_UNSUPPORTED_DEVICE;
    }
    if (data == nullptr || reg_status == nullptr) {
        return ME_BAD_PARAMETER;
    }
    // The size is checked before anything is copied into the request.
    if (size > MDDT_MAX_DATA) {
        return ME_REG_ACCESS_SIZE_TOO_LARGE;
    }
    uint8_t request[MDDT_REQUEST_SIZE] = {};
    zqcr::FillHeader(mf, request, zqcr::kRegisterRequest);
    // Word counts are clamped to MDDT_MAX_DATA and then divided by 4; for example, a write size of
    // 10 gives 2 words.
    request[zqcr::kWriteWordsByte] = static_cast<uint8_t>(std::min<uint32_t>(w_size_reg, MDDT_MAX_DATA) / 4);
    request[zqcr::kReadWordsByte] = static_cast<uint8_t>(std::min<uint32_t>(r_size_reg, MDDT_MAX_DATA) / 4);
    std::memcpy(request + zqcr::kAddressBytes, &reg_id, 2);
    // The request holds the method minus one, while the handler receives the method unchanged.
    request[zqcr::kMethodByte] = static_cast<uint8_t>(method - 1);
    // The image travels as big-endian words; the caller's stays as it is.
    std::memcpy(request + kDataBytes, data, size);
    zqcr::SwapWholeWords(request + kDataBytes, static_cast<int>(size));
    zqcr::MddtHandler handler = zqcr::FindHandler(mf);
    if (handler == nullptr) {
        std::puts("Mddt Handler not found!");
        return ME_GENERAL_ERROR;
    }
    int result;
    {
        // Only the handler call runs under the scope, so the register accesses the plug-in makes
        // on this handle reach the switch.
        zqcr::SwitchScope scope(mf);
        result = handler(mf, method, request);
    }
    // The data is copied back for writes as well. reg_status comes from the status byte, and it is
    // kept apart from the handler's result, which is what this function returns.
    zqcr::SwapWholeWords(request + kDataBytes, static_cast<int>(size));
    std::memcpy(data, request + kDataBytes, size);
    *reg_status = mddt_status_to_error(request[zqcr::kStatusByte]);
    return result;
}

int mddt_read_write(mfile* mf, int type, void* data, unsigned int address, int length)
{
    if (mf == nullptr) {
        return ME_UNSUPPORTED_DEVICE;
    }
    if (length > MDDT_MAX_DATA) {
        std::printf("-E- read/write failure - buffer size larger then limit.\n");
        return ME_REG_ACCESS_SIZE_TOO_LARGE;
    }
    if (length < 0 || (data == nullptr && length > 0) || (type != zqcr::kRead && type != zqcr::kWrite)) {
        return ME_BAD_PARAMETER;
    }
    uint8_t request[MDDT_REQUEST_SIZE] = {};
    zqcr::FillHeader(mf, request, zqcr::kRawRequest);
    // Division truncates: a length of 6 gives 1 word, although all 6 bytes are copied.
    uint8_t words = static_cast<uint8_t>(length / 4);
    request[zqcr::kWriteWordsByte] = type == zqcr::kWrite ? words : 0;
    request[zqcr::kReadWordsByte] = type == zqcr::kRead ? words : 0;
    std::memcpy(request + zqcr::kAddressBytes, &address, 4);
    if (type == zqcr::kWrite) {
        std::memcpy(request + kDataBytes, data, static_cast<size_t>(length));
    }
    zqcr::MddtHandler handler = zqcr::FindHandler(mf);
    if (handler == nullptr) {
        std::puts("Mddt Handler not found!");
        return ME_GENERAL_ERROR;
    }
    // This call opens no scope of its own; mddt_raw_access opens one around it.
    int result = handler(mf, type, request);
    // What a write sends stays the caller's: only a read takes the answer.
    if (type == zqcr::kRead) {
        std::memcpy(data, request + kDataBytes, static_cast<size_t>(length));
    }
    return result;
}

int mddt_raw_access(mfile* mf, unsigned int address, void* data, int length, int type, int* result)
{
    if (mf == nullptr || result == nullptr) {
        return -1;
    }
    // The whole request runs under the scope; the return value only reports bad pointers, and the
    // outcome goes through result.
    zqcr::SwitchScope scope(mf);
    *result = mddt_read_write(mf, type, data, address, length);
    return 0;
}

}  // extern "C"
