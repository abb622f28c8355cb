#pragma once

#include "common/app_error.hpp"
#include "common/clock.hpp"
#include "store/store_ref.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vanto {

// Every upload is a new file (its name carries the time of the upload), so a sound or
// picture chosen again, or dropped for the built-in one, leaves the earlier file behind.
// The sweep removes the uploaded files that no stored document has named for a while.

// How long the sweeps must find a file named by no stored document before one removes it. The
// dashboard document is written whole, and a second page (the dashboard in a browser tab
// beside the desktop window) may save an older copy that leaves out a file the other page
// still shows: that page's next save names it again and must find it.
inline constexpr std::chrono::minutes UNNAMED_UPLOAD_GRACE { 10 };

// How long a file uploaded in this run is held for the save of the document that names it,
// counted from its upload. A save that never lands (the page closed, its writer gave up) would
// otherwise hold the file until the program ends; after the hold the file is counted as any
// other, as a new run counts the files it finds.
inline constexpr std::chrono::minutes UPLOAD_HOLD { 10 };

// The sweeps asked for by saves run at most once in this time, off the thread that saved:
// each reads every stored document that may name an upload.
inline constexpr std::chrono::minutes UPLOAD_SWEEP_INTERVAL { 1 };

struct UploadSweepOutcome {
    // Below the assets folder, as folder/session/file.
    std::vector<std::string> removed;
    std::vector<std::string> named;
    // Named by no document but left in place, as `removable` answered.
    std::vector<std::string> unnamed;
};

// Removes the files below data_dir/assets/<folder>/<session>/ whose name is one an upload
// writes, that no stored document names (as written, or as the upload route decodes an
// address: "es%2D1%2Dx.mp3" names "es-1-x.mp3") and for which `removable` (given folder/session/file)
// answers true. The documents that may name an upload are the dashboard state of every
// session, the overlays' named configurations, the pages' preferences and any legacy state
// file not yet imported; they are read only when there is a file to decide on, one at a time
// (the keys first, then each entry alone under the database lock), and no further once every
// file is named. Fails, removing nothing, when one of them cannot be read: it may name any
// file. Nothing is followed through a link, and only regular files are removed, each by its
// name in the folder that was opened.
Result<UploadSweepOutcome> remove_unnamed_uploads(store::StoreRef reads, std::filesystem::path const& data_dir,
    std::function<bool(std::string const&)> const& removable);

// folder/session/file of a path an upload answered: its last three parts.
std::string upload_relative_name(std::filesystem::path const& written);

// The program's sweep: it holds every file uploaded since the program started until a stored
// document names it or UPLOAD_HOLD has passed, because the page saves the document that names
// an upload only after the upload has answered (and a save may fail and be tried again later).
// Any other file goes only once the sweeps have found it unnamed for UNNAMED_UPLOAD_GRACE,
// counted from the first sweep that found it so: a sweep follows every write of a dashboard
// state or a named configuration within UPLOAD_SWEEP_INTERVAL, so the file was named until at
// most that sweep (a write no sweep follows, or a sweep skipped for an upload, only starts the
// count later). The times are kept in memory only: a new run counts afresh from its own first
// sweep, so nothing goes before the grace has passed in it.
class UploadSweep {
public:
    // Runs `work` on another thread once `pause` has passed; false when it will not (the
    // program is ending).
    using Scheduler = std::function<bool(std::chrono::milliseconds pause, std::function<void()> work)>;

    // An upload under way: a sweep meanwhile removes nothing, so that a file written but not
    // yet held is never taken for an unnamed one. The sweep after the upload catches up.
    class RunningUpload {
    public:
        explicit RunningUpload(UploadSweep& sweep);
        ~RunningUpload();
        RunningUpload(RunningUpload const&) = delete;
        RunningUpload& operator=(RunningUpload const&) = delete;

        // The file the upload wrote, as it answered it, at the monotonic time `now_ms`.
        void written(std::filesystem::path const& source_path, std::int64_t now_ms);

    private:
        UploadSweep& m_sweep;
    };

    // How the sweeps asked for are run. Until it is given, they are asked for and never run.
    void run_sweeps_with(Scheduler scheduler);

    // After an upload or a save of a document: asks for a sweep (`sweep`, which calls sweep()),
    // run by the scheduler at once when the last one started UPLOAD_SWEEP_INTERVAL or more ago
    // (by `clock`), else once that much has passed. While one is waiting, asking again changes
    // nothing: it reads the documents as they are when it runs. Never sweeps on the caller's
    // thread.
    void request(Clock const& clock, std::function<void()> sweep);

    // Removes what no document has named for the grace. Failures are logged and leave every
    // file in place. One at a time; the lock of the held files is never held while the
    // documents are read.
    void sweep(store::StoreRef reads, std::filesystem::path const& data_dir);

private:
    // What sweep() decides on under m_mutex, for the file folder/session/file at `now`.
    bool removable_locked(std::string const& relative, std::int64_t now);

    // Serialises the sweeps; taken before the database lock, never while m_mutex is held.
    std::mutex m_sweeping;
    // Guards the members below; held only briefly, never while the database is read.
    std::mutex m_mutex;
    // Uploads of this run not yet named, with the monotonic time each was written.
    std::map<std::string, std::int64_t> m_held;
    // The monotonic time of the first sweep that found a file unnamed, since it was last named.
    std::map<std::string, std::int64_t> m_unnamed_since;
    std::size_t m_running = 0;
    // An upload ran while the sweep under way read the documents: it removes nothing.
    bool m_upload_during_sweep = false;
    Scheduler m_scheduler;
    bool m_sweep_waiting = false;
    std::optional<std::int64_t> m_last_sweep_ms;
};

}
