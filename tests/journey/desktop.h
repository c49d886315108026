#pragma once
// A private desktop for the journey: its own X display with a window manager, a session
// bus with the accessibility bus, the client installed into a private prefix and
// registered as the vantle:// handler in a private XDG data home, and the facility
// (simulator and STUN) behind the test NAT.
#include <memory>
#include <string>
#include <vector>

#include "journey/proc.h"

namespace journey {

struct Desktop {
    // Everything the journey leaves for a person to look at lives under `work`.
    std::string work, home, rundir, cache, config, data_home, app_dir, desk_prefix, shots, logs;
    std::string display, bus_address;
    int screen_w = 1280, screen_h = 1024;  // the X display's size
    std::string dpi_scale;                 // GDK_DPI_SCALE for the client ("" for none)
    std::string language;                  // LANGUAGE for the client ("" for the desktop's: C.UTF-8)
    std::string gtk_theme;                 // GTK_THEME for the client ("" for the default)
    std::string ns_home, ns_facility, facility_addr;
    std::string journal;     // the simulator's journal (JSON lines)
    std::string kept_audio;  // where the simulator keeps the client's sound, decoded (audio-CSN.s16)
    std::string ice_file;    // ICE credentials recorded in the client
    std::string shim;        // the preloaded recorder
    Child xvfb, dbus, a11y, wm, facility;

    // Builds everything up to a running facility with `scenario`; empty on success, else
    // what failed.
    std::string set_up(const std::string& scenario);
    // A fresh X display of that size, with its window manager and accessibility bus.
    std::string use_screen(int w, int h);
    // Stops the facility and starts it again with another scenario (new journal).
    std::string restart_facility(const std::string& scenario, const std::string& tag);
    void tear_down();

    // The environment the client starts in: this desktop only, nothing of the test's own.
    Env client_env() const;
    // The environment of the AT-SPI driver.
    Env driver_env() const;

private:
    std::string install();
    std::string make_certificate();
    std::string start_x();
    std::string start_buses();
    std::string start_desktop_on_x();
    std::string start_facility(const std::string& scenario, const std::string& tag);
};

}  // namespace journey
