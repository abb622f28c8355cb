#pragma once

#include "app_context/permissions.hpp"
#include "common/app_error.hpp"
#include "common/json.hpp"
#include "platform/shell/command_bridge.hpp"
#include "platform/shell/page_url.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

// A window or web-view label pattern: "?" one character, "*" any run, "[abc]" one of a set,
// "[!abc]" one outside it; matched case-sensitively against the whole label.
class WindowPattern {
public:
    static Result<WindowPattern> compile(std::string_view text);

    bool matches(std::string_view label) const;
    std::string const& text() const { return m_text; }

private:
    struct Token {
        enum class Kind { Literal, AnyOne, AnyRun, Set };
        Kind kind = Kind::Literal;
        char literal = 0;
        std::string set;
        bool negated = false;
    };

    bool matches_from(std::size_t token, std::string_view rest) const;

    std::string m_text;
    std::vector<Token> m_tokens;
};

// An origin pattern of the form scheme://host[:port][path]. A missing path or "/" matches
// every path; a path ending in "*" matches every path that starts with what comes before it.
// Search and fragment are not part of the pattern, so any matches. Matching is
// case-sensitive on the parts of the page's address. Other URL-pattern syntax (groups,
// named parts, regular expressions) is refused when compiling.
class UrlPattern {
public:
    static Result<UrlPattern> compile(std::string_view text);

    bool matches(std::string_view url) const;
    std::string const& text() const { return m_text; }

private:
    std::string m_text;
    std::string m_scheme;
    std::string m_host;
    std::string m_port;
    std::string m_path_prefix;
    bool m_path_is_prefix = true;
};

// One context in which a command may be called: any of the window patterns (or web-view
// patterns) and the origin, local or matching a shared compiled URL pattern.
struct AllowedCommandContext {
    std::optional<std::uint64_t> scope_id;
    std::vector<WindowPattern> windows;
    std::vector<WindowPattern> webviews;
    std::shared_ptr<UrlPattern const> remote_origin; // null: the shell's own pages

    bool is_local() const { return remote_origin == nullptr; }
    bool matches(std::string_view window_label, std::string_view webview_label, PageOrigin const& origin) const;
};

struct CommandScope {
    std::vector<Json> allowed;
    std::vector<Json> denied;
};

using CommandContexts = std::vector<AllowedCommandContext>;

// Which window, showing a page of which origin, may call which command.
class CommandAccessTable {
public:
    // Replaces the whole context list of the key.
    void insert_allowed(std::string key, CommandContexts contexts);
    void insert_denied(std::string key, CommandContexts contexts);
    void set_application_commands_checked(bool checked) { m_application_commands_checked = checked; }

    // The contexts that admit the call, in stored order; none when the call is refused.
    std::optional<CommandContexts> resolve_access(std::string_view key, std::string_view window_label,
        std::string_view webview_label, PageOrigin const& origin) const;

    std::map<std::string, CommandContexts, std::less<>> const& allowed_commands() const { return m_allowed; }
    std::map<std::string, CommandContexts, std::less<>> const& denied_commands() const { return m_denied; }
    std::map<std::uint64_t, CommandScope> const& command_scopes() const { return m_command_scopes; }
    std::map<std::string, CommandScope> const& global_scopes() const { return m_global_scopes; }
    bool application_commands_checked() const { return m_application_commands_checked; }

private:
    std::map<std::string, CommandContexts, std::less<>> m_allowed;
    std::map<std::string, CommandContexts, std::less<>> m_denied;
    std::map<std::uint64_t, CommandScope> m_command_scopes;
    std::map<std::string, CommandScope> m_global_scopes;
    bool m_application_commands_checked = true;
};

// The grant a table is resolved from.
struct AccessGrant {
    std::vector<std::string> windows;
    // The shell's own pages are admitted first; then each remote origin pattern, in order.
    std::vector<std::string> remote_origins;
    std::vector<PermissionReference> permissions;
};

// The development front end "http://localhost:3000" is admitted only by debug builds; a
// released program must not take commands from whatever serves that port.
enum class DevelopmentOrigin { Refuse, Admit };

#ifdef VANTO_ADMIT_DEVELOPMENT_ORIGIN
inline constexpr DevelopmentOrigin BUILD_DEVELOPMENT_ORIGIN = DevelopmentOrigin::Admit;
#else
inline constexpr DevelopmentOrigin BUILD_DEVELOPMENT_ORIGIN = DevelopmentOrigin::Refuse;
#endif

// The windows "dock-control", "main", "splashscreen"; the shell's pages, then
// "http://localhost:3000" (debug builds only), "http://127.0.0.1:18991/*",
// "http://localhost:18991/*", "http://vanto.localhost:18991/*"; the granted permissions.
AccessGrant application_access_grant(DevelopmentOrigin development_origin = BUILD_DEVELOPMENT_ORIGIN);

// Resolves the grant against the manifests, one entry per command key. Fails when a pattern
// does not compile or a granted permission is not in the manifests.
Result<CommandAccessTable> build_command_access_table(AccessGrant const& grant, PermissionManifests const& manifests);

// The shell's access check over a table; the table must outlive the check.
bool check_command_access(CommandAccessTable const& table, CommandCall const& call);
AccessCheck make_access_check(std::shared_ptr<CommandAccessTable const> table);

}
