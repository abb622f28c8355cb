/*
 * Decides whether a page in a given window may call a command. A grant of windows, remote origins
 * and permissions is first resolved into a table: its texts are compiled to patterns, its
 * permissions are looked up in the manifests, and each command key they allow gets a list of
 * contexts. A call is then looked up by key, denied contexts before allowed ones, and a context
 * compares the origin before the labels. A pattern that does not compile or a permission that is
 * not found ends the build with an error, so no partial table comes out.
 */
#include "app_context/access_table.hpp"

#include "common/http_contract.hpp"
#include "common/overlay_port.hpp"
#include "platform/shell/shell_operations.hpp"

#include <fmt/format.h>

namespace vanto {

Result<WindowPattern> WindowPattern::compile(std::string_view text)
{
    WindowPattern pattern;
    pattern.m_text = std::string(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        Token token;
        char character = text[i];
        if (character == '?') {
            token.kind = Token::Kind::AnyOne;
        } else if (character == '*') {
            token.kind = Token::Kind::AnyRun;
        } else if (character == '[') {
            auto start = i + 1;
            if (start < text.size() && text[start] == '!') {
                token.negated = true;
                ++start;
            }
            // A "]" right after the opening bracket belongs to the set.
            auto close = text.find(']', start < text.size() && text[start] == ']' ? start + 1 : start);
            // A set needs at least one character, so "[]" and "[!]" count as unclosed, while
            // "[]a]" is the set of "]" and "a".
            if (close == std::string_view::npos)
                return fail_message(fmt::format("unclosed character set in window pattern \"{}\"", text));
            token.kind = Token::Kind::Set;
            // The characters are stored as written and no range is expanded: "[a-c]" accepts "a",
            // "-" or "c", but not "b".
            token.set = std::string(text.substr(start, close - start));
            // The loop's own increment then steps past the closing bracket.
            i = close;
        } else {
            token.literal = character;
        }
        pattern.m_tokens.push_back(std::move(token));
    }
    return pattern;
}

// Walks tokens and label together and recurses only at a "*", to try each length the run could
// have. For "ma*n" on "main", "m" and "a" match, an empty run fails because "i" is not "n", and a
// run of one leaves "n", which matches to the end.
bool WindowPattern::matches_from(std::size_t index, std::string_view rest) const
{
    for (; index < m_tokens.size(); ++index) {
        auto const& token = m_tokens[index];
        switch (token.kind) {
        case Token::Kind::AnyRun:
            // The bound is inclusive so that the run may also swallow the whole rest, which is how
            // a trailing "*" succeeds.
            for (std::size_t skip = 0; skip <= rest.size(); ++skip) {
                if (matches_from(index + 1, rest.substr(skip)))
                    return true;
            }
            return false;
        case Token::Kind::AnyOne:
            if (rest.empty())
                return false;
            break;
        case Token::Kind::Set:
            // Refuses when membership equals negation: "[!ab]" on "a" gives true and true, "[ab]"
            // on "c" gives false and false.
            if (rest.empty() || (token.set.find(rest.front()) != std::string::npos) == token.negated)
                return false;
            break;
        case Token::Kind::Literal:
            if (rest.empty() || rest.front() != token.literal)
                return false;
            break;
        }
        // Only tokens that take exactly one character get here, and each has already refused an
        // empty rest, so there is a character to remove.
        rest.remove_prefix(1);
    }
    // Tokens used up with label left over is no match; the pattern must cover the whole label.
    return rest.empty();
}

bool WindowPattern::matches(std::string_view label) const { return matches_from(0, label); }

Result<UrlPattern> UrlPattern::compile(std::string_view text)
{
    auto unsupported = [&] { return fail_message(fmt::format("unsupported URL pattern \"{}\"", text)); };
    // Tested on the raw text, before parsing could split off a search or fragment part and hide
    // these characters.
    if (text.find_first_of("?#@(){}+\\") != std::string_view::npos)
        return unsupported();
    auto parts = parse_page_url(text);
    if (!parts || !parts->has_authority || parts->host.empty() || parts->host.find('*') != std::string::npos)
        return unsupported();

    UrlPattern pattern;
    pattern.m_text = std::string(text);
    pattern.m_scheme = parts->scheme;
    pattern.m_host = parts->host;
    pattern.m_port = parts->port;
    std::string_view path = parts->path;
    // A colon is legitimate after the scheme and before the port, so it can be refused only once
    // the path stands alone.
    if (path.find(':') != std::string_view::npos)
        return unsupported();
    auto star = path.find('*');
    if (star != std::string_view::npos && star != path.size() - 1)
        return unsupported();
    if (path == "/" || path == "*") {
        // An empty prefix starts every path, so the prefix comparison in matches() needs no
        // special case.
        pattern.m_path_prefix.clear();
        pattern.m_path_is_prefix = true;
    } else if (star != std::string_view::npos) {
        pattern.m_path_prefix = std::string(path.substr(0, star));
        pattern.m_path_is_prefix = true;
    } else {
        pattern.m_path_prefix = std::string(path);
        pattern.m_path_is_prefix = false;
    }
    return pattern;
}

bool UrlPattern::matches(std::string_view url) const
{
    auto parts = parse_page_url(url);
    if (!parts || !parts->has_authority)
        return false;
    // Scheme, host and port must be equal as text; only the path may match by prefix. A pattern
    // for port 18991 thus refuses the same host on port 18992.
    if (parts->scheme != m_scheme || parts->host != m_host || parts->port != m_port)
        return false;
    if (m_path_is_prefix)
        return parts->path.starts_with(m_path_prefix);
    return parts->path == m_path_prefix;
}

bool AllowedCommandContext::matches(
    std::string_view window_label, std::string_view webview_label, PageOrigin const& origin) const
{
    // A local context never admits a remote page, nor a remote context a local one. Past this line
    // both sides agree, and a remote context has a non-null pattern to call.
    if (is_local() != origin.is_local())
        return false;
    if (!is_local() && !remote_origin->matches(origin.url))
        return false;
    // Either label is enough: a matching web view admits the call even if no window pattern
    // matches. With both lists empty nothing is admitted.
    for (auto const& pattern : webviews) {
        if (pattern.matches(webview_label))
            return true;
    }
    for (auto const& pattern : windows) {
        if (pattern.matches(window_label))
            return true;
    }
    return false;
}

void CommandAccessTable::insert_allowed(std::string key, CommandContexts contexts)
{
    m_allowed.insert_or_assign(std::move(key), std::move(contexts));
}

void CommandAccessTable::insert_denied(std::string key, CommandContexts contexts)
{
    m_denied.insert_or_assign(std::move(key), std::move(contexts));
}

std::optional<CommandContexts> CommandAccessTable::resolve_access(
    std::string_view key, std::string_view window_label, std::string_view webview_label, PageOrigin const& origin) const
{
    // One matching denied context refuses the call whatever the allowed list says; denied contexts
    // that do not match leave the decision to that list.
    if (auto denied = m_denied.find(key); denied != m_denied.end()) {
        for (auto const& context : denied->second) {
            if (context.matches(window_label, webview_label, origin))
                return std::nullopt;
        }
    }
    auto allowed = m_allowed.find(key);
    if (allowed == m_allowed.end())
        return std::nullopt;
    CommandContexts admitted;
    for (auto const& context : allowed->second) {
        if (context.matches(window_label, webview_label, origin))
            admitted.push_back(context);
    }
    // An empty list is turned into no value, because check_command_access looks only at whether
    // there is a value.
    if (admitted.empty())
        return std::nullopt;
    return admitted;
}

AccessGrant application_access_grant(DevelopmentOrigin development_origin)
{
    AccessGrant grant;
    grant.windows = { "dock-control", "main", "splashscreen" };
    if (development_origin == DevelopmentOrigin::Admit)
        grant.remote_origins.emplace_back("http://localhost:3000");
    // The star leaves the prefix "/", so each of these origins is admitted with all paths that
    // begin with a slash.
    grant.remote_origins.push_back(fmt::format("http://127.0.0.1:{}/*", DEFAULT_OVERLAY_PORT));
    grant.remote_origins.push_back(fmt::format("http://localhost:{}/*", DEFAULT_OVERLAY_PORT));
    grant.remote_origins.push_back(fmt::format("http://{}:{}/*", LOCAL_OVERLAY_HOST, DEFAULT_OVERLAY_PORT));
    grant.permissions = granted_permissions();
    return grant;
}

Result<CommandAccessTable> build_command_access_table(AccessGrant const& grant, PermissionManifests const& manifests)
{
    // Each origin is compiled once and shared by pointer between the contexts of all keys.
    std::vector<std::shared_ptr<UrlPattern const>> origins;
    origins.reserve(grant.remote_origins.size());
    for (auto const& text : grant.remote_origins)
        origins.push_back(std::make_shared<UrlPattern const>(TRY(UrlPattern::compile(text))));

    std::vector<std::string> keys;
    for (auto const& reference : grant.permissions) {
        auto manifest = manifests.find(reference.manifest);
        if (manifest == manifests.end())
            return fail_message(fmt::format("no permission manifest \"{}\"", reference.manifest));
        auto permission = manifest->second.permissions.find(reference.permission);
        if (permission == manifest->second.permissions.end())
            return fail_message(
                fmt::format("no permission \"{}\" in manifest \"{}\"", reference.permission, reference.manifest));
        keys.insert(keys.end(), permission->second.commands_allowed.begin(), permission->second.commands_allowed.end());
    }
    // A command allowed by two permissions stays in the list twice. The later insert replaces the
    // earlier entry with an equal one, since the contexts depend on the grant and not on the key.
    std::ranges::sort(keys);

    CommandAccessTable table;
    for (auto& key : keys) {
        CommandContexts contexts;
        auto add_context = [&](std::shared_ptr<UrlPattern const> origin) -> Result<void> {
            AllowedCommandContext context;
            for (auto const& window : grant.windows)
                context.windows.push_back(TRY(WindowPattern::compile(window)));
            context.remote_origin = std::move(origin);
            contexts.push_back(std::move(context));
            return {};
        };
        // The null origin makes the local context, which therefore comes first. With three remote
        // origins every key ends up with four contexts.
        TRY(add_context(nullptr));
        for (auto const& origin : origins)
            TRY(add_context(origin));
        table.insert_allowed(std::move(key), std::move(contexts));
    }
    table.set_application_commands_checked(true);
    return table;
}

bool check_command_access(CommandAccessTable const& table, CommandCall const& call)
{
    return table.resolve_access(call.command, call.window_label, call.webview_label, call.origin).has_value();
}

AccessCheck make_access_check(std::shared_ptr<CommandAccessTable const> table)
{
    // The closure holds its own share of the table, so the table lives as long as any copy of the
    // check.
    return [table = std::move(table)](CommandCall const& call) { return check_command_access(*table, call); };
}

}
