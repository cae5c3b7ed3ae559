/*
 * Builds the `completion` command, whose per-shell subcommands print a script, and the hidden
 * `__complete` command that those scripts call on every Tab with the words typed so far. The
 * scripts pass every word after the program name, with the partial word last. `__complete` walks
 * those words down the tree from the root to the deepest subcommand named, skipping flags and
 * their values. It then prints the sorted candidates that start with the partial word, one per
 * line. `__complete` keeps a pointer to the root, so the root must outlive it.
 */
#include "cli/completion.hpp"

#include <algorithm>

#include "util/output.hpp"
#include "util/strings.hpp"

namespace cli {

namespace {

// The bash script passes __complete the words from the first after the program up to the one under
// the cursor, and lets compgen filter them by the current word; `-o default` falls back to file
// names when nothing is printed.
std::string bashScript(const std::string& prog) {
    return "# bash completion for " + prog +
           "\n"
           "_" +
           prog +
           "_complete() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
           "    local IFS=$'\\n'\n"
           "    COMPREPLY=($(compgen -W \"$(" +
           prog +
           " __complete \"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null)\" -- \"$cur\"))\n"
           "}\n"
           "complete -o default -F _" +
           prog + "_complete " + prog + "\n";
}

// words[2,CURRENT] drops the program name and ends at the word being completed; the output is
// split on newlines, and empty lines are dropped before compadd. The funcstack test calls the
// function directly when the file is loaded as a completion function, and registers it with
// compdef when the file is sourced.
std::string zshScript(const std::string& prog) {
    return "#compdef " + prog +
           "\n"
           "# zsh completion for " +
           prog +
           "\n"
           "_" +
           prog +
           "() {\n"
           "    local -a candidates\n"
           "    candidates=(\"${(@f)$(" +
           prog +
           " __complete \"${(@)words[2,CURRENT]}\" 2>/dev/null)}\")\n"
           "    compadd -- ${candidates:#}\n"
           "}\n"
           "if [ \"$funcstack[1]\" = \"_" +
           prog +
           "\" ]; then\n"
           "    _" +
           prog +
           " \"$@\"\n"
           "else\n"
           "    compdef _" +
           prog + " " + prog +
           "\n"
           "fi\n";
}

// Fish passes the words before the cursor, minus the program name, then the current token as the
// partial word; -f keeps fish from adding file names.
std::string fishScript(const std::string& prog) {
    return "# fish completion for " + prog +
           "\n"
           "complete -c " +
           prog + " -f -a '(" + prog + " __complete (commandline -opc)[2..-1] (commandline -ct) 2>/dev/null)'\n";
}

// The program name and script function are captured by value, so the printed script depends only
// on what was passed here.
std::unique_ptr<Command> shellCommand(const std::string& shell, const std::string& prog,
                                      std::string (*script)(const std::string&), const std::string& howTo) {
    auto cmd = makeCommand(shell, "Generate the autocompletion script for " + shell,
                           "Generate the autocompletion script for the " + shell + " shell.\n\n" + howTo);
    cmd->args = ArgRule::none();
    cmd->run = [prog, script](Context&) -> Result<void> {
        util::say(script(prog));
        return util::ok();
    };
    return cmd;
}

}  // namespace

// The program name is read from the root once, when the tree is built, and is baked into every
// script and help text below.
std::unique_ptr<Command> NewCompletionCommand(const Command& root) {
    std::string prog = root.name();
    auto cmd = makeCommand("completion", "Generate the autocompletion script for the specified shell",
                           "Generate the autocompletion script for " + prog +
                               " for the specified shell.\n"
                               "See each sub-command's help for details on how to use the generated script.");
    cmd->addCommand(shellCommand("bash", prog, bashScript,
                                 "To load completions in your current shell session:\n\n"
                                 "\tsource <(" +
                                     prog +
                                     " completion bash)\n\n"
                                     "To load completions for every new session, execute once:\n\n"
                                     "\t" +
                                     prog + " completion bash > /etc/bash_completion.d/" + prog));
    cmd->addCommand(shellCommand("fish", prog, fishScript,
                                 "To load completions in your current shell session:\n\n"
                                 "\t" +
                                     prog +
                                     " completion fish | source\n\n"
                                     "To load completions for every new session, execute once:\n\n"
                                     "\t" +
                                     prog + " completion fish > ~/.config/fish/completions/" + prog + ".fish"));
    cmd->addCommand(shellCommand("zsh", prog, zshScript,
                                 "To load completions in your current shell session:\n\n"
                                 "\tsource <(" +
                                     prog +
                                     " completion zsh)\n\n"
                                     "To load completions for every new session, execute once:\n\n"
                                     "\t" +
                                     prog + " completion zsh > \"${fpath[1]}/_" + prog + "\""));
    return cmd;
}

std::unique_ptr<Command> NewCompleteRequestCommand(const Command& root) {
    auto cmd = makeCommand("__complete", "Request completion candidates");
    cmd->hidden = true;
    // Every word reaches the handler as args, dashes included, so the walk below sees the flags
    // exactly as typed.
    cmd->disableFlagParsing = true;
    const Command* rootPtr = &root;
    cmd->run = [rootPtr](Context& ctx) -> Result<void> {
        // The last word is the one being completed; with no words at all the partial word is
        // empty, so every visible top-level command is printed.
        std::vector<std::string> words = ctx.args;
        std::string partial = words.empty() ? "" : words.back();
        if (!words.empty()) words.pop_back();
        const Command* cur = rootPtr;
        bool positional = false;
        // Given the words `a -x v b`, where -x is a flag of subcommand a written without its
        // value, cur moves to a, skips both -x and v, then moves to b if b is a subcommand of a.
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (util::startsWith(w, "-")) {
                if (valueFollows(*cur, w)) ++i;
                continue;
            }
            // Once a word is not a subcommand it counts as positional, and no later word is looked
            // up as a subcommand.
            if (!positional) {
                if (const Command* sub = cur->findSub(w)) {
                    cur = sub;
                    continue;
                }
            }
            positional = true;
        }
        // A value for a flag: let the shell complete file names.
        if (!words.empty() && valueFollows(*cur, words.back())) return util::ok();
        std::vector<std::string> out;
        // Flag candidates are the command's own flags, the persistent flags of it and every
        // ancestor, then help; version is offered only at a root that has one. Hidden flags are
        // left out.
        if (util::startsWith(partial, "-")) {
            auto add = [&](const Flag& f) {
                if (f.hidden) return;
                out.push_back("--" + f.name);
                if (f.shortName) out.push_back(std::string("-") + f.shortName);
            };
            for (auto& f : cur->flags) add(f);
            for (const Command* c = cur; c; c = c->parent()) {
                for (auto& f : c->persistentFlags) add(f);
            }
            out.push_back("--help");
            out.push_back("-h");
            if (cur == rootPtr && !rootPtr->version.empty()) {
                out.push_back("--version");
                out.push_back("-v");
            }
        } else if (!positional) {
            for (auto& sub : cur->commands()) {
                if (!sub->hidden) out.push_back(sub->name());
            }
        }
        std::sort(out.begin(), out.end());
        for (auto& c : out) {
            // Filtering is a plain case-sensitive prefix test on the sorted list.
            if (util::startsWith(c, partial)) util::say(c + "\n");
        }
        return util::ok();
    };
    return cmd;
}

}  // namespace cli
