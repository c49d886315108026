#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/platform.h"
#include "util/clock.h"

const char* progname = "kestrin";
std::string bindir;
int debug_flags = 0;
int verbose_mode = 0;

namespace {

char dbg_filename[100];
FILE* dbg_file = nullptr;
char dbg_tag_str[1000];

int first_run = 1;
time_t boot_time = 0;
unsigned long last_millitime = 0;

// One lock for the whole line: the pieces of one call never interleave with another's, and
// the delta is computed against the line written just before.
std::mutex dbg_mutex;

struct local_now {
    struct tm tm;
    int millis;
};

local_now read_clock() {
    int64_t us = util::now_usecs();
    time_t secs = static_cast<time_t>(us / 1000000);
    local_now n{};
    localtime_r(&secs, &n.tm);
    n.millis = static_cast<int>((us % 1000000) / 1000);
    return n;
}

// Called with dbg_mutex held.
void dbg_open(const local_now& now) {
    first_run = 0;
    if (boot_time == 0) boot_time = static_cast<time_t>(util::now_usecs() / 1000000);

    std::string dir = platform::private_dir();
    std::string shown = dir.empty() ? platform::private_dir_path() : dir;
    char* host = sys_get_hostname(true);  // quiet: the log is not open yet
    const char* h = (host && *host) ? host : "unknown";
    snprintf(dbg_filename, sizeof dbg_filename, "%s/%s-%s.%02d%02d.log", shown.c_str(), progname, h,
             now.tm.tm_mon + 1, now.tm.tm_mday);
    xfree(host);

    int fd = -1;
    if (!dir.empty())
        fd = open(dbg_filename, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) dbg_file = fdopen(fd, "a");
    if (!dbg_file) {
        if (fd >= 0) close(fd);
        printf("f: failed to open log file %s for writing\n", dbg_filename);
        fflush(stdout);
        _exit(-1);
    }

    struct tm bt;
    localtime_r(&boot_time, &bt);
    fputs("============================================\n", dbg_file);
    fprintf(dbg_file, "running since %d-%02d-%02d %02d:%02d:%02d\n", bt.tm_year + 1900, bt.tm_mon + 1, bt.tm_mday,
            bt.tm_hour, bt.tm_min, bt.tm_sec);
    fflush(dbg_file);
}

[[noreturn]] void out_of_memory() {
    fputs("out of memory\n", stderr);
    platform::exit_process(1);
}

}  // namespace

void dbg(const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(dbg_mutex);
    local_now now = read_clock();
    if (first_run) dbg_open(now);

    unsigned long millitime =
        static_cast<unsigned long>((now.tm.tm_hour * 3600 + now.tm.tm_min * 60 + now.tm.tm_sec) * 1000) + now.millis;
    if (last_millitime == 0) last_millitime = millitime;
    int delta = static_cast<int>(static_cast<long>(millitime) - static_cast<long>(last_millitime));
    last_millitime = millitime;

    char prefix[64];
    snprintf(prefix, sizeof prefix, "%02d:%02d:%02d.%03d  %4d  ", now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec,
             now.millis, delta);

    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    if (dbg_tag_str[0]) printf("%s ", dbg_tag_str);
    fputs(prefix, dbg_file);
    vfprintf(dbg_file, fmt, ap);
    fputs(prefix, stdout);
    vfprintf(stdout, fmt, ap2);
    va_end(ap2);
    va_end(ap);

    size_t len = strlen(fmt);
    if (len == 0 || fmt[len - 1] != '\n') {
        fputc('\n', dbg_file);
        fflush(dbg_file);
        fputc('\n', stdout);
        fflush(stdout);
    }
}

void dbg_flush() {
    // fflush locks the stream itself; taking dbg_mutex here could deadlock an exit made while
    // another thread is inside dbg.
    if (dbg_file) fflush(dbg_file);
    fflush(stdout);
}

void debug(int flags, const char* fmt, ...) {
    if (!(flags & debug_flags)) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
}

void dbg_tag(const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(dbg_mutex);
    if (!fmt) {
        dbg_tag_str[0] = '\0';
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dbg_tag_str, sizeof dbg_tag_str, fmt, ap);
    va_end(ap);
}

void fatal(const char* fmt, ...) {
    dbg("fatal error");
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    platform::exit_process(1);
}

std::string dbg_log_path() {
    std::lock_guard<std::mutex> lock(dbg_mutex);
    return first_run ? std::string() : std::string(dbg_filename);
}

void* xmalloc(int a) {
    if (a == 0) return nullptr;
    if (a < 0) out_of_memory();
    void* p = malloc(static_cast<size_t>(a));
    if (!p) out_of_memory();
    return p;
}

void* xcalloc(int a, int b) {
    if (a == 0) return nullptr;
    if (a < 0 || b < 0) out_of_memory();
    void* p = calloc(static_cast<size_t>(a), b ? static_cast<size_t>(b) : 1);
    if (!p) out_of_memory();
    return p;
}

void* xrealloc(void* p, int n) {
    if (n == 0) {
        // realloc(p, 0) frees; give the caller the same null a zero-size xmalloc gives.
        free(p);
        return nullptr;
    }
    if (n < 0) out_of_memory();
    void* q = realloc(p, static_cast<size_t>(n));
    if (!q) out_of_memory();
    return q;
}

void* xrealloc_size(void* p, std::size_t n) {
    if (n == 0) {
        free(p);
        return nullptr;
    }
    void* q = realloc(p, n);
    if (!q) out_of_memory();
    return q;
}

char* xstrdup(const char* p) {
    if (!p) return nullptr;
    size_t n = strlen(p) + 1;
    char* d = static_cast<char*>(malloc(n));
    if (!d) out_of_memory();
    memcpy(d, p, n);
    return d;
}

char* xstrcpy(char* dest, const char* src, std::size_t size) {
    if (size == 0) return dest;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dest, src, n);
    dest[n] = '\0';
    return dest;
}

char* xstrncpy(char* dest, const char* src, std::size_t size) { return xstrcpy(dest, src, size); }

void xfree(void* p) { free(p); }
