/* The same paged Browse walk with GUPnP's control point: find the server at a given address,
 * then BrowseDirectChildren page by page through its ContentDirectory service proxy (the async
 * call, one page after the other) until TotalMatches. Prints one "call MS" line per Browse, one
 * "walk MS" line per walk and a closing "total T returned R calls N" line; exits 1 when a call fails or pages miss
 * entries. Only the walks run with callgrind's instrumentation on. */
#include <libgupnp/gupnp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <valgrind/callgrind.h>

/* on_browsed checks this only after its test for the end of the walk, so a walk that completes on
   exactly this page still counts. */
#define MAX_PAGES_PER_WALK 10000u

static const char* server;
static const char* object_id;
static int walks_left;
static guint page;
static GMainLoop* loop;
static GUPnPServiceProxy* content_directory;
/* Failure is the starting value; only finish(0), after the last complete walk, changes it to 0. */
static int status = 1;

/* These belong to the current walk and are reset between walks, so the closing line describes the
   last one. */
static guint start_index, total_matches, calls;
static gulong returned_sum;
static gint64 call_start_us;
static gint64 walk_start_us;

/* browse_next and on_browsed start each other in turn, so one of them has to be declared early. */
static void browse_next(void);

/* Quitting only makes g_main_loop_run return once the current callback is over, so on_browsed must
   return right after this call or it would send another Browse. */
static void finish(int code)
{
    CALLGRIND_STOP_INSTRUMENTATION;
    printf("total %u returned %lu calls %u\n", total_matches, returned_sum, calls);
    status = code;
    g_main_loop_quit(loop);
}

static void on_browsed(GObject* source, GAsyncResult* res, gpointer data)
{
    (void)data;
    GError* error = NULL;
    GUPnPServiceProxyAction* action = gupnp_service_proxy_call_action_finish(GUPNP_SERVICE_PROXY(source), res, &error);
    char* result = NULL;
    guint returned = 0, total = 0, update = 0;
    /* A failed exchange leaves action NULL and skips the lookup, so error comes from whichever of
       the two steps failed. */
    if (action && gupnp_service_proxy_action_get_result(action, &error, "Result", G_TYPE_STRING, &result,
                                                        "NumberReturned", G_TYPE_UINT, &returned, "TotalMatches",
                                                        G_TYPE_UINT, &total, "UpdateID", G_TYPE_UINT, &update, NULL)) {
        /* Read after the outputs are fetched, so the time runs from before the action is built to
           the values being in hand. */
        printf("call %.3f\n", (g_get_monotonic_time() - call_start_us) / 1000.0);
    } else {
        fprintf(stderr, "Browse at %u failed: %s\n", start_index, error ? error->message : "?");
        g_clear_error(&error);
        if (action) gupnp_service_proxy_action_unref(action);
        finish(1);
        return;
    }
    /* Must be worked out before result is freed. */
    const int empty = result == NULL || result[0] == '\0';
    g_free(result);
    gupnp_service_proxy_action_unref(action);
    /* Entries that are counted but come without any Result text make the run fail. */
    if (returned > 0 && empty) {
        finish(1);
        return;
    }
    ++calls;
    total_matches = total;
    returned_sum += returned;
    start_index += returned;
    /* With 1200 entries and pages of 500, start_index goes 500, 1000, 1200 and the third call ends
       the walk. A page of 0 entries ends it too, since the next request would ask for the same
       index again. */
    if (returned == 0 || start_index >= total) {
        printf("walk %.3f\n", (g_get_monotonic_time() - walk_start_us) / 1000.0);
        /* Catches a walk that stopped early, such as 1000 entries received of 1200. */
        if (returned_sum != total) {
            finish(1);
            return;
        }
        if (--walks_left == 0) {
            finish(0);
            return;
        }
        start_index = 0;
        returned_sum = 0;
        calls = 0;
        walk_start_us = g_get_monotonic_time();
    } else if (calls >= MAX_PAGES_PER_WALK) {
        finish(1);
        return;
    }
    browse_next();
}

static void browse_next(void)
{
    call_start_us = g_get_monotonic_time();
    /* The arguments are triples of name, type and value closed by NULL. They are variadic, so each
       value's C type must match the GType before it. */
    GUPnPServiceProxyAction* action = gupnp_service_proxy_action_new(
        "Browse", "ObjectID", G_TYPE_STRING, object_id, "BrowseFlag", G_TYPE_STRING, "BrowseDirectChildren", "Filter",
        G_TYPE_STRING, "*", "StartingIndex", G_TYPE_UINT, start_index, "RequestedCount", G_TYPE_UINT, page,
        "SortCriteria", G_TYPE_STRING, "", NULL);
    /* Our reference is dropped in on_browsed: the finish call hands the action back unowned. */
    gupnp_service_proxy_call_action_async(content_directory, action, NULL, on_browsed, NULL);
}

static gboolean start_walks(gpointer data)
{
    (void)data;
    CALLGRIND_START_INSTRUMENTATION;
    walk_start_us = g_get_monotonic_time();
    browse_next();
    return G_SOURCE_REMOVE;
}

/* Only the first match is used: a second one would start another chain of calls on the same static
   counters. */
static void on_device(GUPnPControlPoint* cp, GUPnPDeviceProxy* proxy, gpointer data)
{
    (void)cp;
    (void)data;
    const char* location = gupnp_device_info_get_location(GUPNP_DEVICE_INFO(proxy));
    char needle[64];
    /* The slashes and the colon fence the address in, so it does not match a longer address that
       merely contains it. */
    snprintf(needle, sizeof needle, "//%s:", server);
    if (!location || !strstr(location, needle) || content_directory) return;
    GUPnPServiceInfo* service =
        gupnp_device_info_get_service(GUPNP_DEVICE_INFO(proxy), "urn:schemas-upnp-org:service:ContentDirectory:1");
    if (!service) return;
    /* The lookup returned a reference of our own, which main drops after the loop ends. */
    content_directory = GUPNP_SERVICE_PROXY(service);
    g_idle_add(start_walks, NULL);
}

/* The timer is not removed when the server is found, so the limit covers discovery and walks
   together. */
static gboolean on_timeout(gpointer data)
{
    (void)data;
    fprintf(stderr, "timed out\n");
    status = 1;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s SERVER_ADDRESS OBJECT_ID [WALKS] [PAGE] [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    server = argv[1];
    object_id = argv[2];
    walks_left = argc > 3 ? atoi(argv[3]) : 1;
    page = argc > 4 ? (guint)strtoul(argv[4], NULL, 10) : 500;
    /* on_browsed counts down and stops at exactly 0; starting from 0 it would step to -1 and miss
       the end. */
    if (walks_left < 1) walks_left = 1;
    GError* error = NULL;
    GUPnPContext* context = gupnp_context_new(NULL, 0, &error);
    if (!context) {
        fprintf(stderr, "no context: %s\n", error ? error->message : "?");
        return 1;
    }
    loop = g_main_loop_new(NULL, FALSE);
    GUPnPControlPoint* cp = gupnp_control_point_new(context, "urn:schemas-upnp-org:device:MediaServer:1");
    g_signal_connect(cp, "device-proxy-available", G_CALLBACK(on_device), NULL);
    /* Discovery starts only now, with the handler already connected, so no device is announced
       unheard. */
    gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(cp), TRUE);
    g_timeout_add_seconds(argc > 5 ? atoi(argv[5]) : 120, on_timeout, NULL);
    g_main_loop_run(loop);
    if (content_directory) g_object_unref(content_directory);
    g_object_unref(cp);
    g_object_unref(context);
    g_main_loop_unref(loop);
    return status;
}
