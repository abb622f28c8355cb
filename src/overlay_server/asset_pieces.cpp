#include "overlay_server/asset_pieces.hpp"

#include "common/file_descriptor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vanto::overlay {

struct AssetPieces::Shared {
    struct Open {
        UploadTarget target;
        // The upload's folder, opened once below the data directory: the temporary file is
        // written, renamed and removed in it, never by a path looked up again.
        FileDescriptor folder;
        std::string temporary;
        FileDescriptor file;
        std::int64_t size = 0;
        std::int64_t received = 0;
        // The monotonic time when the upload began or its last piece came.
        std::int64_t last_ms = 0;
    };
    using Uploads = std::map<std::string, Open, std::less<>>;

    mutable std::mutex mutex;
    Uploads open;
    std::uint64_t next_id = 1;

    void drop_locked(Uploads::iterator found)
    {
        (void)found->second.file.close();
        ::unlinkat(found->second.folder.get(), found->second.temporary.c_str(), 0);
        open.erase(found);
    }

    void drop_idle_locked(std::int64_t now_ms)
    {
        for (auto it = open.begin(); it != open.end();) {
            auto next = std::next(it);
            if (now_ms - it->second.last_ms >= UPLOAD_IDLE_MS)
                drop_locked(it);
            it = next;
        }
    }
};

namespace {

using Shared = AssetPieces::Shared;

// Ends the upload `id` once UPLOAD_IDLE_MS have passed since its last piece, looking again when
// the timer finds a piece came meanwhile. An upload that ended some other way is left alone.
void arm_idle_timer(UploadTimer const& timer, std::weak_ptr<Shared> const& weak, std::string const& id,
    std::shared_ptr<Clock const> const& clock, std::int64_t delay_ms)
{
    timer(std::chrono::milliseconds(delay_ms), [timer, weak, id, clock] {
        auto shared = weak.lock();
        if (!shared)
            return;
        std::lock_guard lock(shared->mutex);
        auto found = shared->open.find(id);
        if (found == shared->open.end())
            return;
        auto idle = clock->monotonic_ms() - found->second.last_ms;
        if (idle >= UPLOAD_IDLE_MS) {
            shared->drop_locked(found);
            return;
        }
        arm_idle_timer(timer, weak, id, clock, UPLOAD_IDLE_MS - idle);
    });
}

}

UploadTimer asio_upload_timer(boost::asio::any_io_executor executor)
{
    return [executor = std::move(executor)](std::chrono::milliseconds delay, std::function<void()> expire) {
        auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
        timer->async_wait([timer, expire = std::move(expire)](boost::system::error_code const& error) {
            if (error)
                return;
            // Nothing may leave a handler of the runtime; an upload whose timer could not be
            // armed again (memory ran out) still ends with the next upload or the program.
            try {
                expire();
            } catch (...) {
            }
        });
    };
}

AssetPieces::AssetPieces(UploadTimer timer)
    : m_shared(std::make_shared<Shared>())
    , m_timer(std::move(timer))
{
}

AssetPieces::~AssetPieces()
{
    std::lock_guard lock(m_shared->mutex);
    while (!m_shared->open.empty())
        m_shared->drop_locked(m_shared->open.begin());
}

Result<std::string> AssetPieces::begin(OverlayContext const& context, AssetUploadStart const& start)
{
    auto target = TRY(upload_target(context, start.session_id, start.item_id, start.kind, start.filename));
    if (start.size < 0 || static_cast<std::uint64_t>(start.size) > MAX_UPLOAD_BYTES)
        return fail_message(UPLOAD_TOO_LARGE);
    std::lock_guard lock(m_shared->mutex);
    auto now = context.clock->monotonic_ms();
    m_shared->drop_idle_locked(now);
    if (m_shared->open.size() >= UPLOADS_AT_ONCE)
        return fail_message(UPLOAD_BUSY);
    auto folder = TRY(target.open_folder());
    auto id = fmt::format("{}-{}", target.millis, m_shared->next_id++);
    auto temporary = fmt::format("{}.{}{}", target.file_name(), id, UPLOAD_PART_SUFFIX);
    auto file = TRY(create_upload_temporary(folder.get(), temporary));
    m_shared->open.emplace(id,
        Shared::Open {
            std::move(target), std::move(folder), std::move(temporary), std::move(file), start.size, 0, now });
    if (m_timer)
        arm_idle_timer(m_timer, m_shared, id, context.clock, UPLOAD_IDLE_MS);
    return id;
}

Result<std::optional<UploadedAsset>> AssetPieces::add(
    OverlayContext const& context, std::string_view id, std::int64_t offset, std::string_view bytes_base64)
{
    std::lock_guard lock(m_shared->mutex);
    auto now = context.clock->monotonic_ms();
    m_shared->drop_idle_locked(now);
    auto found = m_shared->open.find(id);
    if (found == m_shared->open.end())
        return fail_message(UNKNOWN_UPLOAD);
    auto& open = found->second;
    // Any refused piece ends the upload: what was written can no longer become the whole file.
    auto refuse = [&](AppError error) -> Result<std::optional<UploadedAsset>> {
        m_shared->drop_locked(found);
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
    if (auto claimed = open.target.claim_name(open.folder.get(), open.temporary); !claimed)
        return refuse(std::move(claimed).error());
    auto uploaded = open.target.uploaded();
    m_shared->open.erase(found);
    return std::optional<UploadedAsset>(std::move(uploaded));
}

void AssetPieces::cancel(std::string_view id)
{
    std::lock_guard lock(m_shared->mutex);
    if (auto found = m_shared->open.find(id); found != m_shared->open.end())
        m_shared->drop_locked(found);
}

std::size_t AssetPieces::open_count() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->open.size();
}

void remove_upload_leftovers(std::filesystem::path const& data_dir)
{
    // assets/<kind>s/<session>/<file>: each folder opened in the one before without following a
    // link, and each temporary file removed by its name in the folder that was opened, so that a
    // link planted on the way is never followed and one in a file's place is never a file.
    auto assets = open_folder_beneath(data_dir, "assets", FolderUse::List);
    if (!assets)
        return;
    auto const names_in = [](int folder) {
        auto names = folder_entry_names(folder);
        return names ? std::move(*names) : std::vector<std::string>();
    };
    for (auto const& kind : names_in(assets->get())) {
        auto kind_folder = open_folder_in(assets->get(), kind, FolderUse::List);
        if (!kind_folder)
            continue;
        for (auto const& session : names_in(kind_folder->get())) {
            auto session_folder = open_folder_in(kind_folder->get(), session, FolderUse::List);
            if (!session_folder)
                continue;
            for (auto const& name : names_in(session_folder->get())) {
                struct stat status { };
                if (name.ends_with(UPLOAD_PART_SUFFIX)
                    && ::fstatat(session_folder->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                    && S_ISREG(status.st_mode))
                    static_cast<void>(::unlinkat(session_folder->get(), name.c_str(), 0));
            }
        }
    }
}

}
