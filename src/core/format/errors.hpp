// Errors of the decoder.
//
// Two kinds leave the core:
//  - DecodeError: the input is not a valid frame. It is a value, returned by the frame
//    driver: a kind and, for two kinds, the offending number. `message` gives its text,
//    which the binding raises as ValueError.
//  - InternalFault: something that valid code never does happened (an index out of range,
//    a picture too large to address). It is thrown, carries the source position for the
//    report on standard error, and every entry point of the binding catches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

enum class DecodeErrorKind : std::uint8_t {
    TooShort,              // fewer than 4 bytes: no mode word
    TooShortForBitstream,  // fewer than 12 bytes: no first two stream words
    UnknownMode,           // code: the mode word
    UnknownBlockFlag,      // code: the block code
    BlockLimit,            // the block limit was reached without FRAME_END
};

struct DecodeError {
    DecodeErrorKind kind;
    std::uint32_t code = 0;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The text of an error, as the binding raises it.
std::string message(const DecodeError& error);

class InternalFault : public std::exception {
public:
    InternalFault(std::string message, std::source_location where)
        : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

[[noreturn]] void fault(std::string message,
                        std::source_location where = std::source_location::current());

// Checked index for accesses whose index comes from data. The check is one compare that
// the compiler folds away wherever masks already prove the bound.
template <typename Container>
constexpr auto& at(Container& c, std::size_t i,
                   std::source_location where = std::source_location::current()) {
    if (i >= std::size(c)) [[unlikely]]
        fault("index " + std::to_string(i) + " out of range " + std::to_string(std::size(c)),
              where);
    return c[i];
}

// The result of an operation that either produces a value or reports a DecodeError.
template <typename T>
class Expected {
public:
    Expected(T value) : v_(std::move(value)) {}
    Expected(DecodeError error) : v_(std::move(error)) {}
    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const DecodeError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, DecodeError> v_;
};

}  // namespace corvane
