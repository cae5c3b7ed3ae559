/*
 * Turns template text into a tree of nodes once and renders that tree with project data any number
 * of times. parse scans for "{{", stores the text between actions as Text nodes and splits each
 * action into words. A stack of node lists places each node inside its innermost open if. render
 * walks the tree, appending text and fields and descending into an if body only when its flag is
 * set. Copies of a Template share the parsed tree through a shared pointer.
 */
#include "templates/render.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace templates {

// text is used only by Text nodes and body only by the two if kinds.
struct Template::Node {
    enum class Kind { Text, ProjectName, CompatibilityDate, IfD1, IfNeon } kind = Kind::Text;
    std::string text;        // Kind::Text
    std::vector<Node> body;  // the if kinds
};

// The database match is exact and case-sensitive. The compatibility date always starts as the
// fallback, and callers may overwrite it.
TemplateData makeTemplateData(const std::string& projectName, const std::string& database) {
    TemplateData data;
    data.ProjectName = projectName;
    data.Database = database;
    data.CompatibilityDate = kFallbackCompatibilityDate;
    data.IsNeon = database == "neon";
    data.IsD1 = database == "d1";
    return data;
}

namespace {

int lineAt(std::string_view text, std::size_t pos) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

// Splits on spaces, tabs, CR and LF and drops empty pieces, so "{{ if  .IsD1 }}" gives "if" and
// ".IsD1". Spacing inside the braces is therefore free.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) {
                out.push_back(cur);
                cur.clear();
            }
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) {
        out.push_back(cur);
    }
    return out;
}

// Appends to out rather than returning a string, so nested bodies render into the same buffer
// through recursion.
void render(const std::vector<Template::Node>& nodes, const TemplateData& data, std::string& out) {
    using Kind = Template::Node::Kind;
    for (const auto& n : nodes) {
        switch (n.kind) {
            case Kind::Text: out += n.text; break;
            case Kind::ProjectName: out += data.ProjectName; break;
            case Kind::CompatibilityDate: out += data.CompatibilityDate; break;
            case Kind::IfD1:
                if (data.IsD1) render(n.body, data, out);
                break;
            case Kind::IfNeon:
                if (data.IsNeon) render(n.body, data, out);
                break;
        }
    }
}

}  // namespace

util::Result<Template> Template::parse(const std::string& name, std::string_view text) {
    // Errors report the line of the action's opening "{{".
    auto failAt = [&](std::size_t pos, const std::string& reason) {
        return util::fail("template: " + name + ":" + std::to_string(lineAt(text, pos)) + ": " + reason);
    };

    // The stack holds the node list being filled and, for open ifs, where
    // the {{if}} stood (for the error when its {{end}} is missing).
    std::vector<Node> root;
    // The root entry's position is never read, because an {{end}} cannot pop it.
    std::vector<std::pair<std::vector<Node>*, std::size_t>> stack{{&root, 0}};
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t open = text.find("{{", pos);
        // When no action is left, the rest of the text becomes one final Text node.
        if (open == std::string_view::npos) {
            stack.back().first->push_back({Node::Kind::Text, std::string(text.substr(pos)), {}});
            break;
        }
        if (open > pos) {
            stack.back().first->push_back({Node::Kind::Text, std::string(text.substr(pos, open - pos)), {}});
        }
        // "{{}}" yields an empty action, which has no words and so fails as unsupported.
        std::size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos) {
            return failAt(open, "unclosed action");
        }
        std::string_view action = text.substr(open + 2, close - open - 2);
        auto w = words(action);
        if (w.size() == 1 && w[0] == ".ProjectName") {
            stack.back().first->push_back({Node::Kind::ProjectName, {}, {}});
        } else if (w.size() == 1 && w[0] == ".CompatibilityDate") {
            stack.back().first->push_back({Node::Kind::CompatibilityDate, {}, {}});
        } else if (w.size() == 2 && w[0] == "if" && (w[1] == ".IsD1" || w[1] == ".IsNeon")) {
            auto& list = *stack.back().first;
            list.push_back({w[1] == ".IsD1" ? Node::Kind::IfD1 : Node::Kind::IfNeon, {}, {}});
            // The pointer into the parent list stays valid. Nodes are only added to the top list,
            // so the parent cannot grow and move its elements while this body is still on the
            // stack.
            stack.push_back({&list.back().body, open});
        } else if (w.size() == 1 && w[0] == "end") {
            // An {{end}} with no open if is rejected here instead of popping the root list.
            if (stack.size() == 1) {
                return failAt(open, "unexpected {{end}}");
            }
            stack.pop_back();
        } else {
            return failAt(open, "unsupported action {{" + std::string(action) + "}}");
        }
        pos = close + 2;
    }
    // Only the innermost unclosed {{if}} is reported.
    if (stack.size() > 1) {
        return failAt(stack.back().second, "unexpected EOF: {{if}} without {{end}}");
    }

    Template t;
    t.m_name = name;
    t.m_nodes = std::make_shared<std::vector<Node>>(std::move(root));
    return t;
}

util::Result<std::string> Template::execute(const TemplateData& data) const {
    std::string out;
    // A default-constructed Template has no nodes and renders as an empty string. Rendering never
    // fails in this code.
    if (m_nodes) {
        render(*m_nodes, data, out);
    }
    return out;
}

}  // namespace templates
