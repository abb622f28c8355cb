#pragma once

#include <glib-object.h>
#include <memory>

namespace vanto::gtk_detail {

// Calls a GLib release function on a pointer that is not null.
template<auto Release> struct ReleaseWith {
    template<typename T> void operator()(T* object) const
    {
        if (object)
            Release(object);
    }
};

// An owning handle of one reference (or one boxed copy) of a GLib object, released with
// `Release` when the handle goes.
template<typename T, auto Release> using GOwned = std::unique_ptr<T, ReleaseWith<Release>>;

// An owning handle of one GObject reference.
template<typename T> using GObjectPtr = GOwned<T, g_object_unref>;

// Takes over a reference that the caller already owns (the result of a *_new function).
template<typename T> GObjectPtr<T> adopt_object(T* object) { return GObjectPtr<T>(object); }

// Adds a reference of its own to a borrowed object.
template<typename T> GObjectPtr<T> ref_object(T* object)
{
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

}
