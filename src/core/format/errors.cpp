/*
 * Throws internal faults and builds the text of a DecodeError, whose code matters for two kinds
 * only.
 */
#include "format/errors.hpp"

namespace corvane {

void fault(std::string message, std::source_location where) {
    throw InternalFault(std::move(message), where);
}

std::string message(const DecodeError& error) {
    switch (error.kind) {
        case DecodeErrorKind::TooShort:
            return "codec_data too short (< 4 bytes)";
        case DecodeErrorKind::TooShortForBitstream:
            return "codec_data too short for bitstream init";
        case DecodeErrorKind::UnknownMode:
            // Printed in decimal, so a mode word of 0x01A7 reads 423.
            return "unknown mode " + std::to_string(error.code);
        case DecodeErrorKind::UnknownBlockFlag:
            return "unknown block flag: " + std::to_string(error.code);
        case DecodeErrorKind::BlockLimit:
            return "exceeded block limit without FRAME_END marker";
    }
    // Reached only when kind holds no listed enumerator; without a default, compilers can warn
    // about an unhandled one.
    return "unknown decode error";
}

}  // namespace corvane
