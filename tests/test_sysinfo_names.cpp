// The report's name and address lines, for a machine whose names the test chooses: the
// process moves into its own mount and host-name namespaces, names itself, and lays its own
// hosts file (and a resolver configuration that never leaves the machine) over /etc.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_sysinfo_log.h"
#include "util/log.h"
#include "util/sysinfo.h"

using namespace sysinfo_test;

namespace {

// Checks the name and address lines of the system report against host names and hosts files picked
// by the tests. The suite setup makes the namespaces and binds the scratch files once; become()
// then changes the host name and the hosts text, so a test calls it before reading anything.
// Results come by two routes: sys_get_ calls, whose strings take() copies and then frees, with a
// null shown as "<null>", and name_lines(), which runs the whole report and filters its log. Where
// namespaces or mounts are refused, the tests are skipped, not failed.
std::string take(char* p) {
    std::string s = p ? p : "<null>";
    xfree(p);
    return s;
}

class SysNamesOwnHost : public ::testing::Test {
protected:
    // Holds the sources of the bind mounts, so it has to live from suite setup until teardown.
    static inline temp_dir* etc = nullptr;
    // Empty means the setup succeeded; any text makes SetUp() skip the test.
    static inline std::string skip_reason;

    static void SetUpTestSuite() {
        log_to_temp_cache();
        etc = new temp_dir;
        // A bind mount needs an existing source, so an empty file is enough here; become() fills
        // it later.
        write_file(*etc / "hosts", "");
        // With "files" as the only source, a name missing from the hosts file fails at once
        // instead of going to DNS.
        write_file(*etc / "nsswitch.conf", "hosts: files\n");
        // Done before any thread exists: a process with threads cannot leave its mount namespace.
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
            skip_reason = std::string("cannot make namespaces: ") + strerror(errno);
            return;
        }
        // The tree is made private first, or the mounts over /etc could spread to the namespace
        // the process came from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((*etc / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            mount((*etc / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
            skip_reason = std::string("cannot lay files over /etc: ") + strerror(errno);
        }
    }

    static void TearDownTestSuite() {
        delete etc;
        etc = nullptr;
    }

    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    }

    // Names this machine `host` with the hosts file `hosts` (rewritten in place: the bind
    // mount follows the file, not its name).
    static void become(const char* host, const char* hosts) {
        ASSERT_EQ(sethostname(host, strlen(host)), 0) << strerror(errno);
        write_file(*etc / "hosts", hosts);
    }

    static std::vector<std::string> name_lines() {
        // The capture must exist before the report runs: messages() returns only what follows its
        // marker.
        log_capture cap;
        sys_everything();
        std::vector<std::string> out;
        static const char* labels[] = {"Computer Name", "Hostname", "Host Name (fqdn)", "Domain Name", "User Name",
                                       "OS", "OS Name", "IP Address(es)", "MAC Address(es)"};
        // Labels are right-aligned to 30 columns, so "Hostname" (8 characters) gets 22 spaces in
        // front. The padding and the ": " after the label keep "OS" from matching an "OS Name"
        // line. Lines stay in report order, not in the order of the labels.
        for (const auto& l : cap.messages())
            for (const char* label : labels)
                if (l.rfind("info   ::: " + std::string(30 - strlen(label), ' ') + label + ": ", 0) == 0) out.push_back(l);
        return out;
    }
};

TEST_F(SysNamesOwnHost, TwoAddressesAndTheFullName) {
    become("kiosk",
           "127.0.0.1 localhost\n"
           "203.0.113.254 kiosk.visits.facility.example kiosk\n"
           "198.51.100.200 kiosk.visits.facility.example kiosk\n");
    // Both addresses are expected, comma-separated, in the order of the hosts file.
    EXPECT_EQ(take(sys_get_ips()), "203.0.113.254,198.51.100.200");
    EXPECT_EQ(take(sys_get_network(0)), "kiosk.visits.facility.example");
    EXPECT_EQ(take(sys_get_network(1)), "visits.facility.example");

    auto lines = name_lines();
    std::vector<std::string> want_prefix = {
        "info   :::                  Computer Name: kiosk",
        "info   :::                       Hostname: kiosk",
        "info   :::               Host Name (fqdn): kiosk.visits.facility.example",
        "info   :::                    Domain Name: visits.facility.example",
    };
    // Stops the test before an index such as lines[7] could run past the end.
    ASSERT_GE(lines.size(), 9u) << joined(lines);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), want_prefix) << joined(lines);
    EXPECT_EQ(lines[7], "info   :::                 IP Address(es): 203.0.113.254,198.51.100.200") << joined(lines);
}

TEST_F(SysNamesOwnHost, ShortNameWithoutDomain) {
    become("booth7", "127.0.0.1 localhost\n192.0.2.17 booth7\n");
    auto lines = name_lines();
    ASSERT_GE(lines.size(), 9u) << joined(lines);
    EXPECT_EQ(lines[2], "info   :::               Host Name (fqdn): booth7");
    // A name without a dot has no domain part, which the report prints as (null).
    EXPECT_EQ(lines[3], "info   :::                    Domain Name: (null)");
    EXPECT_EQ(lines[7], "info   :::                 IP Address(es): 192.0.2.17");
}

TEST_F(SysNamesOwnHost, NameThatDoesNotResolve) {
    // No line names "lonely", so everything that needs a lookup is expected as (null), while the
    // plain host name still appears.
    become("lonely", "127.0.0.1 localhost\n");
    auto lines = name_lines();
    ASSERT_GE(lines.size(), 9u) << joined(lines);
    EXPECT_EQ(lines[1], "info   :::                       Hostname: lonely");
    EXPECT_EQ(lines[2], "info   :::               Host Name (fqdn): (null)");
    EXPECT_EQ(lines[3], "info   :::                    Domain Name: (null)");
    EXPECT_EQ(lines[7], "info   :::                 IP Address(es): (null)");
}

}  // namespace
