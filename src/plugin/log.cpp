#include "plugin/log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "plugin/plugin.h"

void log_msg(int severity, const char *format, ...)
{
    char message[LOG_MSG_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    int32_t targets = plugin_cfg.log_targets;
    if (targets & 1)
        syslog(severity == LOG_SEVERITY_ERROR ? LOG_ERR : LOG_INFO, "[%s.%s] %s\n", VENDOR_ID,
               PLUGIN_NAME, message);
    if (targets & 2) {
        fprintf(stdout, "[%s] %s\n", PLUGIN_NAME, message);
        fflush(stdout);
    }
}
