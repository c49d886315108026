// The report of the ICE-selected media addresses, with real ICE streams against coturn.
#include <gtest/gtest.h>

#include "core/control.h"
#include "media/ice.h"
#include "support/facility.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"

namespace {

// The field negotiated works as a latch: control_report_ports sets it when a report goes out and
// sends nothing more until it is cleared.
TEST(RemotePorts, OneReportPerNegotiation) {
    facility fac(coretest::sim_stun());
    ASSERT_TRUE(fac.running()) << fac.error();
    kestrin_video_station* vs = coretest::make_station(fac.host(), fac.port(), false);
    vs->csn = 42;
    NiceAgent* agent = create_agent(fac.host().c_str(), 3478, g_main_context_default());
    ASSERT_TRUE(agent);
    unsigned vstream = create_rtp_stream(agent);
    unsigned astream = create_rtp_stream(agent);
    ASSERT_TRUE(vstream && astream);
    char vaddr[80] = "", aaddr[80] = "";
    int vport = 0, aport = 0;
    // A port of 0 means that no candidate pair has been selected yet. Both streams are asked in
    // each round, so once both ports are nonzero the two address buffers are filled as well.
    ASSERT_TRUE(coretest::spin_until(
        [&] {
            vport = get_selected_port(agent, vstream, nullptr, vaddr);
            aport = get_selected_port(agent, astream, nullptr, aaddr);
            return vport && aport;
        },
        8000));

    vs->v.agent = agent;
    // Slot 0 is video and slot 1 audio. The checks of vhost0 and ahost0 below would fail if the
    // two were swapped.
    vs->v.nice_stream[0] = vstream;
    vs->v.nice_stream[1] = astream;
    // Not while the long poll is off.
    control_report_ports(vs);
    EXPECT_EQ(vs->v.negotiated, 0);
    vs->lp_state = lp_connecting;
    // Three calls while negotiated is set after the first: the simulator must still count a single
    // request.
    for (int i = 0; i < 3; ++i) control_report_ports(vs);
    EXPECT_EQ(vs->v.negotiated, 1);
    auto req = fac.wait_for({facility::ev("request"), facility::kv("action", "visit_remote_ports")}, 3000);
    ASSERT_TRUE(req) << fac.describe();
    EXPECT_EQ(facility::string(*req, "csn").value_or(""), "42");
    EXPECT_EQ(facility::string(*req, "ahost0").value_or(""), std::string(aaddr) + ":" + std::to_string(aport));
    EXPECT_EQ(facility::string(*req, "vhost0").value_or(""), std::string(vaddr) + ":" + std::to_string(vport));
    EXPECT_EQ(fac.count({facility::ev("request"), facility::kv("action", "visit_remote_ports")}), 1u);
    EXPECT_NE(coretest::log_text().find("sending visit_remote_ports " + std::to_string(aport) + "/" +
                                        std::to_string(vport)),
              std::string::npos);

    // The receive side rebuilt (negotiated cleared): one more report.
    vs->v.negotiated = 0;
    control_report_ports(vs);
    control_report_ports(vs);
    EXPECT_TRUE(coretest::spin_until(
        [&] { return fac.count({facility::ev("request"), facility::kv("action", "visit_remote_ports")}) == 2; }, 3000))
        << fac.describe();

    vs->lp_state = lp_disconnected;
    // The test owns the agent and merely lent it to the station, so the pointer and the stream ids
    // are cleared before the reference is dropped.
    vs->v.agent = nullptr;
    vs->v.nice_stream[0] = 0;
    vs->v.nice_stream[1] = 0;
    g_object_unref(agent);
}

}  // namespace
