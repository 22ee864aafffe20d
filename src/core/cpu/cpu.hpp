// What the processor offers the kernels, as one word of feature flags, and the mask of the
// features the environment lets them use. The kernel sets of both directions (decode/kernels/,
// encode/kernels/) each name the features they need in the same word, and each direction uses
// its last set (a cascade: each set extends the one before) whose needs are all enabled.
//
// The mask is read once, on first use (the Python module asks at import):
//  - CORVANE_KERNELS names the highest kernel level to use: "scalar", "avx2" or "avx512" in an
//    x86-64 build, "scalar" or "neon" in an aarch64 one. A level this CPU cannot run falls
//    back to the best one it can. Unset or empty, nothing is masked.
//  - CORVANE_FORCE_SCALAR set to anything but "" or "0" masks every feature, whatever
//    CORVANE_KERNELS says.
// A name that is no level of this build masks nothing here; kernel_choice_error() gives the
// error for the Python module to raise at import.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane::cpu {

using Features = std::uint32_t;

inline constexpr Features kAvx2 = 1u << 0;  // only where the operating system saves YMM
inline constexpr Features kBmi1 = 1u << 1;
inline constexpr Features kBmi2 = 1u << 2;
inline constexpr Features kLzcnt = 1u << 3;
inline constexpr Features kAvx512 = 1u << 4;  // F and BW, where the OS saves their registers
inline constexpr Features kNeon = 1u << 5;    // the aarch64 base architecture

// What this CPU has and the operating system supports; read once.
Features detected();

// The features the environment allows (all of them unless it says otherwise); read once.
Features allowed();

// detected() & allowed(): what the kernels of this process may use.
inline Features enabled() { return detected() & allowed(); }

// Whether every feature of `needs` is in `have`.
constexpr bool covers(Features have, Features needs) { return (needs & ~have) == 0; }

// Empty, or the message for a CORVANE_KERNELS that names no level of this build (it lists
// the valid names).
const std::string& kernel_choice_error();

// The last of `sets` (each extends the one before) whose needs this process enables. A set
// that needs nothing comes first, or second after a reference that is never a default.
template <typename Set>
const Set& best_of(std::span<const Set> sets) {
    const Features have = enabled();
    for (std::size_t i = sets.size(); i-- > 1;)
        if (covers(have, sets[i].needs)) return sets[i];
    return sets[0];
}

}  // namespace corvane::cpu
