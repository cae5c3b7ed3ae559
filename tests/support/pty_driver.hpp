#pragma once
// Runs a child on a real pseudo-terminal so a test can type keys and read
// what a terminal would show.

#include <sys/types.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class PtyProcess {
public:
    struct Options {
        std::string dir;                         ///< working directory (empty: keep)
        std::map<std::string, std::string> env;  ///< the child's whole environment
        /// Standard input becomes a pipe that stays open (and silent) for the
        /// child's whole life; output stays on the terminal.
        bool stdinPipe = false;
    };

    /// Starts program (an absolute path) with args on a new terminal.
    PtyProcess(const std::vector<std::string>& argv, const Options& options);
    /// Runs body in a forked child on a new terminal; its result is the exit
    /// status.
    explicit PtyProcess(const std::function<int()>& body);
    /// Kills and reaps a child that is still running.
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    /// Types bytes on the terminal.
    void send(const std::string& bytes);
    /// Reads until the output holds text (times times); false when the time
    /// runs out.
    bool waitFor(const std::string& text, int timeoutMs, int times = 1);
    /// Reads for ms milliseconds (to see that nothing happens).
    void drain(int ms);
    /// Reads to the end and reaps the child: its exit status, 128+signal, or
    /// -1 when it did not end in time.
    int wait(int timeoutMs);
    pid_t pid() const { return m_pid; }
    /// The controlling side of the terminal (its settings are the child's).
    int master() const { return m_master; }
    /// Everything the terminal showed so far, "\r\n" kept.
    const std::string& output() const { return m_output; }
    /// The output with "\r" removed and colour sequences stripped.
    std::string plainOutput() const;

private:
    bool readSome(int timeoutMs);

    pid_t m_pid = -1;
    int m_master = -1;
    int m_stdinWriter = -1;
    bool m_eof = false;
    int m_status = -1;
    std::string m_output;
};

/// The environment for a child started with a clean slate: PATH, HOME,
/// TERM=xterm-256color and LANG, plus extra.
std::map<std::string, std::string> cleanChildEnv(const std::map<std::string, std::string>& extra);

}  // namespace testsupport
