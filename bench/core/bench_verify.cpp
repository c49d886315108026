// Memory of the update's signature check: verifies a large signed file and reports the peak
// anonymous (heap) memory during the check next to the file's size. The file is mapped, so
// the heap should not grow with it.
//
//   build/bench/bench_verify [MiB]      (default 1024)
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/upgrade.h"
#include "support/procstat.h"

// Builds a throwaway key and a signed file in a temporary directory, then times one call to
// platform::verify_download while a second thread samples this process's RssAnon. Signing finishes
// and its mapping is released before the baseline is read. The sampler and the main thread share
// only two atomics, and the exit status follows the verification result.
int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and is raised to 1 MiB.
    long mib = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1024;
    char tmpl[] = "/tmp/kestrin-bench-verify-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl, file = dir + "/big.deb", keyfile = dir + "/key.pem";

    // A file of varied bytes, written in pieces.
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string chunk(1 << 20, '\0');
        for (long i = 0; i < mib; ++i) {
            // k is a multiple of 4096, so the low byte is that of i alone: in chunk 3 each byte
            // touched becomes 3.
            for (size_t k = 0; k < chunk.size(); k += 4096) chunk[k] = char(i + k);
            if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) return 1;
        }
        close(fd);
    }
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    FILE* kf = std::fopen(keyfile.c_str(), "w");
    PEM_write_PUBKEY(kf, key);
    std::fclose(kf);
    std::string sig(64, '\0');
    {
        int fd = open(file.c_str(), O_RDONLY);
        size_t len = size_t(mib) << 20;
        void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
        // The mapping stays valid after its descriptor is closed.
        close(fd);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t siglen = sig.size();
        // Ed25519 takes no separate digest, hence the null; it signs in one call over the whole
        // message, so the file must be contiguous in memory.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &siglen, static_cast<unsigned char*>(p), len);
        EVP_MD_CTX_free(ctx);
        munmap(p, len);
    }

    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    long before = kt::status_number("RssAnon");
    std::thread watch([&] {
        while (!done) {
            long v = kt::status_number("RssAnon");
            // Only this thread writes peak, so a separate compare and store suffice; a spike
            // shorter than the 2 ms pause can be missed.
            if (v > peak) peak = v;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    std::string why;
    bool ok = platform::verify_download(file, sig, keyfile, &why);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Must precede the join, since the sampler loops until it sees this flag.
    done = true;
    watch.join();
    std::printf("verify %ld MiB: %s in %.0f ms; anonymous memory %ld KiB before, peak %ld KiB (+%ld KiB)\n", mib,
                ok ? "verified" : why.c_str(), ms, before, peak.load(), peak.load() - before);
    EVP_PKEY_free(key);
    unlink(file.c_str());
    unlink(keyfile.c_str());
    // rmdir removes only an empty directory, so both files go first.
    rmdir(dir.c_str());
    return ok ? 0 : 1;
}
