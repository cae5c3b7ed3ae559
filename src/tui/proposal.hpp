#pragma once
// The proposal view of self-healing: shows a failure, the agent's proposal
// and a preview of its edits inline on the terminal, and asks whether to
// apply them. Only "y"/enter accept and "n"/esc/ctrl+c decline; every other
// key (also "Y" and "N") is ignored.

#include <string>

#include "util/result.hpp"

namespace tui {

/// State of the proposal view.
struct ProposalModel {
    util::Error err;
    std::string proposal;
    std::string diff;
    bool quitting = false;
    bool accepted = false;

    /// Applies one key press, named as "y", "enter", "esc", "ctrl+c" or the
    /// character typed; returns true when the view is finished.
    bool Update(const std::string& key);

    /// The text on screen: empty once the view is finished.
    std::string View() const;
};

/// A fresh view state with nothing decided yet.
ProposalModel initialModel(const util::Error& err, const std::string& proposal, const std::string& diff);

/// The preview inside a single-line box, every line padded to the widest.
std::string boxed(const std::string& text);

/// Fails unless both inFd and outFd are terminals, the condition for the
/// view to run at all ("standard input is not a terminal", or output).
util::Result<void> checkTerminal(int inFd = 0, int outFd = 1);

/// Runs the view on the terminal at inFd/outFd and returns whether the user
/// accepted. Fails at once, without waiting for a key, when either is not a
/// terminal, and when input ends. The terminal is restored on every way out,
/// SIGINT, SIGTERM, SIGHUP and SIGQUIT included.
util::Result<bool> ShowProposal(const util::Error& err, const std::string& proposal, const std::string& diff,
                                int inFd = 0, int outFd = 1);

}  // namespace tui
