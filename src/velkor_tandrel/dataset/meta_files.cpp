/*
 * Writes the dataset's JSON metadata as text and reads back the parts needed to open it again.
 * info_json and stats_json produce the layout's own files from the setup and the records, while
 * own_meta_json stores the setup and each full record in a form that parse_own_meta can load. The
 * helpers for that file come in pairs, one writing and one parsing, and their keys must stay the
 * same on both sides. Parsers use at(), so a missing key throws a JSON exception, which the public
 * functions turn into a ValueError naming the file. Keys keep their insertion order because Json
 * is ordered_json.
 */
#include "velkor_tandrel/dataset/meta_files.hpp"

#include <nlohmann/json.hpp>

namespace velkor::dataset {
namespace {
using Json = nlohmann::ordered_json;

// Wraps each channel value in two more arrays: {0.1, 0.2, 0.3} becomes [[[0.1]], [[0.2]],
// [[0.3]]], which is the shape [3][1][1].
Json nested(const std::vector<double>& channels) {
    Json out = Json::array();
    for (double v : channels) out.push_back(Json::array({Json::array({v})}));
    return out;
}

// The cast drops any fraction, so this is only for whole values, such as the minimum and maximum
// of an index column.
Json as_integers(const std::vector<double>& values) {
    Json out = Json::array();
    for (double v : values) out.push_back(static_cast<std::int64_t>(v));
    return out;
}

// Matched to kQuantiles by position, so both lists need the same order and length.
const char* const kQuantileNames[] = {"q01", "q10", "q50", "q90", "q99"};

// The layout's form of one feature's statistics (integers for integer min/max, [3][1][1] for cameras).
Json layout_stats(const FeatureStats& s, FeatureKind kind) {
    // Only min and max become integers, and only for Integer features. A frame_index running from
    // 0 to 9 is written with min 0 and max 9, but its mean stays 4.5.
    auto values = [&](const std::vector<double>& v) { return kind == FeatureKind::Camera ? nested(v) : Json(v); };
    auto bounds = [&](const std::vector<double>& v) { return kind == FeatureKind::Integer ? as_integers(v) : values(v); };
    Json out = {{"min", bounds(s.min)}, {"max", bounds(s.max)}, {"mean", values(s.mean)},
                {"std", values(s.std)}, {"count", Json::array({s.count})}};
    for (std::size_t q = 0; q < kQuantiles.size(); ++q) out[kQuantileNames[q]] = values(s.quantiles[q]);
    return out;
}

// The flat form kept in this program's own file: no nesting for cameras, count as a bare number,
// and the quantiles as a list without names. Their meaning rests on the order of kQuantiles, so
// changing that order would misread files already written.
Json plain_stats(const FeatureStats& s) {
    Json out = {{"min", s.min}, {"max", s.max}, {"mean", s.mean}, {"std", s.std}, {"count", s.count}};
    out["quantiles"] = Json::array();
    for (const auto& q : s.quantiles) out["quantiles"].push_back(q);
    return out;
}

FeatureStats parse_stats(const Json& j) {
    FeatureStats s;
    j.at("min").get_to(s.min);
    j.at("max").get_to(s.max);
    j.at("mean").get_to(s.mean);
    j.at("std").get_to(s.std);
    j.at("count").get_to(s.count);
    // Fewer than five stored quantiles make at(q) throw, which parse_own_meta reports as a damaged
    // file.
    for (std::size_t q = 0; q < kQuantiles.size(); ++q) j.at("quantiles").at(q).get_to(s.quantiles[q]);
    return s;
}

Json joint_feature(const DatasetSetup& setup) {
    return {{"dtype", "float32"}, {"shape", {kJointCount}}, {"names", setup.joint_names}};
}

Json camera_feature_json(const DatasetSetup& setup, const DatasetCamera& camera, bool with_info) {
    Json feature = {{"dtype", "video"},
                    {"shape", {camera.height, camera.width, 3}},
                    {"names", {"height", "width", "channels"}}};
    // info_json asks for these details only once there is at least one record, so a dataset
    // without episodes describes its cameras by type, shape and names alone.
    if (with_info)
        feature["info"] = {{"video.height", camera.height}, {"video.width", camera.width},
                           {"video.codec", video::codec_name(setup.video.codec)}, {"video.pix_fmt", "yuv420p"},
                           {"video.is_depth_map", false}, {"video.fps", setup.fps}, {"video.channels", 3},
                           {"has_audio", false}};
    return feature;
}

Json sync_json(const SyncFigures& figures) {
    Json cameras = Json::array();
    for (const auto& c : figures.cameras)
        cameras.push_back({{"key", c.key}, {"max_offset_us", c.max_offset_us}, {"p99_offset_us", c.p99_offset_us},
                           {"repeated_frames", c.repeated_frames}, {"missing_frames", c.missing_frames},
                           {"dropped_frames", c.dropped_frames}});
    return {{"cameras", cameras}, {"max_joint_offset_us", figures.max_joint_offset_us},
            {"trimmed_frames", figures.trimmed_frames}};
}

SyncFigures parse_sync(const Json& j) {
    SyncFigures figures;
    // The values are passed by position, not by name, so their order here matters as much as the
    // keys.
    for (const auto& c : j.at("cameras"))
        figures.cameras.push_back({c.at("key"), c.at("max_offset_us"), c.at("p99_offset_us"), c.at("repeated_frames"),
                                   c.at("missing_frames"), c.at("dropped_frames")});
    j.at("max_joint_offset_us").get_to(figures.max_joint_offset_us);
    j.at("trimmed_frames").get_to(figures.trimmed_frames);
    return figures;
}

Json pointer_json(const FilePointer& p) { return {{"chunk_index", p.chunk}, {"file_index", p.file}}; }
// Fills chunk first and file second, following the member order of FilePointer.
FilePointer parse_pointer(const Json& j) { return {j.at("chunk_index"), j.at("file_index")}; }

Json record_json(const DatasetSetup& setup, const EpisodeRecord& r) {
    Json videos = Json::array();
    // A record's videos carry no camera name; the index c links them to setup.cameras. The setup
    // must therefore list its cameras in the record's order, and at least as many of them.
    for (std::size_t c = 0; c < r.videos.size(); ++c)
        videos.push_back({{"key", setup.cameras[c].key}, {"file", pointer_json(r.videos[c].file)},
                          {"first_frame", r.videos[c].first_frame}, {"from_timestamp", r.videos[c].from_timestamp},
                          {"to_timestamp", r.videos[c].to_timestamp}});
    Json stats = Json::object();
    for (const auto& [name, s] : r.stats) stats[name] = plain_stats(s);
    return {{"episode_index", r.episode_index}, {"length", r.length}, {"task", r.task}, {"task_index", r.task_index},
            {"dataset_from_index", r.dataset_from_index}, {"dataset_to_index", r.dataset_to_index},
            {"data", pointer_json(r.data)}, {"episodes_file", pointer_json(r.episodes_file)}, {"videos", videos},
            {"virtual_hardware", r.virtual_hardware}, {"started_wall_us", r.started_wall_us},
            {"undecodable_frames", r.undecodable_frames}, {"sync", sync_json(r.sync)}, {"stats", stats}};
}

// Reads what record_json wrote. Every key is required, so a field added to the record later would
// make older files fail here unless it is read with a default.
EpisodeRecord parse_record(const Json& j) {
    EpisodeRecord r;
    j.at("episode_index").get_to(r.episode_index);
    j.at("length").get_to(r.length);
    j.at("task").get_to(r.task);
    j.at("task_index").get_to(r.task_index);
    j.at("dataset_from_index").get_to(r.dataset_from_index);
    j.at("dataset_to_index").get_to(r.dataset_to_index);
    r.data = parse_pointer(j.at("data"));
    r.episodes_file = parse_pointer(j.at("episodes_file"));
    for (const auto& v : j.at("videos"))
        r.videos.push_back({parse_pointer(v.at("file")), v.at("first_frame"), v.at("from_timestamp"), v.at("to_timestamp")});
    j.at("virtual_hardware").get_to(r.virtual_hardware);
    j.at("started_wall_us").get_to(r.started_wall_us);
    j.at("undecodable_frames").get_to(r.undecodable_frames);
    r.sync = parse_sync(j.at("sync"));
    for (const auto& [name, s] : j.at("stats").items()) r.stats[name] = parse_stats(s);
    return r;
}

}  // namespace

std::string info_json(const DatasetSetup& setup, const std::vector<EpisodeRecord>& records) {
    std::int64_t frames = 0;
    for (const auto& r : records) frames += r.length;
    Json features = Json::object();
    features["action"] = joint_feature(setup);
    features["observation.state"] = joint_feature(setup);
    // The flag is false while there are no records, which leaves the "info" block out.
    for (const auto& camera : setup.cameras) features[camera_feature(camera)] = camera_feature_json(setup, camera, !records.empty());
    features["timestamp"] = {{"dtype", "float32"}, {"shape", {1}}, {"names", nullptr}};
    for (const char* name : {"frame_index", "episode_index", "index", "task_index"})
        features[name] = {{"dtype", "int64"}, {"shape", {1}}, {"names", nullptr}};
    Json splits = Json::object();
    // The range end is exclusive: three episodes give "0:3", which covers the episodes 0, 1 and 2.
    // Without records, splits stays an empty object.
    if (!records.empty()) splits["train"] = "0:" + std::to_string(records.size());
    // total_tasks is the size of the task table, so it is the highest task_index plus one: records
    // with the indices 0, 0 and 2 count as three tasks. The braces in data_path and video_path are
    // written out literally as placeholders, and the patterns must match what data_file and
    // video_file build. Without cameras video_path is null.
    Json info = {{"codebase_version", kCodebaseVersion},
                 {"robot_type", setup.robot_type},
                 {"total_episodes", records.size()},
                 {"total_frames", frames},
                 {"total_tasks", task_texts(records).size()},
                 {"chunks_size", kChunkSize},
                 {"data_files_size_in_mb", setup.data_files_size_in_mb},
                 {"video_files_size_in_mb", setup.video_files_size_in_mb},
                 {"fps", setup.fps},
                 {"splits", splits},
                 {"data_path", "data/chunk-{chunk_index:03d}/file-{file_index:03d}.parquet"},
                 {"video_path", setup.cameras.empty() ? Json(nullptr)
                                                     : Json("videos/{video_key}/chunk-{chunk_index:03d}/file-{file_index:03d}.mp4")},
                 {"features", features}};
    return info.dump(4) + "\n";
}

std::string stats_json(const DatasetSetup& setup, const std::vector<EpisodeRecord>& records) {
    Json out = Json::object();
    // aggregate throws on an empty list, so a dataset without episodes gets an empty object
    // instead.
    if (records.empty()) return out.dump(4) + "\n";
    for (const auto& feature : features(setup)) {
        std::vector<FeatureStats> episodes;
        // Each record must hold statistics for every feature of the setup; at() throws
        // std::out_of_range for one that is absent.
        for (const auto& r : records) episodes.push_back(r.stats.at(feature.name));
        out[feature.name] = layout_stats(aggregate(episodes), feature.kind);
    }
    return out.dump(4) + "\n";
}

// Writes the file from which the rest of the metadata can be made again, so each record goes in
// whole, per-episode statistics included.
std::string own_meta_json(const DatasetSetup& setup, const std::vector<EpisodeRecord>& records) {
    Json cameras = Json::array();
    for (const auto& c : setup.cameras) cameras.push_back({{"key", c.key}, {"width", c.width}, {"height", c.height}});
    // Stores the results of effective_crf and effective_preset rather than the setup's own crf and
    // preset fields. parse_own_meta then puts these stored values into those fields.
    Json video = {{"codec", video::codec_name(setup.video.codec)}, {"crf", video::effective_crf(setup.video)},
                  {"preset", video::effective_preset(setup.video)}, {"gop", setup.video.gop}, {"pix_fmt", "yuv420p"}};
    Json episodes = Json::array();
    for (const auto& r : records) episodes.push_back(record_json(setup, r));
    Json out = {{"format", kOwnMetaFormat},
                {"robot_type", setup.robot_type},
                {"fps", setup.fps},
                {"joint_names", setup.joint_names},
                {"units", {{"observation.state", "degrees"}, {"action", "degrees"},
                           {"note", "joint positions and goals in the dashboard's degrees; sync figures in microseconds"}}},
                {"cameras", cameras},
                {"video", video},
                {"data_files_size_in_mb", setup.data_files_size_in_mb},
                {"video_files_size_in_mb", setup.video_files_size_in_mb},
                {"episodes", episodes}};
    return out.dump(2) + "\n";
}

OwnMeta parse_own_meta(const std::string& text) {
    try {
        const Json j = Json::parse(text);
        // Checked before any other key, so a file of another format gets this message and not one
        // about a missing key. The ValueError passes the handler below, which catches JSON
        // exceptions only.
        if (j.at("format") != kOwnMetaFormat)
            throw ValueError("meta/velkor_tandrel.json has the format \"" + j.at("format").get<std::string>() +
                             "\", which this version cannot read");
        OwnMeta meta;
        DatasetSetup& setup = meta.setup;
        j.at("robot_type").get_to(setup.robot_type);
        j.at("fps").get_to(setup.fps);
        j.at("joint_names").get_to(setup.joint_names);
        for (const auto& c : j.at("cameras")) setup.cameras.push_back({c.at("key"), c.at("width"), c.at("height")});
        const auto& video = j.at("video");
        // A codec name that parse_codec gives no value for falls back to Av1 instead of failing.
        setup.video.codec = video::parse_codec(video.at("codec").get<std::string>()).value_or(video::VideoCodec::Av1);
        setup.video.crf = video.at("crf").get<int>();
        setup.video.preset = video.at("preset").get<std::string>();
        setup.video.gop = video.at("gop").get<int>();
        j.at("data_files_size_in_mb").get_to(setup.data_files_size_in_mb);
        j.at("video_files_size_in_mb").get_to(setup.video_files_size_in_mb);
        // setup is a reference to meta.setup, so this replaces the fields just read with their
        // normalized form.
        meta.setup = normalized(setup);
        for (const auto& e : j.at("episodes")) meta.records.push_back(parse_record(e));
        return meta;
    } catch (const nlohmann::json::exception& error) {
        throw ValueError(std::string("meta/velkor_tandrel.json is damaged or not this program's: ") + error.what());
    }
}

std::int64_t info_total_episodes(const std::string& text) {
    try {
        const Json j = Json::parse(text);
        const std::string version = j.at("codebase_version");
        // The version is compared before the episode count is read, so another layout is reported
        // as such even when its total_episodes is absent or different.
        if (version != kCodebaseVersion)
            throw ValueError("This dataset has the layout version \"" + version + "\"; only \"" + kCodebaseVersion +
                             "\" can be opened (convert it first)");
        return j.at("total_episodes").get<std::int64_t>();
    } catch (const nlohmann::json::exception& error) {
        throw ValueError(std::string("meta/info.json is damaged: ") + error.what());
    }
}

}  // namespace velkor::dataset
