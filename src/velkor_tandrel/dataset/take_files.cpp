/*
 * Stores a take on disk while it is recorded and reads it back afterwards. TakeState creates the
 * folder with take.json, the joint log and one frame log per camera, appends to them under
 * separate locks, and marks the take finished once the logs are synced. describe_take goes the
 * other way and summarises such a folder, including one whose recording stopped midway. Joint
 * records have a fixed size and carry a checksum, so a reader can tell where the intact part of
 * the log ends. Take is a thin handle that forwards to a shared TakeState.
 */
#include "velkor_tandrel/dataset/take_files.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace velkor::dataset {
namespace fs = std::filesystem;
namespace {

constexpr char kJointMagic[8] = {'V', 'K', 'J', 'O', 'I', 'N', 'T', 'S'};
// The 8 magic bytes followed by a 4-byte version and a 4-byte reserved word, as the TakeState
// constructor writes them.
constexpr std::size_t kJointHeaderBytes = 16;

void put_bytes(std::string& out, const void* data, std::size_t size) {
    // The machine is little-endian (x86-64, arm64), as the file format is.
    out.append(static_cast<const char*>(data), size);
}

std::uint32_t crc_of(const char* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// write may accept only part of the bytes, so the loop goes on from `done` until all are out. A
// call interrupted by a signal (EINTR) is repeated; other errors throw.
void write_all(int fd, const std::string& bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw file_error(errno, path);
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Layout: time at byte 0, present at 8, goals at 32, checksum at 56, 60 bytes in total.
// read_joint_log uses these offsets as literals and steps by kJointRecordBytes, so a change has to
// be made in all of these places.
std::string encode_joint_record(const JointSample& sample) {
    std::string out;
    put_bytes(out, &sample.time_us, 8);
    put_bytes(out, sample.present.data(), 24);
    put_bytes(out, sample.goals.data(), 24);
    // Must be taken before the checksum itself is appended, since the reader checks just the first
    // 56 bytes.
    const std::uint32_t crc = crc_of(out.data(), out.size());
    put_bytes(out, &crc, 4);
    return out;
}

std::vector<JointSample> read_joint_log(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw file_error(ENOENT, path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < kJointHeaderBytes || std::memcmp(bytes.data(), kJointMagic, 8) != 0)
        throw OSError("Not a joint log (its header is missing): '" + path.string() + "'");
    std::vector<JointSample> samples;
    // An incomplete record at the end is left out: a log of 166 bytes holds the 16-byte header,
    // two records of 60 and 30 bytes of a third, and yields two samples.
    for (std::size_t at = kJointHeaderBytes; at + kJointRecordBytes <= bytes.size(); at += kJointRecordBytes) {
        const char* record = bytes.data() + at;
        std::uint32_t crc = 0;
        std::memcpy(&crc, record + 56, 4);
        if (crc != crc_of(record, 56)) break;  // a damaged record ends what can be trusted
        JointSample sample;
        std::memcpy(&sample.time_us, record, 8);
        std::memcpy(sample.present.data(), record + 8, 24);
        std::memcpy(sample.goals.data(), record + 32, 24);
        samples.push_back(sample);
    }
    return samples;
}

void write_take_info(const fs::path& folder, const TakeInfo& info) {
    nlohmann::ordered_json json = {{"id", info.id},
                                   {"episode_number_hint", info.episode_number_hint},
                                   {"started_wall_us", info.started_wall_us},
                                   {"cameras", info.camera_keys},
                                   {"finished", info.finished}};
    // Replacing the file atomically matters because finish rewrites it: a crash then leaves either
    // the old or the new text, not a mixture.
    write_file_atomically(folder / "take.json", json.dump(2) + "\n");
}

TakeInfo read_take_info(const fs::path& folder) {
    std::ifstream in(folder / "take.json");
    if (!in) throw file_error(ENOENT, folder / "take.json");
    try {
        const auto json = nlohmann::json::parse(in);
        return TakeInfo{json.at("id").get<std::string>(), json.at("episode_number_hint").get<int>(),
                        json.at("started_wall_us").get<std::int64_t>(),
                        json.at("cameras").get<std::vector<std::string>>(), json.at("finished").get<bool>()};
    } catch (const nlohmann::json::exception& error) {
        // Broken JSON, a missing key and a value of the wrong type all arrive here, so callers see
        // one error type for a damaged file.
        throw OSError("The take's file '" + (folder / "take.json").string() + "' is damaged: " + error.what());
    }
}

fs::path camera_log_path(const fs::path& folder, const std::string& key) {
    return folder / "cameras" / (key + ".jpglog");
}

// Uses error codes instead of exceptions: a folder that can't be opened gives 0, and a failure to
// move on ends the walk with the sum so far.
std::int64_t folder_bytes(const fs::path& folder) {
    std::int64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) total += static_cast<std::int64_t>(it->file_size(ec));
    return total;
}

PendingTake describe_take(const fs::path& folder) {
    const TakeInfo info = read_take_info(folder);
    PendingTake take;
    take.id = info.id;
    take.episode_number_hint = info.episode_number_hint;
    take.started_wall_us = info.started_wall_us;
    take.finished = info.finished;
    const auto samples = read_joint_log(folder / "joints.log");
    take.joint_samples = static_cast<std::int64_t>(samples.size());
    // With fewer than two samples there is no interval and the duration stays 0. Samples
    // 12,500,000 µs apart give 12.5 s.
    if (samples.size() > 1) take.duration_s = static_cast<double>(samples.back().time_us - samples.front().time_us) / 1e6;
    for (const auto& key : info.camera_keys) {
        std::int64_t frames = 0;
        // A camera whose log does not exist is still listed, with 0 frames.
        if (fs::exists(camera_log_path(folder, key))) frames = video::JpegFrameLogReader(camera_log_path(folder, key)).frames();
        take.cameras.push_back({key, frames});
    }
    take.bytes_on_disk = folder_bytes(folder);
    return take;
}

TakeState::TakeState(fs::path folder, TakeInfo info) : folder_(std::move(folder)), info_(std::move(info)) {
    fs::create_directories(folder_ / "cameras");
    // Written before any log is opened, so a folder left by an early crash can already be
    // identified.
    write_take_info(folder_, info_);
    const fs::path joints = folder_ / "joints.log";
    joints_fd_ = ::open(joints.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (joints_fd_ < 0) throw file_error(errno, joints);
    std::string header(kJointMagic, 8);
    const std::uint32_t version = 1, reserved = 0;
    put_bytes(header, &version, 4);
    put_bytes(header, &reserved, 4);
    write_all(joints_fd_, header, joints);
    for (const auto& key : info_.camera_keys) {
        // A CameraLog contains a mutex and can't be moved, so the vector holds pointers to them.
        auto log = std::make_unique<CameraLog>();
        log->writer = std::make_unique<video::JpegFrameLogWriter>(camera_log_path(folder_, key));
        cameras_.push_back(std::move(log));
    }
}

TakeState::~TakeState() {
    // finish syncs the joint log but keeps its descriptor, which is closed here when the last
    // handle lets go of the state.
    if (joints_fd_ >= 0) ::close(joints_fd_);
}

void TakeState::check_open() const {
    if (finished_) throw ValueError("The take " + info_.id + " is finished; start a new take to record more");
}

void TakeState::append_samples(std::span<const JointSample> samples) {
    std::lock_guard lock(joints_mutex_);
    check_open();
    std::string bytes;
    bytes.reserve(samples.size() * kJointRecordBytes);
    for (const auto& sample : samples) bytes += encode_joint_record(sample);
    write_all(joints_fd_, bytes, folder_ / "joints.log");
    // Counted only after the whole batch is written, so a failed write does not raise the number.
    samples_ += static_cast<std::int64_t>(samples.size());
}

void TakeState::append_frame(std::size_t camera, const video::LoggedFrame& frame) {
    // `at` rejects a bad index before any lock is taken. Each camera has its own mutex, so a slow
    // write for one does not hold up the others.
    CameraLog& log = *cameras_.at(camera);
    std::lock_guard lock(log.mutex);
    // Has to be checked under the lock and before the writer is touched: finish sets finished_
    // first and resets the writer under this same mutex, so passing the check means the writer
    // still exists.
    check_open();
    log.writer->append(frame);
    // Copies of the writer's counters, so that frames and bytes_on_disk need no lock and still
    // work once finish has destroyed the writer.
    log.frames = log.writer->frames();
    log.bytes = log.writer->bytes();
}

void TakeState::finish() {
    std::lock_guard finish_lock(finish_mutex_);
    // A second call returns without doing anything; finish_mutex_ makes it wait for the first one
    // to end.
    if (finished_) return;
    {
        std::lock_guard lock(joints_mutex_);
        // Set under the joint lock, so a batch being appended completes before the sync and later
        // ones are refused.
        finished_ = true;
        if (::fdatasync(joints_fd_) != 0) throw file_error(errno, folder_ / "joints.log");
    }
    for (auto& log : cameras_) {
        std::lock_guard lock(log->mutex);
        log->writer->sync();
        log->writer.reset();
    }
    // Comes last, so take.json says "finished" only after the logs have been synced.
    info_.finished = true;
    write_take_info(folder_, info_);
}

std::int64_t TakeState::frames(std::size_t camera) const { return cameras_.at(camera)->frames.load(); }

std::int64_t TakeState::bytes_on_disk() const {
    // Computed from the counters without touching the disk: 100 samples of 60 bytes give 16 + 6000
    // = 6016. take.json is not included, whereas folder_bytes counts it.
    std::int64_t total = kJointHeaderBytes + samples_.load() * static_cast<std::int64_t>(kJointRecordBytes);
    for (const auto& log : cameras_) total += log->bytes.load();
    return total;
}

Take::Take(std::shared_ptr<TakeState> state) : state_(std::move(state)) {}

namespace {
// A default-constructed Take has no state; going through this check makes its methods throw
// ValueError instead of dereferencing null.
TakeState& checked(const std::shared_ptr<TakeState>& state) {
    if (!state) throw ValueError("This take handle refers to no take");
    return *state;
}
}  // namespace

// The reference points into the shared state, so it must not outlive the last handle to the take.
const TakeId& Take::id() const { return checked(state_).info().id; }
void Take::append_samples(std::span<const JointSample> samples) { checked(state_).append_samples(samples); }
void Take::append_frame(std::size_t camera, const video::LoggedFrame& frame) { checked(state_).append_frame(camera, frame); }
void Take::finish() { checked(state_).finish(); }
std::int64_t Take::joint_samples() const { return checked(state_).joint_samples(); }
std::int64_t Take::frames(std::size_t camera) const { return checked(state_).frames(camera); }
std::int64_t Take::bytes_on_disk() const { return checked(state_).bytes_on_disk(); }
bool Take::finished() const { return checked(state_).finished(); }

}  // namespace velkor::dataset
