/* The same discovery with GUPnP's control point: time from the start of the search to the end
 * of the service introspections (the SCPD fetches) of the server at a given address. Prints
 * milliseconds, or "timeout". */
#include <libgupnp/gupnp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The globals below are shared by main and the callbacks without a lock, because every callback is
   dispatched by the one main loop. */
static gint64 start_us;
/* Stays -1 until the wanted server is seen, then counts introspections still to finish. Any value
   of 0 or more makes on_device ignore further announcements. */
static int pending = -1;
static GMainLoop* loop;
static const char* server;
static int finished;

static void on_introspected(GObject* source, GAsyncResult* result, gpointer data)
{
    (void)data;
    GUPnPServiceIntrospection* introspection =
        gupnp_service_info_introspect_finish(GUPNP_SERVICE_INFO(source), result, NULL);
    if (introspection) g_object_unref(introspection);
    /* A failed introspection counts down as well, so one bad service description cannot keep the
       run from ending. With three services, pending goes 3, 2, 1, 0 and the third callback prints. */
    if (--pending == 0 && !finished) {
        finished = 1;
        printf("%.3f\n", (g_get_monotonic_time() - start_us) / 1000.0);
        g_main_loop_quit(loop);
    }
}

static void on_device(GUPnPControlPoint* cp, GUPnPDeviceProxy* proxy, gpointer data)
{
    (void)cp;
    (void)data;
    const char* location = gupnp_device_info_get_location(GUPNP_DEVICE_INFO(proxy));
    char needle[64];
    /* The slashes and the colon enclose the whole host, so an address ending in .7 does not match
       one ending in .70. */
    snprintf(needle, sizeof needle, "//%s:", server);
    if (!location || !strstr(location, needle) || pending >= 0) return;
    GList* services = gupnp_device_info_list_services(GUPNP_DEVICE_INFO(proxy));
    pending = (int)g_list_length(services);
    for (GList* s = services; s; s = s->next) {
        gupnp_service_info_introspect_async(GUPNP_SERVICE_INFO(s->data), NULL, on_introspected, NULL);
    }
    /* The list and the references in it belong to the caller, so both are released here. */
    g_list_free_full(services, g_object_unref);
    /* A device without services never triggers on_introspected, so the result has to be printed
       here. */
    if (pending == 0) {
        finished = 1;
        printf("%.3f\n", (g_get_monotonic_time() - start_us) / 1000.0);
        g_main_loop_quit(loop);
    }
}

static gboolean on_timeout(gpointer data)
{
    (void)data;
    if (!finished) printf("timeout\n");
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s SERVER_ADDRESS [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    server = argv[1];
    GError* error = NULL;
    GUPnPContext* context = gupnp_context_new(NULL, 0, &error);
    if (!context) {
        fprintf(stderr, "no context: %s\n", error ? error->message : "?");
        return 1;
    }
    loop = g_main_loop_new(NULL, FALSE);
    start_us = g_get_monotonic_time();
    GUPnPControlPoint* cp = gupnp_control_point_new(context, "urn:schemas-upnp-org:device:MediaServer:1");
    g_signal_connect(cp, "device-proxy-available", G_CALLBACK(on_device), NULL);
    /* The browser is switched on only after the signal is connected, so no device can be announced
       before on_device listens. */
    gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(cp), TRUE);
    g_timeout_add_seconds(argc > 2 ? atoi(argv[2]) : 20, on_timeout, NULL);
    g_main_loop_run(loop);
    g_object_unref(cp);
    g_object_unref(context);
    g_main_loop_unref(loop);
    return finished ? 0 : 1;
}
