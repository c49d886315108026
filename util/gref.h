#pragma once
// Small RAII family for GLib/GObject/GStreamer/libcurl references, so no function
// has to free by hand on every early return.
#include <curl/curl.h>
#include <glib.h>
#include <glib-object.h>
#include <gst/gst.h>
#include <cstddef>
#include <memory>
#include <utility>

namespace util {

struct GFreeDeleter { void operator()(void* p) const { g_free(p); } };
struct GErrorDeleter { void operator()(GError* e) const { g_error_free(e); } };
struct GstMiniObjectDeleter { void operator()(void* o) const { gst_mini_object_unref(GST_MINI_OBJECT_CAST(o)); } };

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
// Caps, buffers, messages and the other GstMiniObjects are not GObjects: their own unref.
template <typename T>
using GstMiniPtr = std::unique_ptr<T, GstMiniObjectDeleter>;
using GstCapsPtr = GstMiniPtr<GstCaps>;

// The out-parameter of a call that reports a GError; frees it with the scope.
class GErrorOut {
public:
    GErrorOut() = default;
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    ~GErrorOut() { if (e_) g_error_free(e_); }
    GError** out() { return &e_; }
    GError* get() const { return e_; }
    const char* message() const { return e_ && e_->message ? e_->message : ""; }
    explicit operator bool() const { return e_ != nullptr; }
private:
    GError* e_ = nullptr;
};

// libcurl handles: an easy handle for one transfer, a multi handle that drives it, and a
// parsed URL.
struct CurlEasyDeleter { void operator()(CURL* h) const { curl_easy_cleanup(h); } };
struct CurlMultiDeleter { void operator()(CURLM* m) const { curl_multi_cleanup(m); } };
struct CurlUrlDeleter { void operator()(CURLU* u) const { curl_url_cleanup(u); } };
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A GSource made by hand (g_source_new): destroyed, so it leaves its context, and released.
struct GSourceDeleter {
    void operator()(GSource* s) const {
        g_source_destroy(s);
        g_source_unref(s);
    }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceDeleter>;

// Owns one reference to a GObject (GstObjects included: elements, pads, buses). adopt() takes
// a reference the caller already holds, as gst_element_get_bus() hands one over; ref_sink()
// takes a new (possibly floating) object, as GStreamer elements are; ref() adds one.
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
    friend bool operator==(const GRef& r, std::nullptr_t) { return r.p_ == nullptr; }
    friend bool operator==(const GRef& r, const T* p) { return r.p_ == p; }
private:
    T* p_ = nullptr;
};

// A GLib source id that is removed when the owner goes away. A source that ends itself (its
// callback returns FALSE) must be given up with release() inside that callback, since its id
// is gone once the callback returns.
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
