// Configuration: mpv's script option names the file, or the default one in
// mpv's configuration folder is read. Read once at start-up, before any other
// thread of the plug-in exists; nothing here may throw into the host.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <toml++/toml.h>

#include "plugin/check.h"
#include "plugin/config_scan.h"
#include "plugin/log.h"
#include "plugin/open_file.h"
#include "plugin/plugin.h"
#include "plugin/socket_wait.h"
#include "utils/utils.h"

#define CONFIG_OPTION "vantrel_config_file"
#define CONFIG_FILE_NAME "mpv-vantrel-plugin.toml"
#define CONF_PATH_BUF_SIZE 512
#define PARSE_ERROR_SIZE 200
// A settings file is a few lines; anything near this size is not one.
#define CONFIG_MAX_BYTES (1024 * 1024)

void read_options(mpv_handle *ctx)
{
    VT_ASSERT(ctx);
    mpv_node node;
    int rc = mpv_get_property(ctx, "options/script-opts", MPV_FORMAT_NODE, &node);
    if (rc < 0) {
        fprintf(stderr, "Can't get script-opts: %s (%d)\n", mpv_error_string(rc), rc);
        return;
    }
    VT_ASSERT(node.format == MPV_FORMAT_NODE_MAP);
    mpv_node_list *map = node.u.list;
    for (int i = 0; map != NULL && i < map->num; i++) {
        if (map->keys[i] == NULL || strcmp(map->keys[i], CONFIG_OPTION) != 0)
            continue;
        const mpv_node *value = &map->values[i];
        // An empty value names no file: the default location stays.
        if (value->format != MPV_FORMAT_STRING || value->u.string == NULL ||
            value->u.string[0] == '\0')
            continue;
        if (strlen(value->u.string) >= sizeof plugin_opts.config_file) {
            // A cut path would name some other file; keep to the default one.
            log_msg(LOG_SEVERITY_ERROR,
                    "Configuration file override ignored, path longer than %d characters",
                    (int)sizeof plugin_opts.config_file - 1);
            continue;
        }
        snprintf(plugin_opts.config_file, sizeof plugin_opts.config_file, "%s", value->u.string);
        log_msg(LOG_SEVERITY_INFO, "Configuration file override: %s", plugin_opts.config_file);
    }
    mpv_free_node_contents(&node);
}

// The whole file into text, so that the stream is closed before parsing.
// 0, or -1 with errno set.
static int slurp(FILE *fp, std::string *text)
{
    char chunk[4096];
    size_t got;
    errno = 0;
    while ((got = fread(chunk, 1, sizeof chunk, fp)) > 0) {
        if (text->size() + got > CONFIG_MAX_BYTES) {
            errno = EFBIG;
            return -1;
        }
        text->append(chunk, got);
    }
    if (ferror(fp)) {
        errno = errno ? errno : EIO;
        return -1;
    }
    return 0;
}

// A port from the file, or -1 (logged, naming the key) when it cannot be one.
static int read_port(const toml::table &table, const char *name, int lowest, int fallback)
{
    // The name is "table.key".
    const toml::node *node = table.get(strchr(name, '.') + 1);
    if (node == NULL)
        return fallback;
    const toml::value<int64_t> *port = node->as_integer();
    if (port == NULL || port->get() < lowest || port->get() > 65535) {
        log_msg(LOG_SEVERITY_ERROR, "Ignoring %s: expected an integer from %d to 65535, keeping %d",
                name, lowest, fallback);
        return -1;
    }
    return (int)port->get();
}

// A host name or numeric address: no control characters or spaces, which no
// host holds, and nothing that a cut would change.
static const char *host_problem(const std::string &host)
{
    if (host.empty())
        return "empty";
    if (host.size() >= OSC_HOST_SIZE)
        return "longer than 255 characters";
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7F)
            return "holds a space or a control character";
    return NULL;
}

// "host:port", "[v6 address]:port". NULL when it reads, else the reason.
static const char *split_target(const std::string &text, std::string *host, int *port)
{
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return "expected \"[address]:port\"";
        *host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos)
            return "expected \"host:port\"";
        *host = text.substr(0, colon);
        if (host->find(':') != std::string::npos)
            return "an IPv6 address goes in brackets, \"[address]:port\"";
    }
    if (const char *problem = host_problem(*host))
        return problem;
    std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return "the port is not a number from 1 to 65535";
    *port = atoi(digits.c_str());
    if (*port < 1 || *port > 65535)
        return "the port is not a number from 1 to 65535";
    return NULL;
}

