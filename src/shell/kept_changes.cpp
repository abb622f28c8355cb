#include "shell/kept_changes.hpp"

#include "common/merge_patch.hpp"
#include "shell/dashboard_state.hpp"
#include "store/database.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vanto {

namespace {

// Enough for SQLite and a document patched and written; far below a default thread's.
constexpr std::size_t KEEPER_STACK_BYTES = 512 * 1024;

constexpr std::size_t MAX_PAGE_LENGTH = 64;
// Room in a journal line beside the patch: the session id, the page and the seq.
constexpr std::size_t JOURNAL_LINE_ROOM = 64 * 1024;

bool is_page_character(char character)
{
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z')
        || (character >= '0' && character <= '9') || character == '_' || character == '-';
}

bool is_page_name(std::string_view page)
{
    return !page.empty() && page.size() <= MAX_PAGE_LENGTH && std::ranges::all_of(page, is_page_character);
}

Json journal_record(StateChange const& change)
{
    return Json { { "sid", change.session }, { "page", change.page }, { "seq", change.seq },
        { "patch", change.patch } };
}

// A journal line as an earlier run wrote it, or nothing when it does not read whole.
std::optional<StateChange> read_journal_line(std::string_view line)
{
    auto record = parse_json(line, { .max_bytes = MAX_STATE_CHANGE_BYTES + JOURNAL_LINE_ROOM });
    if (!record || !record->is_object())
        return std::nullopt;
    auto session = string_member_if_string(*record, "sid");
    if (!session)
        return std::nullopt;
    auto change = read_state_change(std::move(*session), *record);
    if (!change)
        return std::nullopt;
    return std::move(*change);
}

// The file's text, or nothing when there is no file.
Result<std::optional<std::string>> read_whole_file(std::filesystem::path const& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid() && errno == ENOENT)
        return std::nullopt;
    if (!file.valid())
        return fail(AppError::io_from_errno(errno));
    return std::optional<std::string>(TRY(read_remaining(file.get())));
}

Result<void> sync_descriptor(int descriptor)
{
    if (::fsync(descriptor) != 0)
        return fail(AppError::io_from_errno(errno));
    return {};
}

// A new or renamed entry of the folder lasts a power loss only once the folder is synced too.
Result<void> sync_folder(std::filesystem::path const& folder)
{
    FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.valid())
        return fail(AppError::io_from_errno(errno));
    return sync_descriptor(descriptor.get());
}

Result<FileDescriptor> open_journal(std::filesystem::path const& path)
{
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return fail(AppError::io_from_errno(errno));
    struct stat info { };
    if (::fstat(file.get(), &info) != 0)
        return fail(AppError::io_from_errno(errno));
    if (!S_ISREG(info.st_mode) || has_second_name(info))
        return fail(AppError::io_from_errno(EINVAL));
    TRY(sync_folder(path.parent_path()));
    return file;
}

// The whole journal as `text`: written beside it, synced and renamed over it, so that a crash
// leaves the old journal or the new one, never half of one.
Result<void> replace_journal(std::filesystem::path const& path, std::string_view text)
{
    auto temporary = path;
    temporary += ".new";
    ::unlink(temporary.c_str());
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return fail(AppError::io_from_errno(errno));
    auto written = file.write_all(text);
    if (written)
        written = sync_descriptor(file.get());
    if (written)
        written = file.close();
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
        written = fail(AppError::io_from_errno(errno));
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    return sync_folder(path.parent_path());
}

}

Result<StateChange> read_state_change(std::string session, Json const& body)
{
    auto page = string_member_if_string(body, "page");
    if (!page || !is_page_name(*page))
        return fail_message(CHANGE_INVALID_PAGE, AppError::Reason::Malformed);
    auto const* seq_member = find_member(body, "seq");
    auto seq = seq_member ? json_written_integer(*seq_member) : std::nullopt;
    if (!seq || *seq < 1 || *seq > MAX_CHANGE_SEQ)
        return fail_message(CHANGE_INVALID_SEQ, AppError::Reason::Malformed);
    auto const* patch = find_member(body, "patch");
    if (!patch)
        return fail_message(CHANGE_INVALID_PATCH, AppError::Reason::Malformed);
    if (auto fault = merge_patch_fault(*patch))
        return fail_message(std::string(*fault), AppError::Reason::Malformed);
    return StateChange { std::move(session), std::move(*page), *seq, *patch };
}

KeptChanges::KeptChanges(store::StoreRef store, std::filesystem::path data_dir, KeptChangesTiming timing)
    : m_store(store)
    , m_data_dir(std::move(data_dir))
    , m_journal_path(m_data_dir / STATE_JOURNAL_FILE)
    , m_timing(timing)
{
}

KeptChanges::~KeptChanges() { stop(); }

void KeptChanges::after_store(std::function<void()> callback) { m_after_store = std::move(callback); }

