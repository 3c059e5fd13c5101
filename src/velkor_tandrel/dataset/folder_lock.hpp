#pragma once
// Keeps other programs (and other Dataset handles) out of a dataset folder while it is open:
// an exclusive lock (flock) on .working/lock, released when the lock is destroyed or the
// process ends, however it ends.
// Thread: owned by one Dataset; any thread may destroy it.
#include <filesystem>

namespace velkor::dataset {

class FolderLock {
public:
    // Throws ValueError when another handle holds the folder, OSError when the lock file
    // cannot be created.
    explicit FolderLock(const std::filesystem::path& root);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace velkor::dataset
