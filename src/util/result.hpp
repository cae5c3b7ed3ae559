#pragma once
// Error values: every fallible operation returns Result<T>; a wrapped error
// keeps its cause so "context: cause" text and the cause stay inspectable.

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace util {

/// An error message with an optional wrapped cause.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : m_message(std::move(message)) {}

    /// Wraps cause under context: message() reads "context: cause".
    static Error wrap(const std::string& context, const Error& cause);

    /// The last lines a failed child tool printed, kept beside the message
    /// (which stays one line) for whoever diagnoses the failure.
    const std::string& output() const { return m_output; }
    Error& withOutput(std::string output);

    /// A command's "no" to what it was asked to check (a file out of date,
    /// migrations pending): it exits 1 with its Error: line like a failure,
    /// but nothing went wrong, so nothing is reported or offered for repair.
    static Error verdict(std::string message);
    bool isVerdict() const { return m_verdict; }

    /// The full text, as printed after "Error: ".
    const std::string& message() const { return m_message; }
    /// The wrapped error, or nullptr for a leaf error.
    const Error* cause() const { return m_cause.get(); }
    /// The innermost error of the chain.
    const Error& root() const;

private:
    std::string m_message;
    std::shared_ptr<Error> m_cause;
    bool m_verdict = false;
    std::string m_output;
};

template <typename T>
using Result = tl::expected<T, Error>;

/// Shorthand for returning a failure: `return fail("bad thing");`
tl::unexpected<Error> fail(std::string message);
tl::unexpected<Error> fail(Error error);

/// Shorthand for "context: %w".
tl::unexpected<Error> wrapErr(const std::string& context, const Error& cause);

/// Success value for Result<void>.
inline Result<void> ok() {
    return {};
}

}  // namespace util
