#include "shell/upload_sweep.hpp"

#include "common/file_descriptor.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "overlay_server/overlay_config.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/uploads.hpp"
#include "store/kv_store.hpp"
#include "store/preferences.hpp"

#include <cerrno>
#include <chrono>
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

FileDescriptor folder_or_none(Expected<FileDescriptor, std::error_code> opened)
{
    return opened ? std::move(*opened) : FileDescriptor();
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
    return read_remaining(file.get());
}

struct UploadFile {
    FileDescriptor const* folder;
    std::string name;
    std::string relative;
    bool named = false;
};

// The files still to decide on, marked named as the documents are read one at a time.
class NamedFiles {
public:
    explicit NamedFiles(std::vector<UploadFile>& files)
        : m_files(files)
    {
    }

    bool all_named() const { return m_unnamed == 0; }

    // A document names a file by its address or its path, both of which end in the file's
    // name. The names an upload writes hold nothing that JSON escapes, but a page may keep an
    // address with escapes the route decodes, and the route then serves the file all the same.
    // The whole text is decoded at once: an escape never spans two JSON strings, since a quote
    // is no hexadecimal digit.
    void look_through(std::string_view document)
    {
        mark_in(document);
        if (!all_named() && document.find('%') != std::string_view::npos)
            mark_in(overlay::percent_decode(document));
    }

private:
    void mark_in(std::string_view text)
    {
        for (auto& file : m_files) {
            if (!file.named && text.find(file.name) != std::string_view::npos) {
                file.named = true;
                --m_unnamed;
            }
        }
    }

    std::vector<UploadFile>& m_files;
    std::size_t m_unnamed = m_files.size();
};

// The legacy state files that a load has not yet imported, one at a time:
// state/vanto-state.json and state/sessions/*.json.
Result<void> look_through_legacy_documents(std::filesystem::path const& data_dir, NamedFiles& files)
{
    auto state = folder_or_none(open_folder_beneath(data_dir, "state", FolderUse::List));
    if (!state.valid())
        return {};
    if (auto text = TRY(regular_file_text(state.get(), "vanto-state.json")))
        files.look_through(*text);
    auto sessions = folder_or_none(open_folder_in(state.get(), "sessions", FolderUse::List));
    if (!sessions.valid())
        return {};
    for (auto const& name : TRY(folder_entry_names(sessions.get()))) {
        if (files.all_named())
            return {};
        if (auto text = TRY(regular_file_text(sessions.get(), name.c_str())))
            files.look_through(*text);
    }
    return {};
}

// Every stored document that may name an upload, one at a time: the keys first, then each
// entry alone, so that neither memory nor the database lock is held for more than one
// document. An entry written after its namespace was listed is read by the next sweep; an
// entry removed meanwhile names nothing.
Result<void> look_through_documents(store::StoreRef reads, std::filesystem::path const& data_dir, NamedFiles& files)
{
    for (auto const* name_space : NAMING_NAMESPACES) {
        if (files.all_named())
            return {};
        for (auto const& key : TRY(store::kv_list_keys(reads, name_space))) {
            if (files.all_named())
                return {};
            auto sealed = TRY(store::kv_get_sealed(reads, name_space, key));
            if (!sealed)
                continue;
            auto text = TRY(store::decrypt_json_text(reads.cipher, *sealed));
            sealed.reset();
            files.look_through(text);
        }
    }
    if (files.all_named())
        return {};
    return look_through_legacy_documents(data_dir, files);
}

