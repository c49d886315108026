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

// A line (prefix, message and newline) is at most this long; a longer message is cut.
constexpr std::size_t line_cap = 4096;
// A day's log file stops growing here; standard output goes on.
constexpr long long file_cap = 64LL * 1024 * 1024;
// Room kept below the cap for the line that says the file is full.
constexpr long long stop_reserve = 512;

// What the logger keeps between lines.
struct dbg_state {
    char dbg_filename[100] = {};       // full path, built by the first line; cut at 99 characters
    FILE* dbg_file = nullptr;          // not open before the first line
    char dbg_tag_str[1000] = {};       // console-only tag; empty: none
    int first_run = 1;                 // cleared by the first line, which opens the file
    time_t boot_time = 0;              // wall-clock seconds of the first line, for the header
    unsigned long last_millitime = 0;  // millisecond of the day of the previous line; 0: none yet
    long long file_bytes = 0;          // size of the log file as this process knows it
    bool file_stopped = false;         // the day's file reached file_cap
    std::string open_problem;          // why the file could not be opened or written (see dbg_open_log)
    dbg_observer observer = nullptr;
    void* observer_data = nullptr;

    void reset() {
        if (dbg_file) fclose(dbg_file);
        *this = dbg_state{};
    }
};
dbg_state logger;

// One lock for the whole line: the pieces of one call never interleave with another's, and
// the delta is computed against the line written just before. It guards `logger`.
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

void escape_into(std::string& out, unsigned char ch, bool keep_tab) {
    static const char hex[] = "0123456789abcdef";
    switch (ch) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t':
            if (keep_tab)
                out += '\t';
            else
                out += "\\t";
            return;
        default: break;
    }
    if (ch < 0x20 || ch == 0x7f) {
        out += "\\x";
        out += hex[ch >> 4];
        out += hex[ch & 15];
    } else {
        out += static_cast<char>(ch);
    }
}

std::string prefix_for(const local_now& now, int delta) {
    char prefix[64];
    snprintf(prefix, sizeof prefix, "%02d:%02d:%02d.%03d  %4d  ", now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec,
             now.millis, delta);
    return prefix;
}

// Appends one complete piece of the file, unless the day's file is full. The first piece that
// does not fit is replaced by one line that says so; nothing follows it in this run.
void file_put(const std::string& piece, const std::string& prefix) {
    if (logger.file_stopped || !logger.dbg_file) return;
    if (logger.file_bytes + static_cast<long long>(piece.size()) + stop_reserve > file_cap) {
        logger.file_stopped = true;
        std::string last = prefix + "kestrin::: w: The log file reached its limit of " + std::to_string(file_cap) +
                           " bytes; later lines of this run go to standard output only.\n";
        if (logger.file_bytes + static_cast<long long>(last.size()) <= file_cap) {
            fputs(last.c_str(), logger.dbg_file);
            logger.file_bytes += static_cast<long long>(last.size());
        }
        fflush(logger.dbg_file);
        return;
    }
    fwrite(piece.data(), 1, piece.size(), logger.dbg_file);
    logger.file_bytes += static_cast<long long>(piece.size());
}

// Called with dbg_mutex held. On failure, `or_exit` ends the process as an unopenable log
// always has; otherwise the reason is kept and later lines go to standard output only.
void dbg_open(const local_now& now, bool or_exit) {
    logger.first_run = 0;
    if (logger.boot_time == 0) logger.boot_time = static_cast<time_t>(util::now_usecs() / 1000000);

    std::string dir = platform::private_dir();
    int err = dir.empty() ? errno : 0;
    std::string shown = dir.empty() ? platform::private_dir_path() : dir;
    char* host = sys_get_hostname(true);  // quiet: the log is not open yet
    const char* h = (host && *host) ? host : "unknown";
    snprintf(logger.dbg_filename, sizeof logger.dbg_filename, "%s/%s-%s.%02d%02d.log", shown.c_str(), progname, h,
             now.tm.tm_mon + 1, now.tm.tm_mday);
    xfree(host);

    int fd = -1;
    if (!dir.empty()) {
        fd = open(logger.dbg_filename, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) err = errno;
    }
    if (fd >= 0) logger.dbg_file = fdopen(fd, "a");
    if (!logger.dbg_file) {
        if (fd >= 0) {
            err = errno;
            close(fd);
        }
        printf("f: failed to open log file %s for writing\n", logger.dbg_filename);
        fflush(stdout);
        if (or_exit) _exit(-1);
        logger.open_problem =
            std::string(logger.dbg_filename) + ": " + (err ? std::strerror(err) : "not a private directory");
        return;
    }

    struct stat st;
    logger.file_bytes = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;

    struct tm bt;
    localtime_r(&logger.boot_time, &bt);
    char header[160];
    snprintf(header, sizeof header, "============================================\nrunning since %d-%02d-%02d %02d:%02d:%02d\n",
             bt.tm_year + 1900, bt.tm_mon + 1, bt.tm_mday, bt.tm_hour, bt.tm_min, bt.tm_sec);
    file_put(header, prefix_for(now, 0));
    // A full disk takes the file but not its first line.
    if (fflush(logger.dbg_file) != 0 && !or_exit) {
        logger.open_problem = std::string(logger.dbg_filename) + ": " + std::strerror(errno);
        printf("f: failed to open log file %s for writing\n", logger.dbg_filename);
        fflush(stdout);
        fclose(logger.dbg_file);
        logger.dbg_file = nullptr;
    }
}

}  // namespace

