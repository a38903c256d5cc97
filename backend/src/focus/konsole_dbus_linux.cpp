// Konsole's window interface on the session bus, through GDBus. Each call
// opens a connection of its own (the process-wide session bus would keep the
// address it first saw) and gives up when the time limit is up.
#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "focus/linux.h"

namespace tinkerholt {
namespace {

// Deleters that let `std::unique_ptr` release each GLib type with its own free function.
template <typename T>
struct GUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// Cancels `cancellable` when `limit` has passed, unless destroyed first.
class CancelAfter {
public:
    // The thread waits on `m_done` for at most `limit`; when the wait ends with `m_finished` still
    // false, the blocking GDBus calls sharing `cancellable` are cancelled.
    CancelAfter(GCancellable* cancellable, std::chrono::milliseconds limit)
        : m_thread([this, cancellable, limit] {
              std::unique_lock lock(m_mutex);
              if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                  g_cancellable_cancel(cancellable);
              }
          }) {}
    // Setting the flag under the lock before notifying means the thread either sees it and leaves,
    // or is already past its wait; joining keeps the thread from touching `cancellable` after this
    // object is gone.
    ~CancelAfter() {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    CancelAfter(const CancelAfter&) = delete;
    CancelAfter& operator=(const CancelAfter&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;  // last: starts once the members it uses exist
};

// Cancellation by the timer, an I/O time-out and a bus call with no reply or timing out all read
// as a time-out; any other error is a failure carrying its message.
KonsoleBus::Outcome from_error(GError* error) {
    using Kind = KonsoleBus::Outcome::Kind;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)) {
        return {Kind::kTimedOut, {}};
    }
    // Drops the remote error's name prefix so only the service's own message remains.
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return {Kind::kFailed, error->message ? error->message : ""};
}

class GdbusKonsole final : public KonsoleBus {
public:
    explicit GdbusKonsole(std::chrono::milliseconds limit) : m_limit(limit) {}

    Outcome set_current_session(const std::string& service, const std::string& window_path,
                                int session_id) override {
        // Values from the agent's environment must be well-formed before
        // GDBus sees them: it treats malformed names as programming errors.
        if (!g_dbus_is_name(service.c_str())) {
            return {Outcome::Kind::kFailed, "not a bus name: " + service};
        }
        if (!g_variant_is_object_path(window_path.c_str())) {
            return {Outcome::Kind::kFailed, "not an object path: " + window_path};
        }
        // `timer` is declared after `cancellable`, so it is destroyed first and its thread is
        // joined before the cancellable is released.
        std::unique_ptr<GCancellable, GUnref<GCancellable>> cancellable(g_cancellable_new());
        CancelAfter timer(cancellable.get(), m_limit);

        GError* raw = nullptr;
        std::unique_ptr<gchar, GFree> address(
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable.get(), &raw));
        // `raw` is non-null only on the failure paths, which return, so it is null again when
        // passed to the next call.
        std::unique_ptr<GError, GErrorFree> error(raw);
        if (!address) return from_error(error.get());

        std::unique_ptr<GDBusConnection, GUnref<GDBusConnection>> connection(
            g_dbus_connection_new_for_address_sync(
                address.get(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable.get(), &raw));
        error.reset(raw);
        if (!connection) return from_error(error.get());

        // The session number travels as a single 32-bit integer; no auto-start means no Konsole is
        // launched just to answer, and the call has both its own time-out and the shared
        // cancellable.
        std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
            connection.get(), service.c_str(), window_path.c_str(), "org.kde.konsole.Window",
            "setCurrentSession", g_variant_new("(i)", session_id), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(m_limit.count()), cancellable.get(),
            &raw));
        error.reset(raw);
        // The private connection is closed here rather than left to the last unref.
        g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
        if (!reply) return from_error(error.get());
        return {Outcome::Kind::kDone, {}};
    }

private:
    std::chrono::milliseconds m_limit;
};

}  // namespace

std::unique_ptr<KonsoleBus> make_konsole_bus(std::chrono::milliseconds time_limit) {
    return std::make_unique<GdbusKonsole>(time_limit);
}

}  // namespace tinkerholt
