#pragma once
// Owning pointers for GObject references and GLib allocations (platform code only).

#include <glib-object.h>

#include <memory>

namespace velt::shell::platform {

struct gobject_unref {
    void operator()(gpointer p) const noexcept {
        if (p != nullptr) g_object_unref(p);
    }
};

template <class T>
using gobject_ptr = std::unique_ptr<T, gobject_unref>;

struct gfree {
    void operator()(gpointer p) const noexcept { g_free(p); }
};

using gchar_ptr = std::unique_ptr<gchar, gfree>;

}  // namespace velt::shell::platform
