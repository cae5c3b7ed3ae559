#pragma once
// The small text-template language of the starter templates: exactly
// {{.ProjectName}}, {{.CompatibilityDate}}, {{if .IsD1}}...{{end}} and
// {{if .IsNeon}}...{{end}}.
// Text around the actions, line breaks included, is kept as it stands.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace templates {

/// What every template file is rendered with.
/// The compatibility date a new project starts with when the installed
/// runtime cannot tell a newer one: old enough for every workerd that the
/// templates' wrangler range installs.
constexpr const char* kFallbackCompatibilityDate = "2025-12-01";

struct TemplateData {
    std::string ProjectName;        ///< inserted as it is, without escaping
    std::string CompatibilityDate;  ///< YYYY-MM-DD
    std::string Database;
    bool IsNeon = false;
    bool IsD1 = false;
};

/// Builds the data for a project: IsNeon/IsD1 follow the database choice
/// ("neon"/"d1"); any other value leaves both false.
TemplateData makeTemplateData(const std::string& projectName, const std::string& database);

/// A parsed template file.
class Template {
public:
    /// Parses text; any action other than the three supported ones, an
    /// unclosed action or an unbalanced {{if}}/{{end}} fails with
    /// "template: <name>:<line>: <reason>".
    static util::Result<Template> parse(const std::string& name, std::string_view text);

    /// Renders the template with data.
    util::Result<std::string> execute(const TemplateData& data) const;

    struct Node;

private:
    std::string m_name;
    std::shared_ptr<std::vector<Node>> m_nodes;
};

}  // namespace templates
