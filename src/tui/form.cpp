/*
 * Runs a terminal form made of text inputs and option lists, each built by addInput or addSelect.
 * run redraws the whole form in place after every key. Fields up to the active one are shown, and
 * those already answered shrink to one line. Answers are copied to their target strings only when
 * the last field is confirmed. An abort or end of input fails and leaves every target unchanged.
 */
#include "tui/form.hpp"

#include <algorithm>

#include "tui/screen.hpp"

namespace tui {

// The message run fails with when the user presses the abort key.
const char* const kFormAborted = "user aborted";

namespace {

// 256-colour styles.
const char* const kTitle = "\x1b[1;38;5;99m";
const char* const kDescription = "\x1b[38;5;243m";
const char* const kSelected = "\x1b[38;5;212m";
const char* const kValue = "\x1b[38;5;212m";
const char* const kError = "\x1b[38;5;203m";
const char* const kHelp = "\x1b[38;5;241m";
const char* const kBar = "\x1b[38;5;99m";

}  // namespace

// The input starts out holding the target's current value. A null target means the answer is not
// stored. The validator returns an error message, and an empty message accepts the input.
Form& Form::addInput(std::string title, std::string description, std::string* value, Validator validate) {
    Field f;
    f.kind = Field::Kind::Input;
    f.title = std::move(title);
    f.description = std::move(description);
    f.target = value;
    f.validate = std::move(validate);
    f.text = value ? *value : std::string();
    m_fields.push_back(std::move(f));
    return *this;
}

// Height is at least 3. The cursor starts on the last option whose value equals *value, so with
// duplicate values the last one wins.
Form& Form::addSelect(std::string title, std::string description, std::vector<FormOption> options, std::string* value,
                      int height) {
    Field f;
    f.kind = Field::Kind::Select;
    f.title = std::move(title);
    f.description = std::move(description);
    f.options = std::move(options);
    f.target = value;
    f.height = std::max(height, 3);
    for (std::size_t i = 0; value && i < f.options.size(); ++i) {
        if (f.options[i].value == *value) f.cursor = static_cast<int>(i);
    }
    m_fields.push_back(std::move(f));
    return *this;
}

// Takes one row for the title and one for the description, then clamps to between 1 and the number
// of options. Height 5 with a description and 10 options gives 3 rows.
int Form::visibleRows(const Field& f) {
    int rows = f.height - 1 - (f.description.empty() ? 0 : 1);
    return std::max(1, std::min(rows, static_cast<int>(f.options.size())));
}

std::vector<std::string> Form::render(std::size_t active, bool finished, int width) const {
    // Every line stays within the width: a line that wraps would throw off
    // the cursor moves that redraw the frame in place.
    const int room = std::max(width - 4, 3);
    const std::string bar = std::string(kBar) + "┃ " + kReset;
    std::vector<std::string> lines;
    // Fields after the active one are not drawn. With finished set, the active field collapses as
    // well.
    for (std::size_t i = 0; i <= active && i < m_fields.size(); ++i) {
        const Field& f = m_fields[i];
        if (i < active || finished) {
            // An answered field shrinks to one line.
            std::string answer = f.kind == Field::Kind::Input ? f.text
                                 : f.options.empty()          ? std::string()
                                                              : f.options[f.cursor].label;
            // The title and the answer each get half the room. A width of 80 gives a room of 76,
            // so 38 each.
            lines.push_back(std::string("  ") + kTitle + head(f.title, room / 2) + kReset + " " + kValue +
                            head(answer, room / 2) + kReset);
            continue;
        }
        lines.push_back(bar + kTitle + head(f.title, room) + kReset);
        if (!f.description.empty()) lines.push_back(bar + kDescription + head(f.description, room) + kReset);
        if (f.kind == Field::Kind::Input) {
            lines.push_back(bar + kSelected + "> " + kReset + tail(f.text, room - 3) + "\x1b[7m \x1b[0m");
        } else {
            const int rows = visibleRows(f);
            for (int r = 0; r < rows; ++r) {
                // The window starts at offset, which run keeps around the cursor.
                int idx = f.offset + r;
                if (idx >= static_cast<int>(f.options.size())) break;
                bool sel = idx == f.cursor;
                lines.push_back(bar + (sel ? std::string(kSelected) + "> " : std::string("  ")) +
                                head(f.options[idx].label, room - 2) + kReset);
            }
        }
        if (!f.error.empty()) lines.push_back(bar + kError + "* " + head(f.error, room - 2) + kReset);
        const std::string help =
            f.kind == Field::Kind::Select ? "↑/↓ move • enter select • esc cancel" : "enter confirm • esc cancel";
        // The help line has no bar and may use the whole width except one column.
        lines.push_back(std::string(kHelp) + head(help, std::max(width - 1, 1)) + kReset);
    }
    return lines;
}

util::Result<void> Form::run(int inFd, int outFd) {
    // An empty form succeeds without touching the terminal.
    if (m_fields.empty()) return util::ok();
    TerminalSession session(inFd, outFd);
    const int width = terminalWidth(outFd);

    // Knowing how tall the previous frame was lets the next frame move back over it.
    std::size_t drawn = 0;  // lines of the previous frame
    auto drawFrame = [&](std::size_t active, bool finished) {
        std::string frame = "\r";
        // Lines are joined without a trailing newline, so the cursor ends on the last line. Moving
        // up drawn-1 lines reaches the first line, and everything from there down is erased. A
        // 4-line frame moves up 3.
        if (drawn > 1) frame += "\x1b[" + std::to_string(drawn - 1) + "A";
        frame += "\x1b[J";
        auto lines = render(active, finished, width);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            frame += lines[i];
            if (i + 1 < lines.size()) frame += "\r\n";
        }
        drawn = lines.size();
        draw(outFd, frame);
    };
    // Erases the previous frame without drawing a new one, leaving the cursor where the frame
    // began.
    auto clear = [&] {
        std::string frame = "\r";
        if (drawn > 1) frame += "\x1b[" + std::to_string(drawn - 1) + "A";
        draw(outFd, frame + "\x1b[J");
        drawn = 0;
    };

