// The program's declarations of the MAD library's records against the
// library's development headers: a mismatch fails the build.
#include <infiniband/mad.h>

#include <cstddef>
#include <type_traits>

#include "ztk_core/device/ib/MadLibraryAbi.h"

namespace ztk_core::mad_abi {
namespace {

// Each use asserts both the offset and the size of one field, and names it in the failure message,
// for example "PortId::qkey".
#define ZTK_SAME_FIELD(Ours, Theirs, ourField, theirField)                   \
    static_assert(offsetof(Ours, ourField) == offsetof(Theirs, theirField) && \
                      sizeof(Ours::ourField) == sizeof(Theirs::theirField),   \
                  #Ours "::" #ourField)

// The whole-size checks catch padding, or a library field that has no counterpart here.
static_assert(sizeof(DrPath) == sizeof(ib_dr_path_t));
ZTK_SAME_FIELD(DrPath, ib_dr_path_t, cnt, cnt);
ZTK_SAME_FIELD(DrPath, ib_dr_path_t, p, p);
ZTK_SAME_FIELD(DrPath, ib_dr_path_t, drslid, drslid);
ZTK_SAME_FIELD(DrPath, ib_dr_path_t, drdlid, drdlid);

static_assert(sizeof(PortId) == sizeof(ib_portid_t));
// The wrapper reads lid and sets qp and qkey directly in the record the library fills, so these
// offsets matter as well as the size.
ZTK_SAME_FIELD(PortId, ib_portid_t, lid, lid);
ZTK_SAME_FIELD(PortId, ib_portid_t, drpath, drpath);
ZTK_SAME_FIELD(PortId, ib_portid_t, grh_present, grh_present);
ZTK_SAME_FIELD(PortId, ib_portid_t, gid, gid);
ZTK_SAME_FIELD(PortId, ib_portid_t, qp, qp);
ZTK_SAME_FIELD(PortId, ib_portid_t, qkey, qkey);
ZTK_SAME_FIELD(PortId, ib_portid_t, sl, sl);
ZTK_SAME_FIELD(PortId, ib_portid_t, pkey_idx, pkey_idx);

// The wrapper fills this record field by field and passes it to mad_rpc and mad_rpc_rmpp, so every
// field is checked.
static_assert(sizeof(RpcV1) == sizeof(ib_rpc_v1_t));
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, mgtclass, mgtclass);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, method, method);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, attr, attr);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, rstatus, rstatus);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, dataoffs, dataoffs);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, datasz, datasz);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, mkey, mkey);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, trid, trid);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, mask, mask);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, recsz, recsz);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, timeout, timeout);
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, oui, oui);
// error is the field that the version-1 flag adds; the wrapper copies it into errno.
ZTK_SAME_FIELD(RpcV1, ib_rpc_v1_t, error, error);
// The plain record is the version-1 record without the error number.
static_assert(offsetof(ib_rpc_v1_t, error) >= offsetof(ib_rpc_t, oui) + sizeof(ib_rpc_t::oui));

// RmppHeader is checked both as VendorCall's embedded rmpp field and as mad_rpc_rmpp's parameter.
static_assert(sizeof(RmppHeader) == sizeof(ib_rmpp_hdr_t));
ZTK_SAME_FIELD(RmppHeader, ib_rmpp_hdr_t, type, type);
ZTK_SAME_FIELD(RmppHeader, ib_rmpp_hdr_t, flags, flags);
ZTK_SAME_FIELD(RmppHeader, ib_rmpp_hdr_t, status, status);
ZTK_SAME_FIELD(RmppHeader, ib_rmpp_hdr_t, d1, d1);
ZTK_SAME_FIELD(RmppHeader, ib_rmpp_hdr_t, d2, d2);

// The senders zero and fill this record before the vendor-call paths pass it to the library.
static_assert(sizeof(VendorCall) == sizeof(ib_vendor_call_t));
ZTK_SAME_FIELD(VendorCall, ib_vendor_call_t, method, method);
ZTK_SAME_FIELD(VendorCall, ib_vendor_call_t, mgmt_class, mgmt_class);
ZTK_SAME_FIELD(VendorCall, ib_vendor_call_t, attrid, attrid);
ZTK_SAME_FIELD(VendorCall, ib_vendor_call_t, mod, mod);
ZTK_SAME_FIELD(VendorCall, ib_vendor_call_t, oui, oui);
ZTK_SAME_FIELD(VendorCall, ib_vendor_call_t, timeout, timeout);
ZTK_SAME_FIELD(VendorCall, ib_vendor_call_t, rmpp, rmpp);

// The resolve call's type argument, the version flag ORed into mgtclass and the fallback Q_Key are
// each compared by value.
static_assert(int{kDestinationLid} == int{IB_DEST_LID} && int{kDestinationDirectedRoute} == int{IB_DEST_DRPATH});
static_assert(kRpcVersion1 == IB_MAD_RPC_VERSION1);
static_assert(kDefaultQp1Qkey == IB_DEFAULT_QP1_QKEY);

// The entry points have the library's signatures, our records standing for its own.
template <typename Ours, typename Theirs>
struct SameArity;
// Only the parameter counts are compared; parameter and return types are not, so a change of type
// in the library passes this check.
template <typename R1, typename... A1, typename R2, typename... A2>
struct SameArity<R1 (*)(A1...), R2 (*)(A2...)> : std::bool_constant<sizeof...(A1) == sizeof...(A2)> {};
// There is one check per entry point that BindFunctions resolves, each against the address type of
// the library function with the same name.
static_assert(SameArity<MadRpcOpenPort, decltype(&mad_rpc_open_port)>::value);
static_assert(SameArity<MadRpcClosePort, decltype(&mad_rpc_close_port)>::value);
static_assert(SameArity<MadRpcSetRetries, decltype(&mad_rpc_set_retries)>::value);
static_assert(SameArity<MadRpcSetTimeout, decltype(&mad_rpc_set_timeout)>::value);
static_assert(SameArity<MadRpc, decltype(&mad_rpc)>::value);
static_assert(SameArity<SmpQueryVia, decltype(&smp_query_via)>::value);
static_assert(SameArity<ResolvePortIdStrVia, decltype(&ib_resolve_portid_str_via)>::value);
static_assert(SameArity<VendorCallVia, decltype(&ib_vendor_call_via)>::value);
// SmpStatusVia serves both smp_query_status_via and smp_set_status_via, and SmpSetVia is the same
// type as SmpQueryVia.
static_assert(SameArity<SmpStatusVia, decltype(&smp_query_status_via)>::value);
static_assert(SameArity<SmpSetVia, decltype(&smp_set_via)>::value);
static_assert(SameArity<SmpStatusVia, decltype(&smp_set_status_via)>::value);
static_assert(SameArity<MadRpcRmpp, decltype(&mad_rpc_rmpp)>::value);
static_assert(SameArity<SmpMkeySet, decltype(&smp_mkey_set)>::value);

#undef ZTK_SAME_FIELD

}  // namespace
}  // namespace ztk_core::mad_abi
