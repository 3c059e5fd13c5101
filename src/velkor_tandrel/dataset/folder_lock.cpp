/*
 * Holds an exclusive, non-blocking flock on the lock file for as long as the object lives.
 */
#include "velkor_tandrel/dataset/folder_lock.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"
#include "velkor_tandrel/dataset/episode_record.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velkor::dataset {

FolderLock::FolderLock(const std::filesystem::path& root) {
    std::error_code ec;
    // The error is dropped because the open below fails as well when the folder is missing, and
    // reports it.
    std::filesystem::create_directories(root / kWorkingFolder, ec);
    const auto path = root / kWorkingFolder / "lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw file_error(errno, path);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, as close may change errno.
        const int error = errno;
        ::close(fd_);
        if (error == EWOULDBLOCK)
            throw ValueError("The dataset '" + root.string() + "' is already open in another program or window; "
                             "close it there first");
        throw file_error(error, path);
    }
}

FolderLock::~FolderLock() {
    // Closing the descriptor is what releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace velkor::dataset
