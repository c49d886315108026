#include <unistd.h>

#include "util/log.h"

char* sys_get_hostname(bool quiet) {
    char name[1000];
    if (gethostname(name, sizeof name) != 0) {
        if (!quiet) dbg("info   ::: e: gethostname error");
        return nullptr;
    }
    name[sizeof name - 1] = '\0';  // a cut name may come back unterminated
    return xstrdup(name);
}
