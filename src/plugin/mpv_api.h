#pragma once
// The mpv client API as the plug-in calls it; include this, not <mpv/client.h>.
//
// POSIX: the client functions resolve from the hosting mpv when the plug-in
// is loaded. Windows: the DLL exports one writable slot per client function,
// "pfn_" and the function's name, which mpv fills after loading the DLL and
// before it calls mpv_open_cplugin; the names below turn each call into a call
// through its slot, so call sites read the same on both. The installed header
// has no such mode, hence this one.
#include <mpv/client.h>

#ifdef _WIN32
#include <stdint.h>

#define VT_PLUGIN_EXPORT __declspec(dllexport)

// The client functions that the installed header declares, each slot typed
// after that declaration.
#define VT_MPV_HEADER_FUNCTIONS(X)                                                                 \
    X(mpv_abort_async_command)                                                                     \
    X(mpv_client_api_version)                                                                      \
    X(mpv_client_id)                                                                               \
    X(mpv_client_name)                                                                             \
    X(mpv_command)                                                                                 \
    X(mpv_command_async)                                                                           \
    X(mpv_command_node)                                                                            \
    X(mpv_command_node_async)                                                                      \
    X(mpv_command_ret)                                                                             \
    X(mpv_command_string)                                                                          \
    X(mpv_create)                                                                                  \
    X(mpv_create_client)                                                                           \
    X(mpv_create_weak_client)                                                                      \
    X(mpv_destroy)                                                                                 \
    X(mpv_error_string)                                                                            \
    X(mpv_event_name)                                                                              \
    X(mpv_event_to_node)                                                                           \
    X(mpv_free)                                                                                    \
    X(mpv_free_node_contents)                                                                      \
    X(mpv_get_property)                                                                            \
    X(mpv_get_property_async)                                                                      \
    X(mpv_get_property_osd_string)                                                                 \
    X(mpv_get_property_string)                                                                     \
    X(mpv_get_time_us)                                                                             \
    X(mpv_get_wakeup_pipe)                                                                         \
    X(mpv_hook_add)                                                                                \
    X(mpv_hook_continue)                                                                           \
    X(mpv_initialize)                                                                              \
    X(mpv_load_config_file)                                                                        \
    X(mpv_observe_property)                                                                        \
    X(mpv_request_event)                                                                           \
    X(mpv_request_log_messages)                                                                    \
    X(mpv_set_option)                                                                              \
    X(mpv_set_option_string)                                                                       \
    X(mpv_set_property)                                                                            \
    X(mpv_set_property_async)                                                                      \
    X(mpv_set_property_string)                                                                     \
    X(mpv_set_wakeup_callback)                                                                     \
    X(mpv_terminate_destroy)                                                                       \
    X(mpv_unobserve_property)                                                                      \
    X(mpv_wait_async_requests)                                                                     \
    X(mpv_wait_event)                                                                              \
    X(mpv_wakeup)

// Newer than the installed header.
typedef int (*vt_mpv_del_property_fn)(mpv_handle *ctx, const char *name);
typedef int64_t (*vt_mpv_get_time_ns_fn)(mpv_handle *ctx);

extern "C" {
#define VT_DECLARE_SLOT(name) extern decltype(&::name) pfn_##name;
VT_MPV_HEADER_FUNCTIONS(VT_DECLARE_SLOT)
#undef VT_DECLARE_SLOT
extern vt_mpv_del_property_fn pfn_mpv_del_property;
extern vt_mpv_get_time_ns_fn pfn_mpv_get_time_ns;
}

#define mpv_abort_async_command pfn_mpv_abort_async_command
#define mpv_client_api_version pfn_mpv_client_api_version
#define mpv_client_id pfn_mpv_client_id
#define mpv_client_name pfn_mpv_client_name
#define mpv_command pfn_mpv_command
#define mpv_command_async pfn_mpv_command_async
#define mpv_command_node pfn_mpv_command_node
#define mpv_command_node_async pfn_mpv_command_node_async
#define mpv_command_ret pfn_mpv_command_ret
#define mpv_command_string pfn_mpv_command_string
#define mpv_create pfn_mpv_create
#define mpv_create_client pfn_mpv_create_client
#define mpv_create_weak_client pfn_mpv_create_weak_client
#define mpv_del_property pfn_mpv_del_property
#define mpv_destroy pfn_mpv_destroy
#define mpv_error_string pfn_mpv_error_string
#define mpv_event_name pfn_mpv_event_name
#define mpv_event_to_node pfn_mpv_event_to_node
#define mpv_free pfn_mpv_free
#define mpv_free_node_contents pfn_mpv_free_node_contents
#define mpv_get_property pfn_mpv_get_property
#define mpv_get_property_async pfn_mpv_get_property_async
#define mpv_get_property_osd_string pfn_mpv_get_property_osd_string
#define mpv_get_property_string pfn_mpv_get_property_string
#define mpv_get_time_ns pfn_mpv_get_time_ns
#define mpv_get_time_us pfn_mpv_get_time_us
#define mpv_get_wakeup_pipe pfn_mpv_get_wakeup_pipe
#define mpv_hook_add pfn_mpv_hook_add
#define mpv_hook_continue pfn_mpv_hook_continue
#define mpv_initialize pfn_mpv_initialize
#define mpv_load_config_file pfn_mpv_load_config_file
#define mpv_observe_property pfn_mpv_observe_property
#define mpv_request_event pfn_mpv_request_event
#define mpv_request_log_messages pfn_mpv_request_log_messages
#define mpv_set_option pfn_mpv_set_option
#define mpv_set_option_string pfn_mpv_set_option_string
#define mpv_set_property pfn_mpv_set_property
#define mpv_set_property_async pfn_mpv_set_property_async
#define mpv_set_property_string pfn_mpv_set_property_string
#define mpv_set_wakeup_callback pfn_mpv_set_wakeup_callback
#define mpv_terminate_destroy pfn_mpv_terminate_destroy
#define mpv_unobserve_property pfn_mpv_unobserve_property
#define mpv_wait_async_requests pfn_mpv_wait_async_requests
#define mpv_wait_event pfn_mpv_wait_event
#define mpv_wakeup pfn_mpv_wakeup

#else
#define VT_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif
