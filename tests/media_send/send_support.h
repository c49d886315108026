#pragma once
// Helpers for the capture and device tests: bounded waits, the client's log, free UDP
// ports, a PulseAudio daemon of the test's own, and RTP receivers built from real elements.
#include <gst/gst.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/procstat.h"
#include "util/gref.h"

namespace send_test {

// Runs the default main context until pred() holds or timeout_ms passes; true when it held.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);

// The client's log file: a mark, and everything written after it.
size_t log_mark();
std::string log_since(size_t mark);
// Lines written after mark that contain text, in order.
std::vector<std::string> log_lines_with(size_t mark, const std::string& text);

// A port P such that P and P-1 are both free UDP ports on 127.0.0.1 (video on P, audio on P-1).
int free_port_pair();
int free_port();

// A PulseAudio daemon with its own socket. Microphones are remapped sources named
// "Send_Mic_<n>" (pulse names micN), speakers null sinks "Send_Speaker_<n>" (spkN).
class private_pulse {
public:
    private_pulse() = default;
    private_pulse(const private_pulse&) = delete;
    private_pulse& operator=(const private_pulse&) = delete;
    ~private_pulse() { stop(); }
    // Starts the daemon and waits until it answers; err says why not.
    bool start(int mics, int speakers, std::string& err);
    void stop();
    // Kills the daemon as a crash would (SIGKILL) and waits for its end.
    bool kill_daemon();
    // Starts a killed daemon again on the same socket, with the same devices.
    bool restart(std::string& err);
    const std::string& server() const { return server_; }  // value for PULSE_SERVER
    const std::string& dir() const { return dir_; }        // everything it keeps, removed by stop()
private:
    bool launch(std::string& err);
    kt::child daemon_;
    std::string dir_;
    std::string server_;
    std::string last_source_;
};

// A PipeWire sound server of the test's own (its session bus, pipewire, wireplumber and
// pipewire-pulse), reached through its pulse socket, with the devices of private_pulse:
// microphone "mic1" (Send_Mic_1) on the null sink "feed", speaker null sink "spk1"
// (Send_Speaker_1).
class private_pipewire {
public:
    private_pipewire() = default;
    private_pipewire(const private_pipewire&) = delete;
    private_pipewire& operator=(const private_pipewire&) = delete;
    ~private_pipewire() { stop(); }
    bool start(std::string& err);
    void stop();
    // Kills the three daemons as a crash would (the session bus stays).
    bool kill_daemons();
    // Starts them again on the same socket and loads the same devices.
    bool restart(std::string& err);
    const std::string& server() const { return server_; }  // value for PULSE_SERVER
    const std::string& dir() const { return dir_; }        // everything it keeps, removed by stop()
private:
    bool launch(std::string& err);
    kt::child bus_, pipewire_, wireplumber_, pulse_;
    std::string dir_, server_, bus_address_;
};

// One received RTP stream: a udpsrc on a port, counting packets and payload types, with a
// depayloading and decoding chain behind it when one is given.
struct rtp_receiver {
    util::GRef<GstElement> pipe;
    std::atomic<int> packets{0};
    std::atomic<int> last_seq{-1};
    std::atomic<int> first_seq{-1};
    std::mutex mu;
    std::set<int> payload_types;
    // Stops the pipeline; the derived receivers call it first in their destructors, since
    // their own fields are written by the streaming threads until it has stopped.
    void stop();
    ~rtp_receiver() { stop(); }
};

// Video: udpsrc → rtph264depay → h264parse (frames, key frames, caps) → avdec_h264 → GRAY8.
struct video_receiver : rtp_receiver {
    std::atomic<int> frames{0};
    std::atomic<int> max_key_gap{0};  // most frames from one key frame to the next
    std::atomic<int> key_frames{0};
    int since_key = -1;
    std::string h264_caps;      // caps after the parser
    std::vector<guint8> gray;   // last decoded picture, 640x480 GRAY8
    int width = 0, height = 0;
    ~video_receiver() { stop(); }
};

// Audio: udpsrc → rtpspeexdepay → speexdec (decoded caps).
struct audio_receiver : rtp_receiver {
    std::string decoded_caps;
    std::atomic<int> decoded{0};
    std::atomic<int> max_peak{0};  // the loudest decoded sample (of 32767) since it was last set to 0
    ~audio_receiver() { stop(); }
};

// Starts receivers listening on 127.0.0.1:port; false with err on failure.
bool start_video_receiver(video_receiver& r, int port, std::string& err);
bool start_audio_receiver(audio_receiver& r, int port, std::string& err);
// Both, on the loopback ports the capture pipeline sends its preview to: video on
// localport, audio on localport - 1.
bool start_preview_receivers(video_receiver& v, audio_receiver& a, int localport, std::string& err);

// Resident memory in kB and the number of open file descriptors of this process.
using kt::open_fds;
using kt::rss_kb;

}  // namespace send_test
