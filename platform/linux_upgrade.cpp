// Installer download, signature check and installation on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/upgrade.h"
#include "util/gref.h"
#include "util/log.h"

namespace platform {
namespace {
struct pkey_free { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct md_ctx_free { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct file_close { void operator()(FILE* f) const { std::fclose(f); } };

constexpr const char* download_prefix = "kestrin-update-";

// A read-only mapping of a whole file; empty files map to no bytes.
class mapped_file {
public:
    explicit mapped_file(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = static_cast<std::size_t>(st.st_size);
            if (size_ == 0) {
                ok_ = true;
            } else {
                void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p != MAP_FAILED) {
                    data_ = p;
                    ok_ = true;
                    // One pass front to back: the kernel may read ahead and drop pages behind.
                    madvise(p, size_, MADV_SEQUENTIAL);
                }
            }
        }
        close(fd);
    }
    ~mapped_file() {
        if (data_) munmap(data_, size_);
    }
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;
    bool ok() const { return ok_; }
    const unsigned char* data() const {
        static const unsigned char none = 0;
        return data_ ? static_cast<const unsigned char*>(data_) : &none;
    }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};
}  // namespace

upgrade_settings& upgrade_config() {
    static upgrade_settings s;
    return s;
}

std::string upgrade_server_name(const std::string& url) {
    std::string u = url.substr(0, url.find_first_of("?#"));
    std::size_t slash = u.rfind('/');
    return slash == std::string::npos ? u : u.substr(slash + 1);
}

std::string upgrade_download_dir() {
    std::string dir = private_dir();
    if (dir.empty()) return {};
    dir += "/downloads";
    // Made and checked like the private directory: ours, 0700, not a link.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

int create_download_file(std::string* path) {
    std::string dir = upgrade_download_dir();
    if (dir.empty()) return -1;
    // Each download gets a new name, so what a run left (a download cut short, or one already
    // installed) would pile up: it goes first. Only names of our own pattern are touched.
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(download_prefix, 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".deb") == 0)
                unlinkat(dirfd(d), n.c_str(), 0);
        }
        closedir(d);
    }
    std::string tmpl = dir + "/" + download_prefix + "XXXXXX.deb";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemps(buf.data(), 4, O_CLOEXEC);
    if (fd < 0) return -1;
    *path = buf.data();
    return fd;
}

std::string upgrade_key_path() {
    const std::string& k = upgrade_config().key_file;
    if (!k.empty() && k[0] == '/') return k;
    std::string dir = bindir.empty() ? executable_dir() : bindir;
    return dir + "/" + k;
}

bool verify_download(const std::string& path, const std::string& signature, const std::string& key_path,
                     std::string* why) {
    std::unique_ptr<FILE, file_close> kf(std::fopen(key_path.c_str(), "re"));
    if (!kf) {
        *why = "no public key at " + key_path;
        return false;
    }
    std::unique_ptr<EVP_PKEY, pkey_free> key(PEM_read_PUBKEY(kf.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        *why = "the public key is not an Ed25519 key";
        return false;
    }
    if (signature.size() != 64) {
        *why = "the signature is missing or has the wrong size";
        return false;
    }
    mapped_file data(path);
    if (!data.ok()) {
        *why = "the downloaded file cannot be read";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    // Ed25519 signs the message itself: one-shot verification without a digest.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        *why = "the signature check cannot be set up";
        return false;
    }
    int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              data.data(), data.size());
    if (ok != 1) {
        *why = "the signature does not match";
        return false;
    }
    return true;
}

std::vector<std::string> install_command(const std::string& path) {
    std::vector<std::string> argv = upgrade_config().install_cmd;
    argv.push_back(path);
    return argv;
}

bool open_launch_link(const std::string& link) {
    if (link.rfind("vantle://", 0) != 0) return false;
    GError* e = nullptr;
    if (!g_app_info_launch_default_for_uri(link.c_str(), nullptr, &e)) {
        // The error text may quote the link, which carries the code: it is not logged.
        util::GErrorPtr err(e);
        dbg("upgrade::: e: cannot open the launch link");
        return false;
    }
    return true;
}

}  // namespace platform
