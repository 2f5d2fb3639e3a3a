// Counts heap allocations made by the calling thread while counting is on. The bench binary
// defines malloc and its kin itself (alloc_hook.cpp), so every allocation of the process,
// operator new and the C library's included, passes through the counter.
#pragma once

#include <cstdint>

namespace vxbench {

void alloc_count_begin();         // resets and starts counting on this thread
std::uint64_t alloc_count_end();  // stops; the allocations since begin
bool alloc_hook_active();         // true once the hook has seen an allocation

}  // namespace vxbench
