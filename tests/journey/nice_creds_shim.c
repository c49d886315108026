/* Preloaded into the client by the journey test: records the ICE credentials libnice hands
 * out, so that the test can show that no password ever reaches a log, an output stream or
 * a window title. It changes nothing the client sees. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*get_creds_fn)(void* agent, unsigned stream_id, char** ufrag, char** pwd);

int nice_agent_get_local_credentials(void* agent, unsigned stream_id, char** ufrag, char** pwd) {
    static get_creds_fn real;
    if (!real) real = (get_creds_fn)dlsym(RTLD_NEXT, "nice_agent_get_local_credentials");
    if (!real) return 0;
    int ok = real(agent, stream_id, ufrag, pwd);
    const char* path = getenv("KESTRIN_JOURNEY_ICE_FILE");
    if (ok && path && ufrag && pwd && *ufrag && *pwd) {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char line[512];
            int n = snprintf(line, sizeof line, "%s %s\n", *ufrag, *pwd);
            if (n > 0 && n < (int)sizeof line) {
                ssize_t w = write(fd, line, (size_t)n);
                (void)w;
            }
            close(fd);
        }
    }
    return ok;
}
