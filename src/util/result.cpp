/*
 * Builds Error values and the tl::unexpected forms that turn them into a failed Result of any
 * type; wrapping keeps a shared copy of the cause.
 */
#include "util/result.hpp"

namespace util {

Error Error::wrap(const std::string& context, const Error& cause) {
    Error e(context + ": " + cause.message());
    e.m_cause = std::make_shared<Error>(cause);
    // Copied from the cause, so wrapping never hides a verdict or the tool output.
    e.m_verdict = cause.m_verdict;
    e.m_output = cause.m_output;
    return e;
}

Error& Error::withOutput(std::string output) {
    m_output = std::move(output);
    return *this;
}

Error Error::verdict(std::string message) {
    Error e(std::move(message));
    e.m_verdict = true;
    return e;
}

const Error& Error::root() const {
    // Follows the cause chain down to the innermost error.
    return m_cause ? m_cause->root() : *this;
}

tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected<Error>(Error(std::move(message)));
}

tl::unexpected<Error> fail(Error error) {
    return tl::unexpected<Error>(std::move(error));
}

tl::unexpected<Error> wrapErr(const std::string& context, const Error& cause) {
    return tl::unexpected<Error>(Error::wrap(context, cause));
}

}  // namespace util
