#pragma once
// For a test program whose every test needs its own loopback: registers the GoogleTest
// environment that calls recv_test::private_loopback() before the first test. Include it
// in one file of the program.
#include <gtest/gtest.h>

#include "recv_support.h"

namespace recv_test {

class private_net_env : public testing::Environment {
public:
    void SetUp() override { private_loopback(); }
};
inline testing::Environment* const private_net = testing::AddGlobalTestEnvironment(new private_net_env);

}  // namespace recv_test
