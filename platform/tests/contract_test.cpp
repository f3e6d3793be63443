// The platform contract from C++: the headers compile here with the C++ flags (their
// static_asserts on the shared layouts included), and the C table of every declaration links
// against the simulated firmware with each entry bound.
#include <gtest/gtest.h>

#include "platform/platform.h"

extern "C" const void* const contract_symbols_c[];
extern "C" const unsigned contract_symbol_count_c;

namespace {

TEST(Contract, EveryDeclarationIsDefinedByTheSimulatedFirmware) {
    ASSERT_GT(contract_symbol_count_c, 0u);
    for (unsigned i = 0; i < contract_symbol_count_c; ++i) {
        EXPECT_NE(contract_symbols_c[i], nullptr) << "entry " << i;
    }
}

} // namespace
