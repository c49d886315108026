// Microphones, speakers and cameras, and the user's choice among them.
#include "media/devices.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "util/gref.h"
#include "util/log.h"

namespace {

// Selections and the wizard's radios keep plain pointers into device entries and their
// texts for the life of the process, while every build of the receive pipeline lists the
// speakers again. So texts are interned and entries are kept and reused by content: a
// pointer taken once stays valid, and listing the same devices again allocates nothing.
// Both pools are reachable for the life of the process.
char* intern(const std::string& s) {
    static auto* pool = new std::map<std::string, char*>;
    auto it = pool->find(s);
    if (it != pool->end()) return it->second;
    char* copy = xstrdup(s.c_str());
    pool->emplace(s, copy);
    return copy;
}

// Every entry ever linked behind a list head, by head.
std::vector<device*>& entries_of(const device* head) {
    static auto* pools = new std::map<const device*, std::vector<device*>>;
    return (*pools)[head];
}

void fill_list(device* head, const std::vector<platform::audio_device>& found) {
    head->name = head->guid = nullptr;
    head->next = nullptr;
    auto& pool = entries_of(head);
    std::vector<bool> taken(pool.size(), false);
    device* tail = head;
    for (const auto& d : found) {
        char* name = intern(d.name);
        char* guid = intern(d.id);
        if (!head->name && !head->guid) {
            head->name = name;
            head->guid = guid;
            continue;
        }
        device* e = nullptr;
        for (size_t i = 0; i < pool.size() && !e; ++i)
            if (!taken[i] && pool[i]->name == name && pool[i]->guid == guid) {
                taken[i] = true;
                e = pool[i];
            }
        if (!e) {
            e = new device{name, guid, nullptr};
            pool.push_back(e);
            taken.push_back(true);
        }
        e->next = nullptr;
        tail->next = e;
        tail = e;
    }
}

// The two lists differ only in their log tag and wording.
struct list_kind {
    platform::audio_direction dir;
    const char* tag;   // module tag of the log lines
    const char* what;  // "input" or "output"
};

constexpr list_kind mic_kind = {platform::audio_direction::source, "cam    ::: ", "input"};
constexpr list_kind spk_kind = {platform::audio_direction::sink, "video  ::: ", "output"};

int enumerate(device* head, const list_kind& k) {
    dbg("%sDiscovering %s audio devices.", k.tag, k.what);
    head->name = head->guid = nullptr;
    head->next = nullptr;
    std::vector<platform::audio_device> found;
    if (!platform::list_audio_devices(k.dir, found)) {
        dbg("%se: Failed to start the audio device monitor", k.tag);
        return -1;
    }
    dbg("%saudio device monitor started.", k.tag);
    fill_list(head, found);
    int count = 0;
    for (device* e = head; e && e->guid; e = e->next) {
        dbg("%sFound %s device guid %s with name %s", k.tag, k.what, e->guid, e->name);
        ++count;
    }
    dbg("%saudio device monitor stopped.", k.tag);
    return count;
}

device* find_by_name(device* head, const char* name) {
    if (!name) return nullptr;
    for (device* e = head; e; e = e->next)
        if (e->name && std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

}  // namespace

int get_mics(cam* c) { return enumerate(&c->dev_in, mic_kind); }

int get_spks(vid* v) { return enumerate(&v->dev_out, spk_kind); }

int get_cams() {
    constexpr int last_index = 5;
    int count = 0;
    for (int i = 0;; ++i) {
        // The probe element stands alone, in no pipeline; "tmp" as the original probe.
        auto probe = util::GRef<GstElement>::ref_sink(platform::make_camera_source(i));
        bool works = false;
        if (probe) {
            gst_object_set_name(GST_OBJECT(probe.get()), "tmp");
            gst_element_set_state(probe.get(), GST_STATE_NULL);
            works = gst_element_set_state(probe.get(), GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS;
            gst_element_set_state(probe.get(), GST_STATE_NULL);
        }
        if (!works) {
            dbg("cam    ::: Number of cameras found: %d", i);
            break;
        }
        dbg("cam    ::: Camera id %d works", i);
        ++count;
        if (i == last_index) {
            dbg("cam    ::: w: Not checking more than %d cameras.", last_index);
            break;
        }
    }
    if (count == 0) {
        dbg("cam    ::: w: No camera found.");
        return -1;
    }
    dbg("Num cameras found: %d", count);
    return count;
}

device* get_mic_by_name(const char* name, cam* c) { return find_by_name(&c->dev_in, name); }

device* get_spk_by_name(const char* name, vid* v) { return find_by_name(&v->dev_out, name); }

void mic_select_device(cam* c) {
    if (!c->audio_src || !c->mic_id) return;
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(c->audio_src.get()), platform::audio_device_property)) return;
    // An unknown name leaves the source on the system's default microphone.
    device* d = get_mic_by_name(c->mic_id, c);
    g_object_set(c->audio_src.get(), platform::audio_device_property, d ? d->guid : nullptr, nullptr);
}

namespace {

// The entry after the named one, the list wrapping round to its head; null when the name is
// not in the list.
device* next_in_cycle(device* head, const char* name) {
    device* cur = find_by_name(head, name);
    if (!cur) return nullptr;
    return cur->next ? cur->next : head;
}

bool listed(const device* head, const device* d) {
    for (const device* e = head; d && e && e->guid; e = e->next)
        if (e == d) return true;
    return false;
}

void set_device(GstElement* e, const char* id) {
    if (e && g_object_class_find_property(G_OBJECT_GET_CLASS(e), platform::audio_device_property))
        g_object_set(e, platform::audio_device_property, id, nullptr);
}

// Stop, then start again in place: a camera source takes its selection only from the null
// state, and it is set again on each restart.
void restart_capture(cam* c, const device* mic) {
    gst_element_set_state(c->campipe.get(), GST_STATE_NULL);
    if (mic) set_device(c->audio_src.get(), mic->guid);
    if (c->cam_id >= 0) platform::select_camera(c->video_src.get(), c->cam_id);
    gst_element_set_state(c->campipe.get(), GST_STATE_PLAYING);
}

}  // namespace

bool select_speaker(vid* v, const device* d) {
    if (!listed(&v->dev_out, d)) return false;
    v->spk_id = d->name;
    v->spk_guid = d->guid;
    v->selected_spk_id = d->name;
    if (GstElement* pipe = v->pipe.get()) {
        gst_element_set_state(pipe, GST_STATE_NULL);
        set_device(v->s2.audio.sink.get(), d->guid);
        gst_element_set_state(pipe, GST_STATE_PLAYING);
    }
    return true;
}

bool select_mic(cam* c, const device* d) {
    if (!listed(&c->dev_in, d)) return false;
    c->mic_id = d->name;
    c->selected_mic_id = d->name;
    // A test tone in the microphone's place has no device to set; the restart is the same.
    if (c->campipe) restart_capture(c, d);
    return true;
}

bool select_cam(cam* c, int index) {
    if (index < 0 || index >= c->num_cams) return false;
    c->cam_id = index;
    if (c->campipe) {
        dbg("cam    ::: Using %s device-index %d", platform::factory_name(c->video_src.get()), index);
        restart_capture(c, nullptr);
    }
    return true;
}

void next_mic(cam* c) {
    if (!c->campipe) return;
    device* nxt = next_in_cycle(&c->dev_in, c->mic_id);
    if (!nxt) return;
    dbg("cam    ::: Setting next microphone to %s", nxt->name);
    select_mic(c, nxt);
}

void next_cam(cam* c) {
    if (!c->campipe) return;
    if (c->num_cams < 2) return;
    int next = c->cam_id + 1;
    if (next >= c->num_cams) next = 0;
    dbg("cam    ::: Setting new cam id %d", next);
    select_cam(c, next);
}

void set_cam(int index, cam* c) {
    if (!c->campipe) return;
    c->cam_id = index;
    platform::select_camera(c->video_src.get(), index);
    dbg("cam    ::: Using %s device-index %d", platform::factory_name(c->video_src.get()), index);
}

void next_spk(vid* v) {
    if (!v->pipe) return;
    device* nxt = next_in_cycle(&v->dev_out, v->spk_id);
    if (!nxt) return;
    dbg("video  ::: Setting next speaker to %s, %s", nxt->name, nxt->guid);
    select_speaker(v, nxt);
}
