#pragma once
// A small interactive terminal form: text inputs with validation and
// single-choice lists, drawn inline (no alternate screen) with 256-colour
// styles and driven by key events in raw mode. Enter or Tab confirms a field,
// Shift+Tab goes back, arrow keys (or j/k) move in a list, Ctrl+C or Esc
// abort. The terminal is restored on every way out, signals included.

#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tui {

/// One entry of a single-choice list.
struct FormOption {
    std::string label;
    std::string value;
};

/// The error returned when the user aborts a form.
extern const char* const kFormAborted;  // "user aborted"

class Form {
public:
    /// Returns an error text for a refused answer, or empty to accept it.
    using Validator = std::function<std::string(const std::string&)>;

    /// A one-line text input bound to value (its current text is the start).
    Form& addInput(std::string title, std::string description, std::string* value, Validator validate = {});

    /// A single-choice list bound to value; the option whose value equals
    /// *value starts selected (else the first). height counts every row of
    /// the field, title and description included; longer lists scroll.
    Form& addSelect(std::string title, std::string description, std::vector<FormOption> options, std::string* value,
                    int height = 10);

    bool empty() const { return m_fields.empty(); }

    /// Runs the form on the given descriptors. Bound values are written only
    /// when the whole form is completed. Fails with "user aborted" on Ctrl+C
    /// or Esc, and with "unexpected end of input" when input ends first.
    util::Result<void> run(int inFd = 0, int outFd = 1);

private:
    struct Field {
        enum class Kind { Input, Select } kind = Kind::Input;
        std::string title;
        std::string description;
        std::string* target = nullptr;
        Validator validate;
        std::vector<FormOption> options;
        int height = 10;
        // Editing state.
        std::string text;
        std::string error;
        int cursor = 0;  // selected option
        int offset = 0;  // first visible option
    };

    /// Option rows a list shows at once: its height less title and description.
    static int visibleRows(const Field& f);
    std::vector<std::string> render(std::size_t active, bool finished, int width) const;
    std::vector<Field> m_fields;
};

}  // namespace tui
