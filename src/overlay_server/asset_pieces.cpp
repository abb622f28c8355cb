#include "overlay_server/asset_pieces.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace vanto::overlay {

AssetPieces::~AssetPieces()
{
    std::lock_guard lock(m_mutex);
    while (!m_open.empty())
        drop_locked(m_open.begin());
}

void AssetPieces::drop_locked(std::map<std::string, Open, std::less<>>::iterator found)
{
    (void)found->second.file.close();
    ::unlink(found->second.temporary.c_str());
    m_open.erase(found);
}

void AssetPieces::drop_idle_locked(std::int64_t now_ms)
{
    for (auto it = m_open.begin(); it != m_open.end();) {
        auto next = std::next(it);
        if (now_ms - it->second.last_ms >= UPLOAD_IDLE_MS)
            drop_locked(it);
        it = next;
    }
}

Result<std::string> AssetPieces::begin(OverlayContext const& context, AssetUploadStart const& start)
{
    auto target = TRY(upload_target(context, start.session_id, start.item_id, start.kind, start.filename));
    if (start.size < 0 || static_cast<std::uint64_t>(start.size) > MAX_UPLOAD_BYTES)
        return fail_message(UPLOAD_TOO_LARGE);
    std::lock_guard lock(m_mutex);
    auto now = context.now_ms();
    drop_idle_locked(now);
    if (m_open.size() >= UPLOADS_AT_ONCE)
        return fail_message(UPLOAD_BUSY);
    TRY(target.create_folder());
    auto id = fmt::format("{}-{}", now, m_next_id++);
    auto temporary = target.folder / fmt::format("{}.{}{}", target.file_name, id, UPLOAD_PART_SUFFIX);
    // Created afresh and never through a link, as a whole upload's file is.
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid())
        return fail(AppError::io_from_errno(errno));
    m_open.emplace(id, Open { std::move(target), std::move(temporary), std::move(file), start.size, 0, now });
    return id;
}

Result<std::optional<UploadedAsset>> AssetPieces::add(
    OverlayContext const& context, std::string_view id, std::int64_t offset, std::string_view bytes_base64)
{
    std::lock_guard lock(m_mutex);
    auto now = context.now_ms();
    drop_idle_locked(now);
    auto found = m_open.find(id);
    if (found == m_open.end())
        return fail_message(UNKNOWN_UPLOAD);
    auto& open = found->second;
    // Any refused piece ends the upload: what was written can no longer become the whole file.
    auto refuse = [&](AppError error) -> Result<std::optional<UploadedAsset>> {
        drop_locked(found);
        return fail(std::move(error));
    };
    if (offset != open.received || bytes_base64.size() / 4 * 3 > MAX_UPLOAD_PIECE_BYTES + 2)
        return refuse(AppError::message(UPLOAD_PIECE_REFUSED));
    auto bytes = decode_base64_strict(bytes_base64);
    if (!bytes)
        return refuse(std::move(bytes).error());
    if (static_cast<std::int64_t>(bytes->size()) > open.size - open.received)
        return refuse(AppError::message(UPLOAD_PIECE_REFUSED));
    if (auto written = open.file.write_all(*bytes); !written)
        return refuse(std::move(written).error());
    open.received += static_cast<std::int64_t>(bytes->size());
    open.last_ms = now;
    if (open.received < open.size)
        return std::optional<UploadedAsset>();
    if (auto closed = open.file.close(); !closed)
        return refuse(std::move(closed).error());
    if (::rename(open.temporary.c_str(), (open.target.folder / open.target.file_name).c_str()) != 0)
        return refuse(AppError::io_from_errno(errno));
    auto uploaded = open.target.uploaded();
    m_open.erase(found);
    return std::optional<UploadedAsset>(std::move(uploaded));
}

void AssetPieces::cancel(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_open.find(id); found != m_open.end())
        drop_locked(found);
}

std::size_t AssetPieces::open_count() const
{
    std::lock_guard lock(m_mutex);
    return m_open.size();
}

void remove_upload_leftovers(std::filesystem::path const& data_dir)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // assets/<kind>s/<session>/<file>: folders only where an upload makes them, never through a link.
    auto folders_in = [&](fs::path const& parent) {
        std::vector<fs::path> folders;
        for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
            if (it->symlink_status(error).type() == fs::file_type::directory)
                folders.push_back(it->path());
        }
        error.clear();
        return folders;
    };
    for (auto const& kind : folders_in(data_dir / "assets")) {
        for (auto const& session : folders_in(kind)) {
            for (fs::directory_iterator it(session, error), end; !error && it != end; it.increment(error)) {
                if (it->path().filename().string().ends_with(UPLOAD_PART_SUFFIX)
                    && it->symlink_status(error).type() == fs::file_type::regular)
                    fs::remove(it->path(), error);
            }
            error.clear();
        }
    }
}

}
