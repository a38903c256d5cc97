#pragma once

#include <glib-object.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tinkerholt::gtk {

template <typename T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GCharDeleter {
    void operator()(char* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GCharDeleter>;

// A GError's message on one line, for standard error.
inline std::string one_line(const GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// JSON text safe to splice into a script: invalid UTF-8 replaced.
inline std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tinkerholt::gtk