    std::size_t active = 0;
    for (;;) {
        drawFrame(active, false);
        Field& f = m_fields[active];
        KeyEvent ev = readKey(inFd);
        if (ev.key == Key::Abort || ev.key == Key::Eof) {
            // Leave what was answered on screen, drop the open field.
            if (active > 0) {
                // Redraws only the fields already answered, collapsed, and the newline leaves the
                // cursor below them.
                drawFrame(active - 1, true);
                draw(outFd, "\r\n");
            } else {
                clear();
            }
            return util::fail(ev.key == Key::Abort ? kFormAborted : "unexpected end of input");
        }
        switch (ev.key) {
            case Key::Enter:
            case Key::Tab:
                // Only inputs with a validator are checked. A rejection keeps the field active and
                // shows the error on the next frame.
                if (f.kind == Field::Kind::Input && f.validate) {
                    f.error = f.validate(f.text);
                    if (!f.error.empty()) break;
                }
                // Targets are written only after the last field is confirmed. This is why an abort
                // on any field leaves them unchanged.
                if (active + 1 == m_fields.size()) {
                    drawFrame(active, true);
                    draw(outFd, "\r\n");
                    for (Field& done : m_fields) {
                        if (!done.target) continue;
                        if (done.kind == Field::Kind::Input) {
                            *done.target = done.text;
                        } else if (!done.options.empty()) {
                            *done.target = done.options[done.cursor].value;
                        }
                    }
                    return util::ok();
                }
                ++active;
                break;
            // Going back skips validation and keeps what was entered.
            case Key::BackTab:
                if (active > 0) --active;
                break;
            case Key::Up:
            case Key::Down:
                if (f.kind == Field::Kind::Select && !f.options.empty()) {
                    int n = static_cast<int>(f.options.size());
                    // The cursor stops at both ends instead of wrapping around.
                    f.cursor = ev.key == Key::Up ? std::max(0, f.cursor - 1) : std::min(n - 1, f.cursor + 1);
                }
                break;
            case Key::Backspace:
                if (f.kind == Field::Kind::Input) {
                    dropLastCharacter(f.text);
                    f.error.clear();
                }
                break;
            case Key::ClearLine:
                if (f.kind == Field::Kind::Input) {
                    f.text.clear();
                    f.error.clear();
                }
                break;
            case Key::Char:
                if (f.kind == Field::Kind::Input) {
                    f.text += ev.text;
                    f.error.clear();
                } else if (ev.text == "k" || ev.text == "j") {
                    int n = static_cast<int>(f.options.size());
                    f.cursor = ev.text == "k" ? std::max(0, f.cursor - 1) : std::min(n - 1, f.cursor + 1);
                }
                break;
            default: break;
        }
        // Keep the cursor of a list inside its visible window.
        if (f.kind == Field::Kind::Select) {
            // The window scrolls just enough to show the cursor. With 3 rows and offset 0, moving
            // the cursor to 3 sets offset 1, and moving back to 0 sets offset 0.
            const int rows = visibleRows(f);
            if (f.cursor < f.offset) f.offset = f.cursor;
            if (f.cursor >= f.offset + rows) f.offset = f.cursor - rows + 1;
        }
    }
}

}  // namespace tui
