// The client-function slots of the Windows DLL: null at load, filled by mpv.
#include "plugin/mpv_api.h"

extern "C" {
// Only the pasted name is used: the plain one is now the slot's macro.
#define VT_DEFINE_SLOT(name) decltype(pfn_##name) pfn_##name = NULL;
VT_MPV_HEADER_FUNCTIONS(VT_DEFINE_SLOT)
#undef VT_DEFINE_SLOT
vt_mpv_del_property_fn pfn_mpv_del_property = NULL;
vt_mpv_get_time_ns_fn pfn_mpv_get_time_ns = NULL;
}
