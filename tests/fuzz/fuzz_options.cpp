// The command line and the launch link over arbitrary bytes. The first byte chooses: a launch
// link as the only argument (with or without the scheme), or an argument list split at NULs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/startup.h"
#include "fuzz_env.h"
#include "util/log.h"

namespace {

void check(const kestrin_video_station& vs) {
    if (!vs.chost.empty() && !host_is_acceptable(vs.chost)) std::abort();
    if (vs.authcode.size() > 99) std::abort();
    if (vs.skip_upgrade != 0 && vs.skip_upgrade != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_env_init();
    if (size == 0) return 0;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> args{"kestrin"};
    switch (data[0] % 3) {
        case 0: args.push_back("vantle://" + body.substr(0, body.find('\0'))); break;
        case 1: args.push_back(body.substr(0, body.find('\0'))); break;
        default: {
            std::size_t pos = 0;
            while (pos <= body.size() && args.size() < 24) {
                std::size_t z = body.find('\0', pos);
                if (z == std::string::npos) z = body.size();
                args.push_back(body.substr(pos, z - pos));
                pos = z + 1;
            }
        }
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    kestrin_video_station vs;
    startup_options o = read_options(argc, argv.data(), &vs);
    check(vs);
    if (o.ok) {
        parse_proto(argc, argv.data(), &vs);
        check(vs);
    }
    verbose_mode = 0;
    debug_flags = 0;
    return 0;
}
