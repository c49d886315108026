#pragma once
// Long story tests walk through several behaviours in turn. Each stretch names the behaviour
// it checks, and every failure inside it carries that name, so a red run says what broke
// without reading the test:
//
//   kt::phase phase;
//   KT_PHASE(phase, "the first packet switches the local stream to running");
//   ...checks...
//   KT_PHASE(phase, "silence sends it back to waiting");
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kt {

class phase {
public:
    void enter(const char* file, int line, const std::string& behaviour) {
        trace_.reset();  // the stretch before ends here
        trace_.emplace(file, line, "while checking: " + behaviour);
    }

private:
    std::optional<testing::ScopedTrace> trace_;
};

}  // namespace kt

#define KT_PHASE(p, behaviour) (p).enter(__FILE__, __LINE__, (behaviour))
