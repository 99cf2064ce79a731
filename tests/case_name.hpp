#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::testing {

// Names each test of a table after its case's `name`.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

} // namespace tarnwick::testing
