#pragma once

// Names and prints the cases of a table of tests.

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

namespace tarnwick::testing {

// A case of a table: a struct with a `name`, which names its test.
template <class Case>
concept Named = std::convertible_to<decltype(Case::name), std::string>;

// Names each test of a table after its case's `name`.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

// A test of a table shows its case by name, not as bytes. GoogleTest finds
// PrintTo in the namespace of the case's type, which is the unnamed
// namespace of its test file, so this one is declared there too. It wins
// over GoogleTest's own template because it is more constrained. A case
// that shows more than its name has a PrintTo of its own, which is not a
// template and wins over this one.
namespace { // NOLINT(cert-dcl59-cpp): each test file's own unnamed namespace

template <class Case>
requires Named<Case>
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

} // namespace tarnwick::testing
