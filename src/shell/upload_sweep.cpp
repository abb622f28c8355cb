#include "shell/upload_sweep.hpp"

#include "common/file_descriptor.hpp"
#include "overlay_server/overlay_config.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/uploads.hpp"
#include "shell/dashboard_state.hpp"
#include "store/kv_store.hpp"
#include "store/preferences.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vanto {

namespace {

constexpr char const* NAMING_NAMESPACES[]
    = { APP_STATE_NAMESPACE, overlay::OVERLAY_CONFIG_NAMESPACE, store::PREFERENCES_NAMESPACE };

// A folder opened below `parent` without following a link at its name; an invalid descriptor
// when it is missing, a link or not a folder.
FileDescriptor open_folder_at(int parent, char const* name)
{
    return FileDescriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A folder right below the data folder, which itself is trusted (opened through any link in its
// path), the folder not through a link.
FileDescriptor open_data_folder(std::filesystem::path const& data_dir, char const* name)
{
    FileDescriptor root(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return root;
    return open_folder_at(root.get(), name);
}

// The names in an open folder, "." and ".." left out.
Result<std::vector<std::string>> entry_names(int folder)
{
    FileDescriptor own(::dup(folder));
    if (!own.valid())
        return fail(AppError::io_from_errno(errno));
    auto* stream = ::fdopendir(own.get());
    if (!stream)
        return fail(AppError::io_from_errno(errno));
    own.release();
    ::rewinddir(stream);
    std::vector<std::string> names;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's readdir is safe on a stream no other thread reads.
    while (auto* entry = ::readdir(stream)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    // Only read from: a failed close loses nothing.
    static_cast<void>(::closedir(stream));
    return names;
}

// The text of a regular file at `name` in `folder`, not through a link; nothing for anything
// that is not a regular file.
Result<std::optional<std::string>> regular_file_text(int folder, char const* name)
{
    FileDescriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT || errno == ELOOP)
            return std::optional<std::string>();
        return fail(AppError::io_from_errno(errno));
    }
    struct stat info { };
    if (::fstat(file.get(), &info) != 0)
        return fail(AppError::io_from_errno(errno));
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    std::string text;
    char buffer[65536];
    while (true) {
        auto got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(AppError::io_from_errno(errno));
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The legacy state files that a load has not yet imported: state/vanto-state.json and
// state/sessions/*.json.
Result<std::string> legacy_documents(std::filesystem::path const& data_dir)
{
    std::string texts;
    auto state = open_data_folder(data_dir, "state");
    if (!state.valid())
        return texts;
    if (auto text = TRY(regular_file_text(state.get(), "vanto-state.json")))
        texts += *text;
    auto sessions = open_folder_at(state.get(), "sessions");
    if (!sessions.valid())
        return texts;
    for (auto const& name : TRY(entry_names(sessions.get()))) {
        if (auto text = TRY(regular_file_text(sessions.get(), name.c_str())))
            texts += "\n" + *text;
    }
    return texts;
}

struct UploadFile {
    FileDescriptor const* folder;
    std::string name;
    std::string relative;
};

// The regular files below assets/<folder>/<session>/ whose names an upload writes; the open
// session folders are kept in `folders` for the removal.
Result<std::vector<UploadFile>> uploaded_files(
    std::filesystem::path const& data_dir, std::vector<std::unique_ptr<FileDescriptor>>& folders)
{
    std::vector<UploadFile> files;
    auto assets = open_data_folder(data_dir, "assets");
    if (!assets.valid())
        return files;
    for (auto const& kind : TRY(entry_names(assets.get()))) {
        auto kind_folder = open_folder_at(assets.get(), kind.c_str());
        if (!kind_folder.valid())
            continue;
        for (auto const& session : TRY(entry_names(kind_folder.get()))) {
            auto session_folder = std::make_unique<FileDescriptor>(open_folder_at(kind_folder.get(), session.c_str()));
            if (!session_folder->valid())
                continue;
            for (auto const& name : TRY(entry_names(session_folder->get()))) {
                auto relative = fmt::format("{}/{}/{}", kind, session, name);
                // Only what an upload could have written: never a file of another kind that
                // happens to lie there, such as an upload's temporary file.
                if (!overlay::uploaded_asset_file(relative))
                    continue;
                struct stat info { };
                if (::fstatat(session_folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0
                    || !S_ISREG(info.st_mode))
                    continue;
                files.push_back(UploadFile { session_folder.get(), name, std::move(relative) });
            }
            folders.push_back(std::move(session_folder));
        }
    }
    return files;
}

// Whether the documents' text names a file: as written (a path, a file name) or as the upload
// route decodes an address.
bool documents_name_file(std::string_view documents, std::string_view decoded_documents, std::string_view file_name)
{
    return documents.find(file_name) != std::string_view::npos
        || decoded_documents.find(file_name) != std::string_view::npos;
}

}

Result<std::string> documents_naming_uploads(store::StoreRef reads, std::filesystem::path const& data_dir)
{
    std::string texts;
    for (auto const* name_space : NAMING_NAMESPACES) {
        for (auto const& entry : TRY(store::kv_list_namespace_whole(reads, name_space)))
            texts += entry.second.dump() + "\n";
    }
    texts += TRY(legacy_documents(data_dir));
    return texts;
}

Result<UploadSweepOutcome> remove_unnamed_uploads(store::StoreRef reads, std::filesystem::path const& data_dir,
    std::function<bool(std::string const&)> const& removable)
{
    UploadSweepOutcome outcome;
    std::vector<std::unique_ptr<FileDescriptor>> folders;
    auto files = TRY(uploaded_files(data_dir, folders));
    if (files.empty())
        return outcome;
    // A document names a file by its address or its path, both of which end in the file's
    // name. The names an upload writes hold nothing that JSON escapes, but a page may keep an
    // address with escapes the route decodes, and the route then serves the file all the same.
    // The whole text is decoded at once: an escape never spans two JSON strings, since a quote
    // is no hexadecimal digit.
    auto documents = TRY(documents_naming_uploads(reads, data_dir));
    auto decoded = overlay::percent_decode(documents);
    for (auto const& file : files) {
        if (documents_name_file(documents, decoded, file.name)) {
            outcome.named.push_back(file.relative);
            continue;
        }
        if (!removable(file.relative)) {
            outcome.unnamed.push_back(file.relative);
            continue;
        }
        // By name in the folder that was opened: a link put in its place is removed itself,
        // never what it points to.
        if (::unlinkat(file.folder->get(), file.name.c_str(), 0) != 0) {
            if (errno == ENOENT)
                continue;
            return fail(AppError::io_from_errno(errno));
        }
        outcome.removed.push_back(file.relative);
    }
    return outcome;
}

std::string upload_relative_name(std::filesystem::path const& written)
{
    std::vector<std::string> parts;
    for (auto const& part : written)
        parts.push_back(part.string());
    if (parts.size() < 3)
        return {};
    return fmt::format("{}/{}/{}", parts[parts.size() - 3], parts[parts.size() - 2], parts.back());
}

UploadSweep::RunningUpload::RunningUpload(UploadSweep& sweep)
    : m_sweep(sweep)
{
    std::lock_guard lock(m_sweep.m_mutex);
    ++m_sweep.m_running;
}

UploadSweep::RunningUpload::~RunningUpload()
{
    std::lock_guard lock(m_sweep.m_mutex);
    --m_sweep.m_running;
}

void UploadSweep::RunningUpload::written(std::filesystem::path const& source_path)
{
    std::lock_guard lock(m_sweep.m_mutex);
    m_sweep.m_held.insert(upload_relative_name(source_path));
}

void UploadSweep::sweep(store::StoreRef reads, std::filesystem::path const& data_dir)
{
    std::unique_lock lock(m_mutex);
    if (m_running > 0)
        return;
    auto now = reads.clock.monotonic_ms();
    auto grace = std::chrono::milliseconds(UNNAMED_UPLOAD_GRACE).count();
    auto outcome = remove_unnamed_uploads(reads, data_dir, [&](std::string const& relative) {
        if (m_held.contains(relative))
            return false;
        auto since = m_unnamed_since.try_emplace(relative, now).first->second;
        return now - since >= grace;
    });
    if (outcome) {
        for (auto const& name : outcome->named)
            m_held.erase(name);
        // Only the files still unnamed keep their time: a file named again starts afresh when
        // it is next found unnamed, and a removed or vanished one is forgotten.
        std::map<std::string, std::int64_t> still_unnamed;
        for (auto const& name : outcome->unnamed) {
            if (auto found = m_unnamed_since.find(name); found != m_unnamed_since.end())
                still_unnamed.insert(*found);
        }
        m_unnamed_since = std::move(still_unnamed);
    }
    lock.unlock();
    // Logged after the lock is released: the log writer may take other locks.
    if (!outcome)
        reads.log_line(fmt::format("uploaded files were not swept: {}", outcome.error().text()));
    else if (!outcome->removed.empty())
        reads.log_line(fmt::format("removed uploaded files that no stored document has named for {} minutes: {}",
            UNNAMED_UPLOAD_GRACE.count(), fmt::join(outcome->removed, ", ")));
}

}