void KeptChanges::start()
{
    auto text = read_whole_file(m_journal_path);
    if (!text)
        m_store.log_line(fmt::format("state journal could not be read: {}", text.error().text()));
    std::size_t skipped = 0;
    if (text && *text) {
        std::lock_guard lock(m_mutex);
        std::size_t number = 0;
        std::string_view rest = **text;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            ++number;
            if (line.empty())
                continue;
            auto change = read_journal_line(line);
            if (!change) {
                ++skipped;
                m_store.log_line(fmt::format("state journal: line {} does not read and is skipped", number));
                continue;
            }
            remember_page(change->page, change->seq);
            auto record = to_compact_json(journal_record(*change));
            m_kept_bytes += record.size();
            m_kept.push_back(
                Kept { ++m_last_id, std::move(change->session), std::move(change->patch), std::move(record) });
        }
        if (!m_kept.empty())
            m_store.log_line(fmt::format("state journal: {} dashboard changes kept by the last run", m_kept.size()));
    }
    store_kept();
    std::lock_guard lock(m_mutex);
    // A skipped line goes from the journal now, so that the next change is not appended to a
    // torn end and no later start names it again.
    if (skipped > 0)
        rewrite_journal();
    if (m_running)
        return;
    pthread_attr_t attributes;
    pthread_t thread;
    int error = pthread_attr_init(&attributes);
    if (error == 0)
        error = pthread_attr_setstacksize(&attributes, KEEPER_STACK_BYTES);
    if (error == 0)
        error = pthread_create(&thread, &attributes, &KeptChanges::run_thread, this);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "the dashboard changes' thread");
    // The thread takes the lock held here before it reads this.
    m_running = true;
    m_thread = thread;
}

void* KeptChanges::run_thread(void* keeper)
{
    static_cast<KeptChanges*>(keeper)->run();
    return nullptr;
}

void KeptChanges::stop()
{
    {
        // Under the lock, so that the thread cannot miss it between its check and its wait.
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    m_wake.notify_all();
    if (m_thread) {
        pthread_join(*m_thread, nullptr);
        m_thread.reset();
    }
}

void KeptChanges::run()
{
    // While a quit waits, tries follow each other closely; the busy wait of each is the pause.
    constexpr auto draining_pause = std::chrono::milliseconds(20);
    std::unique_lock lock(m_mutex);
    while (m_running) {
        auto woken = [&] { return !m_running || m_try_now; };
        if (m_kept.empty())
            m_wake.wait(lock, woken);
        else
            m_wake.wait_for(lock, m_draining ? draining_pause : m_timing.retry_every, woken);
        if (!m_running)
            return;
        m_try_now = false;
        if (m_kept.empty())
            continue;
        lock.unlock();
        store_kept();
        lock.lock();
    }
}

void KeptChanges::store_kept()
{
    if (store_kept_batches() && m_after_store)
        m_after_store();
}

bool KeptChanges::store_kept_batches()
{
    std::lock_guard store_lock(m_store_mutex);
    struct Batch {
        std::string session;
        std::vector<std::uint64_t> ids;
        std::vector<Json> patches;
    };
    std::vector<Batch> batches;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& kept : m_kept) {
            auto found = std::ranges::find(batches, kept.session, &Batch::session);
            if (found == batches.end())
                found = batches.insert(batches.end(), Batch { kept.session, {}, {} });
            found->ids.push_back(kept.id);
            found->patches.push_back(kept.patch);
        }
    }
    if (batches.empty())
        return false;

    std::set<std::uint64_t> stored;
    bool failed = false;
    for (auto const& batch : batches) {
        store::ShortBusyWait short_wait(m_timing.busy_wait);
        auto result = store_app_state_changes(m_store, m_data_dir, batch.session, batch.patches);
        if (!result) {
            failed = true;
            note_failure(result.error());
            continue;
        }
        stored.insert(batch.ids.begin(), batch.ids.end());
    }
    if (stored.empty())
        return false;
    if (m_failing && !failed) {
        m_failing = false;
        m_store.log_line("kept dashboard changes are stored");
    }

    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_kept, [&](Kept const& kept) {
            if (!stored.contains(kept.id))
                return false;
            m_kept_bytes -= kept.line.size();
            return true;
        });
        rewrite_journal();
        m_changes.fetch_add(1);
    }
    m_wake.notify_all();
    return true;
}

void KeptChanges::note_failure(AppError const& error)
{
    if (m_failing)
        return;
    m_failing = true;
    m_store.log_line(fmt::format("kept dashboard changes wait for the database: {}", error.text()));
}

bool KeptChanges::is_kept(std::uint64_t id) const
{
    return std::ranges::any_of(m_kept, [id](Kept const& kept) { return kept.id == id; });
}

void KeptChanges::remember_page(std::string const& page, std::int64_t seq)
{
    auto& seen = m_pages[page];
    seen.seq = std::max(seen.seq, seq);
    seen.touched = ++m_page_clock;
    if (m_pages.size() <= REMEMBERED_PAGES)
        return;
    auto oldest = std::ranges::min_element(m_pages, {}, [](auto const& entry) { return entry.second.touched; });
    m_pages.erase(oldest);
}

