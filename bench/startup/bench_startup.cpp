// bench_startup [runs]: the real kestrin executable from its start to the boot checklist,
// against the facility simulator on the loopback: until the checklist page is built (its log
// line) and until the window is on the X server. Run in the test environment (X server,
// PulseAudio). Prints RESULT lines (medians over the runs) for bench.sh.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>

#include "support/facility.h"
#include "support/proc.h"
#include "support/ui.h"

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    facility fac;
    if (!fac.running()) {
        std::fprintf(stderr, "simulator: %s\n", fac.error().c_str());
        return 1;
    }
    std::vector<double> to_page, to_window;
    for (int i = 0; i < runs; i++) {
        const gint64 t0 = g_get_monotonic_time();
        kt::process p(kt::proc_options::with_args({"-H", fac.host(), "-p", std::to_string(fac.port())}));
        bool page = false;
        for (int waited = 0; waited < 20000 && !page && p.running(); waited += 2) {
            if (p.log_text().find("boot   ::: Boot start.") != std::string::npos) page = true;
            else usleep(2000);
        }
        if (!page) {
            std::fprintf(stderr, "no checklist\n%s\n", p.describe().c_str());
            return 1;
        }
        to_page.push_back(double(g_get_monotonic_time() - t0) / 1000);
        if (kt::x_wait_window(p.pid(), "^Vantle: Linux Edition$", 20000))
            to_window.push_back(double(g_get_monotonic_time() - t0) / 1000);
        p.terminate();
    }
    std::printf("start to checklist page built: median %.0f ms; to its window shown: median %.0f ms (%d runs)\n",
                median(to_page), median(to_window), runs);
    std::printf("RESULT\tstart-up to checklist page built\t%.0f\t-\tms\n", median(to_page));
    if (!to_window.empty()) std::printf("RESULT\tstart-up to checklist window shown\t%.0f\t-\tms\n", median(to_window));
    return 0;
}
