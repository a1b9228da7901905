// udisks2 for the Linux backend: its client library and a client for one question.
// Private to the backend's files, like PosixCommon.h.
#pragma once

// Casts between GObject types are plain casts: no GObject call before udisks2 is loaded.
#define G_DISABLE_CAST_CHECKS
#include <gio/gunixfdlist.h>
#include <udisks/udisks.h>

#include <string>

#include "PosixCommon.h"
#include "SharedLibrary.h"

namespace vs::posix {

// udisks2's client library, with GIO, GObject and GLib under it, loaded when first
// needed like libblkid and libudev: a run that lists no drives and opens its volumes
// itself loads none of them.
#define SW_UDISKS_FUNCTIONS(X) \
    X(g_object_unref) X(g_clear_error) X(udisks_client_get_block_for_dev) X(g_main_context_unref) \
    X(g_main_context_pop_thread_default) X(g_main_context_iteration) X(g_free) X(udisks_object_peek_loop) \
    X(udisks_loop_get_backing_file) X(udisks_drive_get_vendor) X(udisks_drive_get_serial) \
    X(udisks_drive_get_removable) X(udisks_drive_get_model) X(udisks_drive_get_media_removable) \
    X(udisks_drive_get_connection_bus) X(udisks_client_new_sync) X(udisks_client_get_object_manager) \
    X(udisks_client_get_drive_for_block) X(udisks_block_get_size) X(udisks_block_get_id_type) \
    X(udisks_block_get_id_label) X(g_variant_unref) X(g_variant_new) X(g_variant_get) \
    X(g_variant_builder_init) X(g_unix_fd_list_get) X(g_main_context_push_thread_default) \
    X(g_main_context_new) X(g_dbus_proxy_call_with_unix_fd_list_sync) \
    X(g_dbus_object_manager_client_get_name_owner) X(g_dbus_interface_get_object) \
    X(g_dbus_error_strip_remote_error) X(g_dbus_error_get_remote_error) X(g_dbus_connection_set_exit_on_close) \
    X(g_bus_get_sync)
SW_DECLARE_LIBRARY(UdisksApi, SW_UDISKS_FUNCTIONS)

constexpr const char* kUdisksLibrary = "libudisks2.so.0";

// Its functions, once a load of it succeeded (the callers load first).
inline const UdisksApi& Udisks() { return sw::LoadedLibrary<UdisksApi>(kUdisksLibrary); }

inline std::string Text(const gchar* s) { return s ? std::string(s) : std::string(); }

// A udisks2 client for the span of one question, on a main context of its own so that
// nothing it subscribes to lands in the caller's event loop.
class UdisksLink {
public:
    UdisksLink() {
        if (std::string why; !sw::LoadLibrary<UdisksApi>(kUdisksLibrary, why)) {
            why_ = "udisks2 cannot be loaded (" + why + ")";
            return;
        }
        context_ = Udisks().g_main_context_new();
        Udisks().g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // The shared system-bus connection ends the process when the bus goes away,
        // unless told otherwise; a disk tool must outlive a restarted bus.
        if (GDBusConnection* bus = Udisks().g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)) {
            Udisks().g_dbus_connection_set_exit_on_close(bus, FALSE);
            Udisks().g_object_unref(bus);
        } else {
            why_ = "the system bus cannot be reached (" + Text(error->message) + ")";
            Udisks().g_clear_error(&error);
            return;
        }
        client_ = Udisks().udisks_client_new_sync(nullptr, &error);
        if (!client_) {
            why_ = "udisks2 cannot be reached (" + Text(error ? error->message : nullptr) + ")";
            Udisks().g_clear_error(&error);
            return;
        }
        GDBusObjectManager* manager = Udisks().udisks_client_get_object_manager(client_);
        gchar* owner = manager
                           ? Udisks().g_dbus_object_manager_client_get_name_owner(G_DBUS_OBJECT_MANAGER_CLIENT(manager))
                           : nullptr;
        if (!owner) why_ = "the udisks2 daemon is not running";
        Udisks().g_free(owner);
    }
    ~UdisksLink() {
        if (!context_) return;  // the library never loaded
        if (client_) Udisks().g_object_unref(client_);
        while (Udisks().g_main_context_iteration(context_, FALSE)) {
        }
        Udisks().g_main_context_pop_thread_default(context_);
        Udisks().g_main_context_unref(context_);
    }
    UdisksLink(const UdisksLink&) = delete;
    UdisksLink& operator=(const UdisksLink&) = delete;

    bool Ready() const { return client_ && why_.empty(); }
    // Why udisks2 cannot help, when it cannot.
    const std::string& Why() const { return why_; }
    UDisksClient* Client() const { return client_; }
    // The block object of a device number, a new reference or null.
    UDisksBlock* BlockFor(dev_t dev) const {
        return Ready() ? Udisks().udisks_client_get_block_for_dev(client_, dev) : nullptr;
    }

private:
    GMainContext* context_ = nullptr;
    UDisksClient* client_ = nullptr;
    std::string why_;
};

// Udisks_posix.cpp
void AddUdisksDetails(DriveInfo& d, dev_t dev, const UdisksLink& link);

}  // namespace vs::posix
