/*
 * Gives the core tests a private scratch directory, access to the log, signing keys, a small
 * certificate authority and a way to wait on the main loop. The scratch directory is set up during
 * static initialisation and redirects the cache directory through the environment, which child
 * processes inherit. Log checks take a size first and later read what was added after it. Keys and
 * certificates are generated afresh with OpenSSL; setup failures surface as exceptions from the
 * scratch and key code and as false from the certificate code.
 */
#include "tests/core/core_support.h"

#include <glib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/log.h"

namespace coretest {
namespace {
std::string make_scratch() {
    char tmpl[] = "/tmp/kestrin-core-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    std::string dir = d;
    // Death-test children re-run the binary: they inherit the parent's directory.
    if (const char* inherited = getenv("KESTRIN_CORE_TEST_SCRATCH")) {
        // The directory just made is still empty, so rmdir suffices. Returning here also skips the
        // exit handler, so a child does not delete its parent's files.
        rmdir(d);
        return inherited;
    }
    setenv("KESTRIN_CORE_TEST_SCRATCH", dir.c_str(), 1);
    // The binary that made the directory removes it when it ends (children share it).
    static char made[128];
    // The exit handler is a plain function pointer and cannot capture, so the path needs static
    // storage; a char array also has no destructor that could run before the handler.
    std::snprintf(made, sizeof made, "%s", dir.c_str());
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    // platform::private_dir() builds on this variable, so it resolves to cache/kestrin under the
    // scratch directory instead of the user's own cache.
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    g_mkdir_with_parents((dir + "/cache").c_str(), 0700);
    return dir;
}
// Forces the setup before main, so the environment is already changed when tests start.
const std::string& scratch_dir = scratch();
}  // namespace

const std::string& scratch() {
    static const std::string dir = make_scratch();
    return dir;
}

std::string log_text() {
    dbg_flush();
    std::string p = dbg_log_path();
    return p.empty() ? std::string() : read_file(p);
}

// Pass a value log_size() returned earlier: with 500 then and 620 bytes now, the last 120 come
// back. A log that cannot be opened reports size -1 and so yields empty text.
std::string log_since(size_t offset) {
    dbg_flush();
    std::ifstream in(dbg_log_path(), std::ios::binary);
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size <= std::streamoff(offset)) return {};
    in.seekg(std::streamoff(offset));
    std::string out(size_t(size - std::streamoff(offset)), '\0');
    in.read(out.data(), std::streamsize(out.size()));
    // Drops the unfilled tail if fewer bytes were read than the size promised.
    out.resize(size_t(in.gcount()));
    return out;
}

// A missing log counts as 0, so a later log_since() returns it from its beginning.
size_t log_size() {
    dbg_flush();
    struct stat st;
    std::string p = dbg_log_path();
    return !p.empty() && stat(p.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

test_key::test_key() {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    EVP_PKEY_CTX_free(ctx);
    // The object owns the key from here on, and the destructor frees it.
    pkey = k;
}

test_key::~test_key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey)); }

std::string test_key::public_pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, static_cast<EVP_PKEY*>(pkey));
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

std::string test_key::sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    // Goes in as the buffer's capacity and comes back as the signature's length. The 64 raw bytes
    // are the form verify_download() expects.
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey)) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("signing failed");
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
}

namespace {
struct x509_free { void operator()(X509* x) const { X509_free(x); } };
struct pkey_free { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using x509_ptr = std::unique_ptr<X509, x509_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are supplied because the "hash" and "keyid" values are computed from
    // their certificates.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key`, signed by issuer/issuer_key (itself when issuer is null).
x509_ptr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const std::string& san) {
    static long serial = 1;
    x509_ptr x(X509_new());
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
    // Valid from an hour ago until two days from now.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 2 * 86400);
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // For a self-signed certificate the subject set above doubles as the issuer name, so it has to
    // be filled in first.
    X509* signer = issuer ? issuer : x.get();
    X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
    // Hashes the public key, which must therefore be set already. The CA needs this identifier
    // too, as a server certificate's "keyid" is taken from it.
    bool ok = add_ext(x.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        ok = ok && add_ext(x.get(), signer, NID_basic_constraints, "CA:FALSE") &&
             add_ext(x.get(), signer, NID_subject_alt_name, san) &&
             add_ext(x.get(), signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(x.get(), signer, NID_authority_key_identifier, "keyid");
    } else {
        ok = ok && add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers all the fields and extensions. The call
    // returns the signature's length, or 0 on failure.
    if (!ok || X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
    return x;
}

// Writes the certificate if one is given, otherwise the private key, unencrypted.
bool write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    return ok;
}
}  // namespace

bool make_test_pki(const std::string& dir, const std::vector<std::string>& ips, test_pki* out) {
    pkey_ptr ca_key(EVP_EC_gen("P-256")), other_key(EVP_EC_gen("P-256")), server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !other_key || !server_key) return false;
    std::string san;
    // Two entries a and b become "IP:a,IP:b".
    for (const std::string& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    x509_ptr ca = make_cert(ca_key.get(), "Kestrin Test CA", nullptr, nullptr, "");
    // This authority signs nothing but itself, so the server certificate does not verify against
    // it.
    x509_ptr other = make_cert(other_key.get(), "Other Test CA", nullptr, nullptr, "");
    x509_ptr server = ca ? make_cert(server_key.get(), "facility", ca.get(), ca_key.get(), san) : nullptr;
    if (!ca || !other || !server) return false;
    g_mkdir_with_parents(dir.c_str(), 0700);
    out->ca = dir + "/ca.pem";
    out->other_ca = dir + "/other.pem";
    out->cert = dir + "/server.pem";
    out->key = dir + "/server.key";
    // Stops at the first file that fails; the paths in `out` are filled in by then, so only a true
    // result means that the files exist.
    return write_pem(out->ca, ca.get(), nullptr) && write_pem(out->other_ca, other.get(), nullptr) &&
           write_pem(out->cert, server.get(), nullptr) && write_pem(out->key, nullptr, server_key.get());
}

// Must run where the default main context may be iterated; callbacks such as those of
// spawn_watched() are dispatched from here.
bool spin_until(const std::function<bool()>& pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        // Drains what is ready without blocking; the deadline is looked at only between drains.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look catches a condition met during the final pass. With ms at 0 this is the only
    // test and no events are handled.
    return pred();
}

}  // namespace coretest