// Each entry that cannot be used is named in one line and left out.
static void read_targets(const toml::table &out, plugin_conf_t *cfg)
{
    const toml::node *node = out.get("targets");
    if (node == NULL)
        return;
    const toml::array *list = node->as_array();
    if (list == NULL) {
        log_msg(LOG_SEVERITY_ERROR, "Ignoring osc_out.targets: expected a list of \"host:port\"");
        return;
    }
    for (size_t i = 0; i < list->size(); i++) {
        const toml::value<std::string> *text = list->get(i)->as_string();
        std::string host;
        int port = 0;
        const char *problem = text ? split_target(text->get(), &host, &port) : "expected a text";
        if (problem == NULL && cfg->extra_target_count >= OSC_MAX_EXTRA_TARGETS)
            problem = "more than 8 targets";
        if (problem != NULL) {
            log_msg(LOG_SEVERITY_ERROR, "Ignoring osc_out.targets[%u]: %s", (unsigned)i, problem);
            continue;
        }
        int n = cfg->extra_target_count++;
        snprintf(cfg->extra_target_host[n], sizeof cfg->extra_target_host[n], "%s", host.c_str());
        cfg->extra_target_port[n] = (uint16_t)port;
    }
}

// A numeric address into its canonical text; the reason when it is not one.
static const char *numeric_address(const toml::node *node, char *text, size_t size)
{
    const toml::value<std::string> *value = node->as_string();
    if (value == NULL)
        return "expected a text";
    if (value->get().size() >= OSC_NUMERIC_SIZE ||
        !socket_canonical_address(value->get().c_str(), text, size))
        return "expected a numeric IPv4 or IPv6 address";
    return NULL;
}

static void read_guard(const toml::table &in, plugin_conf_t *cfg)
{
    if (const toml::node *node = in.get("bind")) {
        char text[OSC_NUMERIC_SIZE];
        if (const char *problem = numeric_address(node, text, sizeof text))
            log_msg(LOG_SEVERITY_ERROR, "Ignoring osc_in.bind: %s, keeping every interface",
                    problem);
        else
            snprintf(cfg->osc_in_bind, sizeof cfg->osc_in_bind, "%s", text);
    }
    const toml::node *node = in.get("allow");
    if (node == NULL)
        return;
    const toml::array *list = node->as_array();
    if (list == NULL) {
        log_msg(LOG_SEVERITY_ERROR,
                "Ignoring osc_in.allow: expected a list of addresses, keeping every sender");
        return;
    }
    cfg->allow_count = 0;
    for (size_t i = 0; i < list->size(); i++) {
        char text[OSC_NUMERIC_SIZE];
        const char *problem = numeric_address(list->get(i), text, sizeof text);
        if (problem == NULL && cfg->allow_count >= OSC_MAX_ALLOWED)
            problem = "more than 16 addresses";
        if (problem != NULL) {
            log_msg(LOG_SEVERITY_ERROR, "Ignoring osc_in.allow[%u]: %s", (unsigned)i, problem);
            continue;
        }
        snprintf(cfg->allow[cfg->allow_count], sizeof cfg->allow[0], "%s", text);
        cfg->allow_count++;
    }
    if (cfg->allow_count == 0)
        log_msg(LOG_SEVERITY_ERROR, "osc_in.allow has no usable address: every sender is refused");
}

