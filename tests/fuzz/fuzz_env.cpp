#include "fuzz_env.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>

void fuzz_env_init() {
    static bool done = false;
    if (done) return;
    done = true;
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kestrin-fuzz-XXXXXX";
    if (char* d = mkdtemp(tmpl.data())) setenv("XDG_CACHE_HOME", d, 1);
    // Past 4 MB a write fails quietly instead of raising SIGXFSZ; corpus files stay far below it.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4 << 20, 4 << 20};
    setrlimit(RLIMIT_FSIZE, &rl);
}
