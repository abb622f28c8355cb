#pragma once

#include "common/app_error.hpp"
#include "store/store_ref.hpp"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vanto {

// Every upload is a new file (its name carries the time of the upload), so a sound or
// picture chosen again, or dropped for the built-in one, leaves the earlier file behind.
// The sweep removes the uploaded files that no stored document names any more.

struct UploadSweepOutcome {
    // Below the assets folder, as folder/session/file.
    std::vector<std::string> removed;
    std::vector<std::string> named;
};

// The stored documents that may name an uploaded file: the dashboard state of every session,
// the overlays' named configurations, the pages' preferences and any legacy state file not yet
// imported. Fails when one of them cannot be read: it may name any file.
Result<std::string> documents_naming_uploads(store::StoreRef reads, std::filesystem::path const& data_dir);

// Removes the files below data_dir/assets/<folder>/<session>/ whose name is one an upload
// writes, that no stored document names and that are not in `held` (folder/session/file).
// Nothing is followed through a link, and only regular files are removed, each by its name
// in the folder that was opened. Reads the documents only when there is a file to decide on.
Result<UploadSweepOutcome> remove_unnamed_uploads(
    store::StoreRef reads, std::filesystem::path const& data_dir, std::set<std::string> const& held);

// folder/session/file of a path an upload answered: its last three parts.
std::string upload_relative_name(std::filesystem::path const& written);

// The program's sweep: it holds every file uploaded since the program started until a stored
// document names it, because the page saves the document that names an upload only after the
// upload has answered (and a save may fail and be tried again later). A file left unnamed
// when the program ends is removed by the first sweep of the next run.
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

    // After an upload or a save of a document: removes what no document names. Failures are
    // logged and leave every file in place.
    void sweep(store::StoreRef reads, std::filesystem::path const& data_dir);

private:
    // Held across a sweep, which reads the database inside it: the database lock is taken
    // after this one and never the other way round.
    std::mutex m_mutex;
    std::set<std::string> m_held;
    std::size_t m_running = 0;
};

}