Result<void> KeptChanges::append_to_journal(std::string const& line)
{
    if (!m_journal.valid())
        m_journal = TRY(open_journal(m_journal_path));
    struct stat info { };
    if (::fstat(m_journal.get(), &info) != 0)
        return fail(AppError::io_from_errno(errno));
    auto written = m_journal.write_all(line + '\n');
    if (written)
        written = sync_descriptor(m_journal.get());
    if (written)
        return {};
    // Nothing of a change that was not taken may stay behind: a torn line would be glued to
    // the next one. Should even that fail, the journal is opened afresh for the next change.
    if (::ftruncate(m_journal.get(), info.st_size) != 0)
        m_journal = FileDescriptor();
    return written;
}

void KeptChanges::rewrite_journal()
{
    Result<void> written;
    if (m_kept.empty()) {
        if (!m_journal.valid()) {
            auto opened = open_journal(m_journal_path);
            if (!opened) {
                m_store.log_line(fmt::format("state journal could not be emptied: {}", opened.error().text()));
                return;
            }
            m_journal = std::move(*opened);
        }
        written = ::ftruncate(m_journal.get(), 0) == 0 ? sync_descriptor(m_journal.get())
                                                       : fail(AppError::io_from_errno(errno));
    } else {
        std::string text;
        for (auto const& kept : m_kept) {
            text += kept.line;
            text += '\n';
        }
        written = replace_journal(m_journal_path, text);
        // The name now stands for the new file; appends go to it.
        m_journal = FileDescriptor();
    }
    if (!written)
        m_store.log_line(fmt::format("state journal could not be written again: {}", written.error().text()));
}

Result<ChangeTaken> KeptChanges::take(StateChange change)
{
    std::unique_lock lock(m_mutex);
    if (auto seen = m_pages.find(change.page); seen != m_pages.end() && change.seq <= seen->second.seq)
        return fail_message(APP_STATE_SUPERSEDED, AppError::Reason::Superseded);
    auto line = to_compact_json(journal_record(change));
    if (line.size() > MAX_STATE_CHANGE_BYTES + JOURNAL_LINE_ROOM)
        return fail_message(CHANGE_TOO_LARGE, AppError::Reason::Malformed);
    if (m_kept_bytes + line.size() > MAX_KEPT_CHANGE_BYTES)
        return fail_message(CHANGES_KEPT_FULL, AppError::Reason::NoRoom);
    if (auto written = append_to_journal(line); !written) {
        m_store.log_line(fmt::format("a dashboard change was refused: the state journal: {}", written.error().text()));
        return fail_message(STATE_JOURNAL_UNWRITABLE);
    }
    remember_page(change.page, change.seq);
    auto const id = ++m_last_id;
    m_kept_bytes += line.size();
    m_kept.push_back(Kept { id, std::move(change.session), std::move(change.patch), std::move(line) });
    m_changes.fetch_add(1);
    if (!m_running)
        return ChangeTaken::Kept;
    m_try_now = true;
    m_wake.notify_all();
    m_wake.wait_for(lock, m_timing.answer_within, [&] { return !is_kept(id) || !m_running; });
    return is_kept(id) ? ChangeTaken::Kept : ChangeTaken::Stored;
}

Result<Json> KeptChanges::read(std::string const& session, std::function<Result<Json>()> const& load)
{
    // Held across the load, so that changes stored meanwhile are still in the list: applied
    // again over a document that holds them already, they leave it as it is.
    std::lock_guard lock(m_mutex);
    auto document = TRY(load());
    for (auto const& kept : m_kept) {
        if (kept.session == session)
            document = apply_merge_patch(std::move(document), kept.patch);
    }
    return document;
}

Result<Json> KeptChanges::replace(std::string const& session, std::function<Result<Json>()> const& store)
{
    std::uint64_t taken_before = 0;
    {
        std::lock_guard lock(m_mutex);
        taken_before = m_last_id;
    }
    std::lock_guard store_lock(m_store_mutex);
    auto stored = TRY(store());
    {
        std::lock_guard lock(m_mutex);
        auto dropped = std::erase_if(m_kept, [&](Kept const& kept) {
            if (kept.session != session || kept.id > taken_before)
                return false;
            m_kept_bytes -= kept.line.size();
            return true;
        });
        if (dropped > 0) {
            rewrite_journal();
            m_changes.fetch_add(1);
        }
    }
    m_wake.notify_all();
    return stored;
}

std::size_t KeptChanges::kept(std::string const& session) const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::ranges::count(m_kept, session, &Kept::session));
}

std::size_t KeptChanges::kept_bytes(std::string const& session) const
{
    std::lock_guard lock(m_mutex);
    std::size_t bytes = 0;
    for (auto const& kept : m_kept) {
        if (kept.session == session)
            bytes += kept.line.size();
    }
    return bytes;
}

std::size_t KeptChanges::kept_total() const
{
    std::lock_guard lock(m_mutex);
    return m_kept.size();
}

bool KeptChanges::wait_until_stored(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    m_draining = true;
    m_try_now = true;
    m_wake.notify_all();
    auto none_kept = m_wake.wait_for(lock, limit, [&] { return m_kept.empty() || !m_running; });
    m_draining = false;
    return none_kept && m_kept.empty();
}

}
