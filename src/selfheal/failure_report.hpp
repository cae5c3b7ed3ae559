#pragma once
// What happens to a failed command after its error line: a telemetry record
// to the platform when an API key is known, then self-healing when a model
// is available. Neither can change the outcome; the process still exits 1.

#include <string>
#include <vector>

#include "util/result.hpp"

namespace selfheal {

/// True when the user switched the AI features off for this run: the root
/// flag --no-ai as the command-line parser read it (any form it accepts,
/// such as --no-ai=t), or OAKHOLLOW_NO_AI set to anything but "", "0",
/// "false", "no" or "off". Then `deploy` runs no pre-flight check or
/// failure analysis and a failure is not healed.
bool aiSwitchedOff();

/// True unless the user asked for no telemetry: OAKHOLLOW_TELEMETRY set to
/// "0", "false", "no" or "off", or DO_NOT_TRACK set to anything but "" and "0".
bool telemetryAllowed();

/// True when healing should be offered for err: not an interruption, and a
/// model key (Azure OpenAI, OpenAI, Anthropic) or a platform API key is set.
bool shouldHeal(const util::Error& err);

/// True when a failure of this run could be healed: standard input and
/// output are terminals (the proposal view needs them), the AI is not
/// switched off and a key for a model is set.
bool healingMayRun();

/// The telemetry text when the CLI log is empty: the command line (secret
/// values hidden) and the error.
std::string failureText(const std::vector<std::string>& processArgs, const util::Error& err);

/// Sends "cli-error" telemetry (when an API key is known and
/// telemetryAllowed), then runs the healer (when shouldHeal and the AI is
/// not switched off); prints "Self-healing failed: ..." on standard
/// error when the healer fails. With neither key set, it creates, sends and
/// prints nothing.
void reportFailure(const util::Error& err, const std::vector<std::string>& processArgs);

}  // namespace selfheal
