#pragma once

// Inputs of numbered pairs, and the pair lines that a run makes of them.

#include <string>

namespace tarnwick::testing {

// The input of `pairs` pairs, "i i+1" a line for i from 0.
inline std::string numbered_input(int pairs)
{
    std::string text;
    for (int i = 0; i < pairs; ++i)
        text += std::to_string(i) + ' ' + std::to_string(i + 1) + '\n';
    return text;
}

// The pair lines of numbered_input(pairs).
inline std::string numbered_lines(int pairs)
{
    std::string text;
    for (int i = 0; i < pairs; ++i)
        text += "{ " + std::to_string(i) + " , " + std::to_string(i + 1) + " },  \n";
    return text;
}

} // namespace tarnwick::testing
