// The instruction sets the kernels are written for. Each kernel family
// picks the best one the processor runs, once, and offers every one by
// name for tests (the portable one where the processor lacks the others).
#pragma once

namespace qv::core {

enum class Isa { portable, avx2, avx512 };

}  // namespace qv::core
