// Ed25519 signature check over a mapped file.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "platform/signature.h"

namespace platform {
namespace {
// These deleters let unique_ptr release the key, context and file on every early return below.
struct pkey_free { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct md_ctx_free { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct file_close { void operator()(FILE* f) const { std::fclose(f); } };

// A read-only mapping of a whole open file; empty files map to no bytes.
class mapped_file {
public:
    // Anything but a regular file leaves ok_ false. An empty file is settled before mmap, which
    // rejects a length of zero.
    explicit mapped_file(int fd) {
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ == 0) {
            ok_ = true;
            return;
        }
        // Mapping from offset 0 ignores the descriptor's own position, so a file just written
        // through the same descriptor needs no rewind.
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) return;
        data_ = p;
        ok_ = true;
        // One pass front to back: the kernel may read ahead and drop pages behind.
        madvise(p, size_, MADV_SEQUENTIAL);
    }
    ~mapped_file() {
        if (data_) munmap(data_, size_);
    }
    // A copy would unmap the same range twice.
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;
    bool ok() const { return ok_; }
    // Gives a valid address even when nothing is mapped, so an empty file is passed on as a
    // non-null pointer with size 0.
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

// The signature is the 64 raw bytes, not hex. The descriptor stays open and remains the caller's;
// each false return sets *why.
bool verify_signature_fd(int fd, const std::string& signature, const std::string& key_path, std::string* why) {
    std::unique_ptr<FILE, file_close> kf(std::fopen(key_path.c_str(), "re"));
    if (!kf) {
        *why = "no public key at " + key_path;
        return false;
    }
    std::unique_ptr<EVP_PKEY, pkey_free> key(PEM_read_PUBKEY(kf.get(), nullptr, nullptr, nullptr));
    // The key type decides which algorithm the calls below run, so a PEM file with another kind of
    // key is turned away here.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        *why = "the public key is not an Ed25519 key";
        return false;
    }
    if (signature.size() != 64) {
        *why = "the signature is missing or has the wrong size";
        return false;
    }
    mapped_file data(fd);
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
    // Only 1 means a match: a mismatch gives 0 and other errors may give a negative value, which a
    // plain truth test would take for success.
    if (ok != 1) {
        *why = "the signature does not match";
        return false;
    }
    return true;
}

}  // namespace platform
