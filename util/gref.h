#pragma once
// Small RAII family for GLib/GObject/GStreamer/libcurl references, so no function
// has to free by hand on every early return.
#include <glib.h>
#include <glib-object.h>
#include <gst/gst.h>
#include <memory>
#include <utility>

namespace util {

struct GFreeDeleter { void operator()(void* p) const { g_free(p); } };
struct GErrorDeleter { void operator()(GError* e) const { g_error_free(e); } };
struct GObjectDeleter { void operator()(void* o) const { g_object_unref(o); } };
struct GstObjectDeleter { void operator()(void* o) const { gst_object_unref(o); } };
struct GstMiniObjectDeleter { void operator()(void* o) const { gst_mini_object_unref(GST_MINI_OBJECT_CAST(o)); } };

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Owns one reference to a GObject. adopt() takes a reference the caller already holds;
// ref_sink() takes a new (possibly floating) object, as GStreamer elements are.
template <typename T>
class GRef {
public:
    GRef() = default;
    static GRef adopt(T* p) { GRef r; r.p_ = p; return r; }
    static GRef ref(T* p) { GRef r; r.p_ = p ? static_cast<T*>(g_object_ref(p)) : nullptr; return r; }
    static GRef ref_sink(T* p) { GRef r; r.p_ = p ? static_cast<T*>(g_object_ref_sink(p)) : nullptr; return r; }
    GRef(const GRef& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef o) noexcept { std::swap(p_, o.p_); return *this; }
    ~GRef() { if (p_) g_object_unref(p_); }
    T* get() const { return p_; }
    T* release() { return std::exchange(p_, nullptr); }
    void reset() { GRef().swap(*this); }
    void swap(GRef& o) noexcept { std::swap(p_, o.p_); }
    explicit operator bool() const { return p_ != nullptr; }
    T* operator->() const { return p_; }
private:
    T* p_ = nullptr;
};

// A GLib source id that is removed when the owner goes away.
class GSourceId {
public:
    GSourceId() = default;
    explicit GSourceId(guint id) : id_(id) {}
    GSourceId(const GSourceId&) = delete;
    GSourceId& operator=(const GSourceId&) = delete;
    GSourceId(GSourceId&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
    GSourceId& operator=(GSourceId&& o) noexcept { reset(); id_ = std::exchange(o.id_, 0); return *this; }
    ~GSourceId() { reset(); }
    void reset() { if (id_) g_source_remove(id_); id_ = 0; }
    guint release() { return std::exchange(id_, 0); }
    guint get() const { return id_; }
private:
    guint id_ = 0;
};

}  // namespace util
