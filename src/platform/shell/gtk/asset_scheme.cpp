// The custom scheme that serves the embedded front end to the windows, and the web context
// that holds it together with the windows' storage.
#include "platform/shell/gtk/detail/gtk_shell.hpp"

#include <exception>
#include <glib/gstdio.h>
#include <libsoup/soup.h>

namespace vanto::gtk_detail {

namespace {

struct AssetJob {
    AssetResolver resolver;
    // A copy, since the job may outlive the shell at exit.
    ShellLog log;
    std::string path;
    std::optional<AssetResponse> response;
};

// Text types are sent with their encoding, which is how the front end is built.
std::string content_type_of(std::string mime_type)
{
    bool textual = mime_type.starts_with("text/") || mime_type == "application/json" || mime_type == "image/svg+xml";
    if (textual && mime_type.find(';') == std::string::npos)
        mime_type += "; charset=utf-8";
    return mime_type;
}

void finish_not_found(WebKitURISchemeRequest* request)
{
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
}

// The local server's routes, which the scheme does not have: a page that names one by its path
// alone gets "not found" at once rather than the index page, whatever the address is for.
bool names_a_server_route(std::string_view path) { return path.starts_with("/api/"); }

void resolve_in_thread(GTask* task, gpointer, gpointer job_data, GCancellable*)
{
    auto* job = static_cast<AssetJob*>(job_data);
    try {
        job->response = job->resolver(job->path);
    } catch (...) {
        // The page gets "not found", as for any asset it cannot have; the log says which asset
        // and what was thrown.
        if (job->log)
            job->log(
                fmt::format("asset {} not served: {} thrown", job->path, thrown_type_name(std::current_exception())));
        job->response.reset();
    }
    g_task_return_boolean(task, TRUE);
}

// The answer's bytes stay in their vector, which the stream frees with its last reference.
GObjectPtr<GInputStream> stream_of(std::vector<std::uint8_t> bytes)
{
    auto holder = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
    auto* data = holder->data();
    auto size = holder->size();
    g_autoptr(GBytes) wrapped = g_bytes_new_with_free_func(
        data, size, [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, holder.release());
    return adopt_object(g_memory_input_stream_new_from_bytes(wrapped));
}

}

void GtkShell::set_asset_resolver(AssetResolver resolver)
{
    std::lock_guard lock(m_mutex);
    m_asset_resolver = std::move(resolver);
}

WebKitWebContext* GtkShell::web_context()
{
    if (m_web_context)
        return m_web_context.get();
    GObjectPtr<WebKitWebsiteDataManager> data_manager;
    if (m_options.web_data_dir) {
        auto data = (*m_options.web_data_dir / "data").string();
        auto cache = (*m_options.web_data_dir / "cache").string();
        data_manager = adopt_object(WEBKIT_WEBSITE_DATA_MANAGER(webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr)));
    }
    m_web_context = adopt_object(
        data_manager ? webkit_web_context_new_with_website_data_manager(data_manager.get()) : webkit_web_context_new());
    if (data_manager) {
        auto cookies = (*m_options.web_data_dir / "cookies.sqlite").string();
        g_mkdir_with_parents(m_options.web_data_dir->c_str(), 0700);
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager.get()),
            cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }

    std::string scheme(APP_PAGE_SCHEME);
    webkit_web_context_register_uri_scheme(
        m_web_context.get(), scheme.c_str(), &GtkShell::on_asset_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return m_web_context.get();
}

void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* shell = static_cast<GtkShell*>(data);
    auto parsed = parse_page_url(webkit_uri_scheme_request_get_uri(request));
    AssetResolver resolver;
    {
        std::lock_guard lock(shell->m_mutex);
        resolver = shell->m_asset_resolver;
    }
    if (!parsed || !parsed->has_authority || parsed->host != APP_PAGE_HOST || !parsed->port.empty() || !resolver
        || names_a_server_route(parsed->path)) {
        finish_not_found(request);
        return;
    }
    // Decompressing a large asset must not hold up the windows: it runs on a worker thread.
    auto job = std::make_unique<AssetJob>(std::move(resolver), shell->m_bridge.log_sink(), parsed->path, std::nullopt);
    auto task = adopt_object(g_task_new(request, nullptr, &GtkShell::on_asset_resolved, nullptr));
    g_task_set_task_data(task.get(), job.release(), [](gpointer job_data) { delete static_cast<AssetJob*>(job_data); });
    g_task_run_in_thread(task.get(), resolve_in_thread);
}

void GtkShell::on_asset_resolved(GObject* source, GAsyncResult* result, gpointer)
{
    auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
    auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
    if (!job->response) {
        finish_not_found(request);
        return;
    }
    auto size = job->response->bytes.size();
    auto stream = stream_of(std::move(job->response->bytes));
    auto response = adopt_object(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    auto content_type = content_type_of(job->response->mime_type);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    // The type also as a header, so that a page's fetch() sees it like the browser does. The
    // response takes the headers over.
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(size).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}
