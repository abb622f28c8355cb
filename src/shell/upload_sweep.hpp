#pragma once

#include "common/app_error.hpp"
#include "store/store_ref.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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

struct UploadSweepOutcome {
    // Below the assets folder, as folder/session/file.
    std::vector<std::string> removed;
    std::vector<std::string> named;
    // Named by no document but left in place, as `removable` answered.
    std::vector<std::string> unnamed;
};

// The stored documents that may name an uploaded file: the dashboard state of every session,
// the overlays' named configurations, the pages' preferences and any legacy state file not yet
// imported. Fails when one of them cannot be read: it may name any file.
Result<std::string> documents_naming_uploads(store::StoreRef reads, std::filesystem::path const& data_dir);

// Removes the files below data_dir/assets/<folder>/<session>/ whose name is one an upload
// writes, that no stored document names (as written, or as the upload route decodes an
// address: "es%2D1%2Dx.mp3" names "es-1-x.mp3") and for which `removable` (given folder/session/file)
// answers true. Nothing is followed through a link, and only regular files are removed, each
// by its name in the folder that was opened. Reads the documents only when there is a file to
// decide on.
Result<UploadSweepOutcome> remove_unnamed_uploads(store::StoreRef reads, std::filesystem::path const& data_dir,
    std::function<bool(std::string const&)> const& removable);

// folder/session/file of a path an upload answered: its last three parts.
std::string upload_relative_name(std::filesystem::path const& written);

// The program's sweep: it holds every file uploaded since the program started until a stored
// document names it, because the page saves the document that names an upload only after the
// upload has answered (and a save may fail and be tried again later). Any other file goes only
// once the sweeps have found it unnamed for UNNAMED_UPLOAD_GRACE, counted from the first sweep
// that found it so: a sweep follows every write of a dashboard state or a named configuration,
// so the file was named until at most that sweep (a write no sweep follows, or a sweep skipped
// for an upload, only starts the count later). The times are kept in memory only: a new run
// counts afresh from its own first sweep, so nothing goes before the grace has passed in it.
class UploadSweep {
public:
    // An upload under way: a sweep meanwhile does nothing, so that a file written but not yet
    // held is never taken for an unnamed one. The sweep after the upload catches up.
    class RunningUpload {
    public:
        explicit RunningUpload(UploadSweep& sweep);
        ~RunningUpload();
        RunningUpload(RunningUpload const&) = delete;
        RunningUpload& operator=(RunningUpload const&) = delete;

        // The file the upload wrote, as it answered it.
        void written(std::filesystem::path const& source_path);

    private:
        UploadSweep& m_sweep;
    };

    // After an upload or a save of a document: removes what no document has named for the
    // grace. Failures are logged and leave every file in place.
    void sweep(store::StoreRef reads, std::filesystem::path const& data_dir);

private:
    // Held across a sweep, which reads the database inside it: the database lock is taken
    // after this one and never the other way round.
    std::mutex m_mutex;
    std::set<std::string> m_held;
    // The monotonic time of the first sweep that found a file unnamed, since it was last named.
    std::map<std::string, std::int64_t> m_unnamed_since;
    std::size_t m_running = 0;
};

}