std::optional<std::string> dbg_open_log() {
    std::lock_guard<std::mutex> lock(dbg_mutex);
    if (logger.first_run) dbg_open(read_clock(), false);
    if (logger.open_problem.empty()) return std::nullopt;
    return logger.open_problem;
}

namespace {

[[noreturn]] void out_of_memory() {
    fputs("out of memory\n", stderr);
    platform::exit_process(1);
}

}  // namespace

std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if (ch == '\\')
            out += "\\\\";
        else
            escape_into(out, ch, false);
    }
    return out;
}

namespace {
std::string log_message(const char* raw, std::size_t total, std::size_t room) {
    // `raw` holds the first bytes of a formatted message of `total` bytes. Control characters
    // are escaped, so no text can start a line of its own; a tab stays, and so does a newline
    // that ends the message (the caller's own line end). What does not fit in `room` is
    // replaced by a marker giving the bytes left out.
    std::size_t have = strnlen(raw, total);
    std::string out;
    std::size_t i = 0;
    for (; i < have; i++) {
        unsigned char ch = static_cast<unsigned char>(raw[i]);
        std::size_t before = out.size();
        if (ch == '\n' && i + 1 == total)
            out += '\n';
        else
            escape_into(out, ch, true);
        if (out.size() > room) {
            out.resize(before);
            break;
        }
    }
    if (i >= total) return out;

    char marker[80];
    auto marker_for = [&](std::size_t left) {
        snprintf(marker, sizeof marker, " [... %zu bytes left out]", left);
        return std::strlen(marker);
    };
    // Make room for the marker, without splitting an escape or a UTF-8 sequence.
    std::size_t consumed = i;
    while (!out.empty() && out.size() + marker_for(total - consumed) > room) {
        // Step back over one output unit: an escape ("\\n", "\\xNN") or one byte.
        unsigned char last = static_cast<unsigned char>(raw[consumed - 1]);
        std::string unit;
        if (last == '\n' && consumed == total)
            unit = "\n";
        else
            escape_into(unit, last, true);
        out.resize(out.size() - unit.size());
        --consumed;
    }
    while (consumed > 0 && (static_cast<unsigned char>(raw[consumed]) & 0xC0) == 0x80 &&
           (static_cast<unsigned char>(raw[consumed - 1]) & 0x80)) {
        out.pop_back();
        --consumed;
    }
    marker_for(total - consumed);
    out += marker;
    return out;
}
}  // namespace

void dbg(const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(dbg_mutex);
    local_now now = read_clock();
    if (logger.first_run) dbg_open(now, true);

    unsigned long millitime =
        static_cast<unsigned long>((now.tm.tm_hour * 3600 + now.tm.tm_min * 60 + now.tm.tm_sec) * 1000) + now.millis;
    if (logger.last_millitime == 0) logger.last_millitime = millitime;
    int delta = static_cast<int>(static_cast<long>(millitime) - static_cast<long>(logger.last_millitime));
    logger.last_millitime = millitime;

    std::string prefix = prefix_for(now, delta);

    // Only the part that can be shown is kept; the formatted length tells how much was left.
    char raw[line_cap + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(raw, sizeof raw, fmt, ap);
    va_end(ap);
    std::size_t total = n > 0 ? static_cast<std::size_t>(n) : 0;

    size_t len = strlen(fmt);
    bool own_newline = len > 0 && fmt[len - 1] == '\n';
    std::size_t room = line_cap - prefix.size() - 1;
    std::string line = prefix + log_message(raw, total, room);
    // The caller's format decides the line end, as before: a format without one gets it here.
    if (!own_newline || line.back() != '\n') line += '\n';

    if (logger.observer) logger.observer(line, logger.observer_data);
    if (logger.dbg_tag_str[0]) printf("%s ", logger.dbg_tag_str);
    file_put(line, prefix);
    fwrite(line.data(), 1, line.size(), stdout);
    if (!own_newline) {
        if (logger.dbg_file) fflush(logger.dbg_file);
        fflush(stdout);
    }
}

void dbg_observe(dbg_observer fn, void* data) {
    std::lock_guard<std::mutex> lock(dbg_mutex);
    logger.observer = fn;
    logger.observer_data = data;
}

void dbg_flush() {
    // fflush locks the stream itself; taking dbg_mutex here could deadlock an exit made while
    // another thread is inside dbg.
    if (logger.dbg_file) fflush(logger.dbg_file);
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
        logger.dbg_tag_str[0] = '\0';
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(logger.dbg_tag_str, sizeof logger.dbg_tag_str, fmt, ap);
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

void dbg_reset() {
    std::lock_guard<std::mutex> lock(dbg_mutex);
    logger.reset();
}

std::string dbg_log_path() {
    std::lock_guard<std::mutex> lock(dbg_mutex);
    return logger.first_run ? std::string() : std::string(logger.dbg_filename);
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