// The regular files below assets/<folder>/<session>/ whose names an upload writes; the open
// session folders are kept in `folders` for the removal.
Result<std::vector<UploadFile>> uploaded_files(
    std::filesystem::path const& data_dir, std::vector<std::unique_ptr<FileDescriptor>>& folders)
{
    std::vector<UploadFile> files;
    auto assets = folder_or_none(open_folder_beneath(data_dir, "assets", FolderUse::List));
    if (!assets.valid())
        return files;
    for (auto const& kind : TRY(folder_entry_names(assets.get()))) {
        auto kind_folder = folder_or_none(open_folder_in(assets.get(), kind, FolderUse::List));
        if (!kind_folder.valid())
            continue;
        for (auto const& session : TRY(folder_entry_names(kind_folder.get()))) {
            auto session_folder = std::make_unique<FileDescriptor>(
                folder_or_none(open_folder_in(kind_folder.get(), session, FolderUse::List)));
            if (!session_folder->valid())
                continue;
            for (auto const& name : TRY(folder_entry_names(session_folder->get()))) {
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

}

Result<UploadSweepOutcome> remove_unnamed_uploads(store::StoreRef reads, std::filesystem::path const& data_dir,
    std::function<bool(std::string const&)> const& removable)
{
    UploadSweepOutcome outcome;
    std::vector<std::unique_ptr<FileDescriptor>> folders;
    auto files = TRY(uploaded_files(data_dir, folders));
    if (files.empty())
        return outcome;
    NamedFiles named(files);
    TRY(look_through_documents(reads, data_dir, named));
    for (auto const& file : files) {
        if (file.named) {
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
    m_sweep.m_upload_during_sweep = true;
}

UploadSweep::RunningUpload::~RunningUpload()
{
    std::lock_guard lock(m_sweep.m_mutex);
    --m_sweep.m_running;
}

void UploadSweep::RunningUpload::written(std::filesystem::path const& source_path, std::int64_t now_ms)
{
    std::lock_guard lock(m_sweep.m_mutex);
    m_sweep.m_held.insert_or_assign(upload_relative_name(source_path), now_ms);
}

void UploadSweep::run_sweeps_with(Scheduler scheduler)
{
    std::lock_guard lock(m_mutex);
    m_scheduler = std::move(scheduler);
}

void UploadSweep::request(Clock const& clock, std::function<void()> sweep)
{
    std::unique_lock lock(m_mutex);
    if (m_sweep_waiting || !m_scheduler)
        return;
    auto const interval = std::chrono::milliseconds(UPLOAD_SWEEP_INTERVAL).count();
    auto const now = clock.monotonic_ms();
    auto pause = std::chrono::milliseconds(0);
    if (m_last_sweep_ms && now - *m_last_sweep_ms < interval)
        pause = std::chrono::milliseconds(*m_last_sweep_ms + interval - now);
    m_sweep_waiting = true;
    auto scheduler = m_scheduler;
    lock.unlock();
    // The waiting mark goes as the sweep starts: a save landing while it reads may have been
    // read already, and asks for the next one.
    auto scheduled = scheduler(pause, [this, sweep = std::move(sweep)] {
        {
            std::lock_guard started(m_mutex);
            m_sweep_waiting = false;
        }
        sweep();
    });
    if (!scheduled) {
        lock.lock();
        m_sweep_waiting = false;
    }
}

bool UploadSweep::removable_locked(std::string const& relative, std::int64_t now)
{
    if (m_running > 0 || m_upload_during_sweep)
        return false;
    if (auto held = m_held.find(relative); held != m_held.end()) {
        if (now - held->second < std::chrono::milliseconds(UPLOAD_HOLD).count())
            return false;
        m_held.erase(held);
    }
    auto since = m_unnamed_since.try_emplace(relative, now).first->second;
    return now - since >= std::chrono::milliseconds(UNNAMED_UPLOAD_GRACE).count();
}

void UploadSweep::sweep(store::StoreRef reads, std::filesystem::path const& data_dir)
{
    std::lock_guard one_at_a_time(m_sweeping);
    auto const now = reads.clock.monotonic_ms();
    {
        std::lock_guard lock(m_mutex);
        m_last_sweep_ms = now;
        if (m_running > 0)
            return;
        m_upload_during_sweep = false;
    }
    auto outcome = remove_unnamed_uploads(reads, data_dir, [&](std::string const& relative) {
        std::lock_guard lock(m_mutex);
        return removable_locked(relative, now);
    });
    {
        std::lock_guard lock(m_mutex);
        if (outcome) {
            for (auto const& name : outcome->named)
                m_held.erase(name);
            // Only the files still unnamed keep their time: a file named again starts afresh
            // when it is next found unnamed, and a removed or vanished one is forgotten.
            std::map<std::string, std::int64_t> still_unnamed;
            for (auto const& name : outcome->unnamed) {
                if (auto found = m_unnamed_since.find(name); found != m_unnamed_since.end())
                    still_unnamed.insert(*found);
            }
            m_unnamed_since = std::move(still_unnamed);
        }
        // A held file is forgotten once its hold has passed, whether it is still there or not.
        std::erase_if(m_held,
            [&](auto const& held) { return now - held.second >= std::chrono::milliseconds(UPLOAD_HOLD).count(); });
    }
    // Logged after the lock is released: the log writer may take other locks.
    if (!outcome)
        reads.log_line(fmt::format("uploaded files were not swept: {}", outcome.error().text()));
    else if (!outcome->removed.empty())
        reads.log_line(fmt::format("removed uploaded files that no stored document has named for {} minutes: {}",
            UNNAMED_UPLOAD_GRACE.count(), fmt::join(outcome->removed, ", ")));
}

}
