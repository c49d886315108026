// kestrin-install-helper: installs a signed update as root, for the client (through pkexec).
// It trusts nothing of the user's but the bytes it copied: the file is read once, as the
// user, into a directory only root can write; the signature is checked over that copy and
// that copy is what apt-get installs. Arguments and use: platform/install_helper.h.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/install_helper.h"
#include "platform/signature.h"

namespace {

constexpr long long max_bytes = 512LL << 20;  // the client's own cap on a download
constexpr const char* staging_parent = "/var/cache";
constexpr const char* apt_get = "/usr/bin/apt-get";
constexpr const char* safe_path = "/usr/sbin:/usr/bin:/sbin:/bin";

int say(int code, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", install_helper::program, why.c_str());
    return code;
}

// A descriptor closed when it goes out of scope.
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner() {
        if (fd >= 0) close(fd);
    }
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
};

// The root-only directory of one install and its copy, removed however the helper ends.
struct staging {
    std::string dir, file;
    ~staging() {
        if (!file.empty()) unlink(file.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

bool all_of(const std::string& s, const char* set) { return s.find_first_not_of(set) == std::string::npos; }

// The name the client gives its downloads: "kestrin-update-" and six letters or digits.
bool download_name(const std::string& name) {
    const std::string prefix = "kestrin-update-", suffix = ".deb";
    if (name.size() != prefix.size() + 6 + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return all_of(name.substr(prefix.size(), 6), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

// An absolute path without empty, "." or ".." components, split into directory and name.
bool split_path(const std::string& path, std::string* dir, std::string* name) {
    if (path.size() < 2 || path.size() >= PATH_MAX || path[0] != '/') return false;
    std::size_t start = 1;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::size_t slash = path.rfind('/');
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
    return true;
}

bool parse_signature(const std::string& hex, std::string* out) {
    if (hex.size() != 128 || !all_of(hex, "0123456789abcdef")) return false;
    out->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) out->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return true;
}

// The user who asked: pkexec names them; run otherwise as root, root itself.
bool caller(uid_t* uid, gid_t* gid) {
    uid_t u = getuid();
    if (const char* p = getenv("PKEXEC_UID")) {
        std::string s = p;
        if (s.empty() || s.size() > 10 || !all_of(s, "0123456789")) return false;
        u = static_cast<uid_t>(std::strtoul(s.c_str(), nullptr, 10));
    }
    struct passwd* pw = getpwuid(u);
    if (!pw) return false;
    *uid = u;
    *gid = pw->pw_gid;
    return true;
}

// Opens the user's download with the user's own rights, so that root reads nothing the user
// could not, and checks it is what the client makes: a plain file of theirs, with one name,
// in a directory only they may enter.
int open_download(const std::string& dir, const std::string& name, uid_t uid, gid_t gid, std::string* why) {
    if (setegid(gid) != 0 || seteuid(uid) != 0) {
        *why = "cannot take the user's identity";
        return -1;
    }
    fd_owner d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int fd = d.fd >= 0 ? openat(d.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    int err = errno;
    if (seteuid(0) != 0 || setegid(0) != 0) std::abort();  // never go on half the user
    fd_owner f(fd);
    if (d.fd < 0 || f.fd < 0) {
        *why = std::string("cannot open the file as its user: ") + std::strerror(err);
        return -1;
    }
    struct stat ds, fs;
    if (fstat(d.fd, &ds) != 0 || !S_ISDIR(ds.st_mode) || ds.st_uid != uid || (ds.st_mode & 077) != 0) {
        *why = "the file's directory is not the user's own private directory";
        return -1;
    }
    if (fstat(f.fd, &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_uid != uid || fs.st_nlink != 1) {
        *why = "not a plain file of the user";
        return -1;
    }
    if (fs.st_size > max_bytes) {
        *why = "the file is larger than an update may be";
        return -1;
    }
    int out = f.fd;
    f.fd = -1;
    return out;
}

// Copies at most max_bytes from `in` to `out`; false on a read or write error or a file that
// grew past the cap while it was read.
bool copy_capped(int in, int out, std::string* why) {
    std::vector<char> buf(1 << 16);
    long long total = 0;
    while (true) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read the file: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        total += n;
        if (total > max_bytes) {
            *why = "the file is larger than an update may be";
            return false;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf.data() + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *why = std::string("cannot write the copy: ") + std::strerror(errno);
                return false;
            }
            off += w;
        }
    }
}

// The release key beside this program, which root must own and alone be able to change.
std::string key_path(std::string* why) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        *why = "cannot find its own directory";
        return {};
    }
    std::string self(buf, static_cast<std::size_t>(n));
    std::string path = self.substr(0, self.rfind('/') + 1) + "upgrade-key.pem";
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        *why = "the release key " + path + " is missing or not root's alone";
        return {};
    }
    return path;
}

// A new directory only root can write, under a parent that only root can write.
bool make_staging(staging* s, std::string* why) {
    struct stat st;
    if (lstat(staging_parent, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        *why = std::string(staging_parent) + " is not a directory that only root can write";
        return false;
    }
    std::string tmpl = std::string(staging_parent) + "/vantle-install.XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) {
        *why = std::string("cannot make a directory in ") + staging_parent + ": " + std::strerror(errno);
        return false;
    }
    s->dir = b.data();
    return true;
}

int run_apt_get(const std::string& file) {
    pid_t pid = fork();
    if (pid < 0) return say(install_helper::no_copy, "cannot start apt-get");
    if (pid == 0) {
        setenv("PATH", safe_path, 1);
        execl(apt_get, "apt-get", "install", "--yes", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return say(install_helper::no_copy, "lost apt-get");
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int install(const std::string& path, const std::string& sig_hex) {
    std::string dir, name, signature, why;
    if (!split_path(path, &dir, &name) || !download_name(name))
        return say(install_helper::refused, "refused: not a download of the client: " + path);
    if (!parse_signature(sig_hex, &signature)) return say(install_helper::refused, "refused: not a signature");
    uid_t uid;
    gid_t gid;
    if (!caller(&uid, &gid)) return say(install_helper::refused, "refused: unknown user");
    std::string key = key_path(&why);
    if (key.empty()) return say(install_helper::unverified, why);

    fd_owner src(open_download(dir, name, uid, gid, &why));
    if (src.fd < 0) return say(install_helper::refused, "refused: " + why);
    staging st;
    if (!make_staging(&st, &why)) return say(install_helper::no_copy, why);
    st.file = st.dir + "/update.deb";
    fd_owner copy(open(st.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.fd < 0) return say(install_helper::no_copy, std::string("cannot make the copy: ") + std::strerror(errno));
    if (!copy_capped(src.fd, copy.fd, &why)) return say(install_helper::no_copy, why);
    close(src.fd);
    src.fd = -1;

    if (!platform::verify_signature_fd(copy.fd, signature, key, &why)) return say(install_helper::unverified, why);
    close(copy.fd);
    copy.fd = -1;
    return run_apt_get(st.file);
}

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    if (argc != 4 || std::strcmp(argv[1], install_helper::verb) != 0)
        return say(install_helper::refused, std::string("usage: ") + install_helper::program + " " +
                                                install_helper::verb + " FILE SIGNATURE");
    if (geteuid() != 0) return say(install_helper::refused, "refused: must run as root, through pkexec");
    return install(argv[2], argv[3]);
}