// Each value that cannot be used logs one line naming its key, and that key
// keeps its default; the other keys are still read.
static void apply_config(const toml::table &root, plugin_conf_t *cfg)
{
    if (const toml::node *out_node = root.get("osc_out")) {
        const toml::table *out = out_node->as_table();
        if (out == NULL) {
            log_msg(LOG_SEVERITY_ERROR, "Ignoring osc_out: expected a table");
        } else {
            if (const toml::node *host_node = out->get("host")) {
                const toml::value<std::string> *host = host_node->as_string();
                const char *problem = host ? host_problem(host->get()) : "expected a text";
                if (problem != NULL)
                    log_msg(LOG_SEVERITY_ERROR, "Ignoring osc_out.host: %s, keeping %s", problem,
                            cfg->osc_out_host);
                else
                    snprintf(cfg->osc_out_host, sizeof cfg->osc_out_host, "%s",
                             host->get().c_str());
            }
            int port = read_port(*out, "osc_out.port", 1, cfg->osc_out_port);
            if (port >= 0)
                cfg->osc_out_port = (uint16_t)port;
            read_targets(*out, cfg);
            if (const toml::node *node = out->get("position_interval_ms")) {
                const toml::value<int64_t> *ms = node->as_integer();
                if (ms == NULL || ms->get() < 0 || (ms->get() > 0 && ms->get() < 10) ||
                    ms->get() > 60000)
                    log_msg(LOG_SEVERITY_ERROR,
                            "Ignoring osc_out.position_interval_ms: expected 0 (off) or an "
                            "integer from 10 to 60000, keeping %d",
                            (int)cfg->position_interval_ms);
                else
                    cfg->position_interval_ms = (int32_t)ms->get();
            }
        }
    }
    if (const toml::node *in_node = root.get("osc_in")) {
        const toml::table *in = in_node->as_table();
        if (in == NULL) {
            log_msg(LOG_SEVERITY_ERROR, "Ignoring osc_in: expected a table");
        } else {
            // 0 lets the system choose; the server's start-up line names the port.
            int port = read_port(*in, "osc_in.port", 0, cfg->osc_in_port);
            if (port >= 0)
                cfg->osc_in_port = (uint16_t)port;
            read_guard(*in, cfg);
        }
    }
}

static int parse_config(const std::string &text, const char *path, plugin_conf_t *cfg)
{
    config_scan_error_t refused;
    if (config_scan(text.data(), text.size(), &refused) != 0) {
        log_msg(LOG_SEVERITY_ERROR, "Cannot parse - %s (line %u, column %u)", refused.reason,
                refused.line, refused.column);
        return -1;
    }
    toml::parse_result result = toml::parse(std::string_view(text), std::string_view(path));
    if (!result) {
        const toml::parse_error &error = result.error();
        char message[PARSE_ERROR_SIZE];
        snprintf(message, sizeof message, "%.*s (line %u, column %u)",
                 (int)error.description().size(), error.description().data(),
                 (unsigned)error.source().begin.line, (unsigned)error.source().begin.column);
        log_msg(LOG_SEVERITY_ERROR, "Cannot parse - %s", message);
        return -1;
    }
    apply_config(result.table(), cfg);
    return 1;
}

// The parameters carry the names of the records they point to, so that a
// failed check names the record.
int read_plugin_conf(plugin_conf_t *plugin_cfg, plugin_opts_t *plugin_opts)
{
    VT_ASSERT(plugin_cfg);
    VT_ASSERT(plugin_opts);
    char path[CONF_PATH_BUF_SIZE];
    if (plugin_opts->config_file[0] != '\0') {
        snprintf(path, sizeof path, "%s", plugin_opts->config_file);
    } else {
        char home[MPV_HOME_PATH_SIZE];
        if (get_mpv_home_path(home) != 0) {
            log_msg(LOG_SEVERITY_INFO, "Not able to determine MPV home directory\n");
            return -1;
        }
        int n = snprintf(path, sizeof path, "%s/script-opts/" CONFIG_FILE_NAME, home);
        if (n < 0 || (size_t)n >= sizeof path) {
            // Never open a cut path: it names a different file.
            log_msg(LOG_SEVERITY_ERROR, "Cannot load configuration file %s - %s", path,
                    strerror(ENAMETOOLONG));
            return -1;
        }
    }

    FILE *fp = open_regular_file(path);
    if (fp == NULL) {
        log_msg(LOG_SEVERITY_ERROR, "Cannot load configuration file %s - %s", path,
                strerror(errno));
        return -1;
    }
    log_msg(LOG_SEVERITY_INFO, "Configuration file found: %s", path);

    try {
        std::string text;
        int rc;
        int error;
        {
            // Closed here whatever happens, before the text is parsed.
            std::unique_ptr<FILE, int (*)(FILE *)> stream(fp, fclose);
            rc = slurp(fp, &text);
            error = errno;
        }
        if (rc != 0) {
            log_msg(LOG_SEVERITY_ERROR, "Cannot load configuration file %s - %s", path,
                    strerror(error));
            return -1;
        }
        return parse_config(text, path, plugin_cfg);
    } catch (...) {
        // Only memory exhaustion can get here; the defaults stay.
        log_msg(LOG_SEVERITY_ERROR, "Cannot parse - out of memory");
        return -1;
    }
}
