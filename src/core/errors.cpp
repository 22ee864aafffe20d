/*
 * Throws an InternalFault carrying the message and the caller's source position.
 */
#include "errors.hpp"

namespace corvane {

void fault(std::string message, std::source_location where) {
    throw InternalFault(std::move(message), where);
}

}  // namespace corvane
