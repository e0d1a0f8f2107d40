// The instruction budget of fuzzing builds (compiled with QV_PCODE_BUDGET): the loop counts
// every instruction it executes against pcodeBudget and ends the run with the fatal
// message pcodeBudgetSpent when the budget is gone, so that a harness can run arbitrary
// code without waiting for a loop that never ends. Other builds carry no count.
#pragma once

#ifdef QV_PCODE_BUDGET

namespace tessaline {

inline unsigned long long pcodeBudget = ~0ull;
inline constexpr const char* pcodeBudgetSpent = "P-code budget spent";

}  // namespace tessaline

#endif
