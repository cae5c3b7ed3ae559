#include "tui/proposal.hpp"

#include <algorithm>
#include <vector>

#include "tui/screen.hpp"
#include "util/strings.hpp"
#include "util/terminal.hpp"

namespace tui {

namespace {

constexpr const char* kTitle = "\x1b[1;38;5;205m";
constexpr const char* kHeading = "\x1b[38;5;86m";
constexpr const char* kFaint = "\x1b[2m";

// Columns a line takes: one per character, which holds for the code and text
// a preview shows.
std::size_t lineColumns(const std::string& s) {
    return static_cast<std::size_t>(columns(s));
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// The key's name as the view's model knows it: "enter", "esc", "ctrl+c" or
// the character typed; empty for a key the view has no use for (arrows and
// other sequences, Tab, Backspace, other control keys).
std::string keyName(const KeyEvent& event) {
    switch (event.key) {
        case Key::Enter: return "enter";
        case Key::Abort:
        case Key::Char: return event.text;
        default: return "";
    }
}

// Rows the text takes on a terminal width columns wide.
std::size_t rowsOf(const std::string& text, int width) {
    std::size_t rows = 0;
    for (const std::string& line : util::split(text, "\n")) {
        std::size_t cols = lineColumns(line);
        rows += cols == 0 ? 1 : (cols + static_cast<std::size_t>(width) - 1) / static_cast<std::size_t>(width);
    }
    return rows;
}

// Strips colour sequences so a frame's width can be measured.
std::string plain(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            while (i < s.size() && !(s[i] >= '@' && s[i] <= '~' && s[i] != '[')) ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

}  // namespace

bool ProposalModel::Update(const std::string& key) {
    if (key == "y" || key == "enter") {
        quitting = true;
        accepted = true;
    } else if (key == "n" || key == "esc" || key == "ctrl+c") {
        quitting = true;
    }
    return quitting;
}

std::string boxed(const std::string& text) {
    std::vector<std::string> lines = util::split(text, "\n");
    std::size_t widest = 0;
    for (std::string& line : lines) {
        line = replaceAll(line, "\t", "    ");
        widest = std::max(widest, lineColumns(line));
    }
    std::string out = "┌" + util::repeat("─", widest) + "┐\n";
    for (const std::string& line : lines) {
        out += "│" + line + std::string(widest - lineColumns(line), ' ') + "│\n";
    }
    out += "└" + util::repeat("─", widest) + "┘";
    return out;
}

std::string ProposalModel::View() const {
    if (quitting) return "";
    std::string s = std::string(kTitle) + "🚨 Error Detected" + kReset + "\n\n";
    // Everything below came from a failed command or a model: no escape
    // sequence in it may reach the terminal, or the view could hide or
    // fake what is about to be written.
    s += util::printable(err.message(), util::LineBreaks::Keep) + "\n\n";
    s += std::string(kHeading) + "🤖 AI Proposal:" + kReset + "\n";
    s += util::printable(proposal, util::LineBreaks::Keep) + "\n\n";
    if (!diff.empty()) s += boxed(util::printable(diff, util::LineBreaks::Keep)) + "\n\n";
    s += std::string(kFaint) + "Apply this fix? [y/N]" + kReset;
    return s;
}

ProposalModel initialModel(const util::Error& err, const std::string& proposal, const std::string& diff) {
    ProposalModel m;
    m.err = err;
    m.proposal = proposal;
    m.diff = diff;
    return m;
}

util::Result<void> checkTerminal(int inFd, int outFd) {
    if (!util::isTerminal(inFd)) return util::fail("standard input is not a terminal");
    if (!util::isTerminal(outFd)) return util::fail("standard output is not a terminal");
    return util::ok();
}

util::Result<bool> ShowProposal(const util::Error& err, const std::string& proposal, const std::string& diff, int inFd,
                                int outFd) {
    // Without a terminal no key can ever come: fail now rather than wait.
    if (auto usable = checkTerminal(inFd, outFd); !usable) return util::fail(usable.error());

    ProposalModel model = initialModel(err, proposal, diff);
    TerminalSession session(inFd, outFd);
    const int screenWidth = terminalWidth(outFd);
    const std::string frame = model.View();
    // Raw mode turns off the terminal's own line-break translation.
    draw(outFd, replaceAll(frame, "\n", "\r\n"));
    const std::size_t rows = rowsOf(plain(frame), screenWidth);

    bool ended = false;
    while (!model.quitting) {
        const KeyEvent event = readKey(inFd);
        if (event.key == Key::Eof) {
            ended = true;
            break;
        }
        model.Update(keyName(event));
    }
    // The finished view is empty: erase the frame, leaving the cursor where
    // the view began.
    std::string erase = "\r";
    if (rows > 1) erase += "\x1b[" + std::to_string(rows - 1) + "A";
    draw(outFd, erase + "\x1b[J");
    if (ended) return util::fail("EOF");
    return model.accepted;
}

}  // namespace tui
