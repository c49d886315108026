// Single instance: an exclusive flock held for the life of the process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

instance_lock acquire_single_instance(const char* name, int* err) {
    std::string dir;
    const char* rt = getenv("XDG_RUNTIME_DIR");
    if (rt && *rt == '/') dir = rt;
    else dir = private_dir();
    if (err) *err = 0;
    if (dir.empty()) {
        if (err) *err = ENOENT;
        return instance_lock::failed;
    }
    std::string path = dir + "/" + name + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (err) *err = errno;
        return instance_lock::failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (err) *err = e;
        return e == EWOULDBLOCK ? instance_lock::already_running : instance_lock::failed;
    }
    // The descriptor stays open on purpose: the lock lasts until the process ends.
    return instance_lock::acquired;
}

}  // namespace platform
