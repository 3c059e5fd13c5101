/*
 * Puts teleoperation, replay and the episode store behind HTTP routes, and holds the checks that
 * keep two users from driving one arm. Both ways of starting motion take the same path: describe
 * the follower from the connected arm, ask whether something else holds it, make sure the loop is
 * idle, and only then start. arm_busy_reason guards teleoperation against the wizards and the
 * emergency stop; teleoperation_refusal works the other way round and guards the running loop
 * against other commands. Each route runs its work through refusing, which turns thrown errors
 * into status codes.
 */
#include "velkor_tandrel/api/teleop.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/virtual_mark.hpp"
#include "velkor_tandrel/common/zip_archive.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/keyboard_control.hpp"
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/robot/teleop/leader_calibration.hpp"
#include "velkor_tandrel/robot/teleop/teleoperation.hpp"
#include "velkor_tandrel/robot/usb_scanner.hpp"

#include <algorithm>

namespace velkor::api {
namespace {

using server::Field;
using server::FieldType;
using server::HttpError;
using server::Json;
using server::Request;
using server::Response;

const server::RequestModel kTeleopStartRequest{
    "TeleopStartRequest", {Field{"leader_port", FieldType::String}, Field{"rate_hz", FieldType::Number}}};
const server::RequestModel kEpisodeStartRequest{"EpisodeStartRequest", {Field{"name", FieldType::String, true}}};
const server::RequestModel kEpisodeRenameRequest{"EpisodeRenameRequest", {Field{"name", FieldType::String, true}}};
// The speed of 1.0 is also the fallback in episode_replay: change both together.
const server::RequestModel kReplayRequest{"ReplayRequest", {Field{"speed", FieldType::Number, false, 1.0}}};

// The follower as the loop drives it: the connected arm's bus, its limits and ranges, its
// positions as the bus tracks them (across the servos' seams), and its torque.
teleop::FollowerArm follower_of(const AppState& state) {
    // The two callbacks below capture the adapter this refers to, not a local object. They stay
    // usable after the function returns, for as long as the adapter lives.
    auto& robot = state.robot_adapter;
    const auto bus = robot.motors_bus();
    if (!robot.connected() || !bus) throw HttpError(400, "No follower arm: connect the follower first");
    const Json data = state.calibration_manager.data();
    teleop::ArmCalibration calibration = teleop::ArmCalibration::from_data(data);
    const auto limits = robot.joint_limits();
    // The adapter's limits replace those from the calibration data, joint by joint. The loop ends
    // with the shorter list, so a joint without an adapter limit keeps its calibrated one. The
    // pair is put in order on the way: {90, -90} becomes {-90, 90}.
    for (std::size_t i = 0; i < limits.size() && i < calibration.limits.size(); ++i)
        calibration.limits[i] = {std::min(limits[i][0], limits[i][1]), std::max(limits[i][0], limits[i][1])};
    auto read_positions = [&robot]() -> std::optional<teleop::Degrees> {
        const auto positions = robot.read_joint_positions();
        // The copy below writes into an array of fixed size, so a longer list would run past its
        // end and a shorter one would leave zeros that look like real angles. Both count as no
        // reading.
        if (!positions || positions->size() != teleop::JOINTS) return std::nullopt;
        teleop::Degrees degrees{};
        std::copy(positions->begin(), positions->end(), degrees.begin());
        return degrees;
    };
    // A wizard may have left the follower limp; torque comes on with each goal at its
    // present position, so nothing moves before the loop's ramp.
    auto torque_on = [&robot] { robot.enable_torque(); };
    return teleop::FollowerArm{bus, robot.port().value_or(""), calibration, data, read_positions, torque_on};
}

// Throws 409, as the arm is there but in use; a missing arm is a 400 from follower_of.
void require_arm_free(const AppState& state) {
    if (const auto reason = arm_busy_reason(state)) throw HttpError(409, *reason);
}

// Runs `body`, turning the teleoperation layer's refusals into answers with their text.
Response refusing(const std::function<Response()>& body) {
    // The catch blocks translate by throwing again: the HttpError leaves the inner try and reaches
    // guarded, which surrounds it. Exceptions of other types go to guarded as they are. Code run
    // in here can therefore simply throw and needs no status codes of its own.
    return server::guarded([&] {
        try {
            return body();
        } catch (const LookupError& error) {
            throw HttpError(404, error.message());
        } catch (const ValueError& error) {
            throw HttpError(400, error.message());
        } catch (const ConnectionError& error) {
            throw HttpError(400, error.message());
        }
    });
}

std::string episode_id(const Request& request) { return request.path_params.value("id", std::string()); }

Response teleop_start(const AppState& state, teleop::Teleoperation& teleoperation, const Request& request) {
    // Comes first, so a missing arm is reported as such before anything is said about wizards. The
    // follower's port found here is also needed below, to leave it out of the search for the
    // leader.
    const auto follower = follower_of(state);
    require_arm_free(state);
    if (teleoperation.running()) throw HttpError(409, "Teleoperation or a replay is already running");
    // value returns a temporary, which the const reference keeps alive to the end of the function.
    // A missing or non-numeric rate becomes nullopt, which leaves the rate to start_teleop.
    const Json& rate = request.body.value("rate_hz", Json());
    // The leader's port is worked out before the call is made, so a missing leader ends in a 400
    // with nothing started.
    teleoperation.start_teleop(follower, leader_port_of(request.body, follower.port),
                               rate.is_number() ? std::optional<double>(rate.get<double>()) : std::nullopt);
    return Response::json(Json{{"ok", true}, {"status", teleoperation.status()}});
}

Response episode_download(teleop::Teleoperation& teleoperation, const std::string& id) {
    auto& store = teleoperation.episodes();
    // Both texts are read before the archive is begun: if either read throws, no partial download
    // is sent.
    const std::string csv = store.csv_text(id);
    const std::string sidecar = store.sidecar_text(id);
    ZipArchive archive;
    archive.add(id + ".csv", csv);
    archive.add(id + ".json", sidecar);
    // The name goes between quotes in the answer's header: a quote or backslash would end it early.
    std::string filename = id + ".zip";
    // Only the name of the download changes: an episode called a"b arrives as a_b.zip, while the
    // entries inside keep the id as it is.
    std::replace_if(filename.begin(), filename.end(), [](char c) { return c == '"' || c == '\\'; }, '_');
    return Response::download("application/zip", archive.finish(), filename);
}

Response episode_replay(const AppState& state, teleop::Teleoperation& teleoperation, const Request& request) {
    const auto follower = follower_of(state);
    require_arm_free(state);
    // Asked before running(), which is true in both modes. Once this has passed, a running loop
    // can only be a replay, so the next message is right.
    if (teleoperation.teleop_running()) throw HttpError(409, "Cannot replay while teleoperating: stop teleoperation first");
    if (teleoperation.running()) throw HttpError(409, "A replay is already running");
    const Json& speed = request.body.value("speed", Json());
    // A speed that is missing or not a number plays at the recorded pace, 1.0.
    teleoperation.start_replay(follower, episode_id(request), speed.is_number() ? speed.get<double>() : 1.0);
    return Response::json(Json{{"ok", true}, {"status", teleoperation.status()}});
}

}  // namespace

std::string leader_port_of(const Json& body, const std::string& follower_port) {
    // An empty string or another type counts as not given and leads on to the search. contains
    // must come first, because operator[] on a const Json is undefined for a missing key.
    if (body.contains("leader_port") && body["leader_port"].is_string() && !body["leader_port"].get<std::string>().empty())
        return body["leader_port"].get<std::string>();
    // The program's own virtual leader, while it is on, before any plugged-in port.
    if (auto port = virtual_mark::leader_port(); !port.empty()) return port;
    // Only a USB serial adapter can lead to a leader arm: a built-in UART never does.
    for (const auto& port : usb_serial_ports())
        if (!same_serial_port(port, follower_port)) return port;
    // Reached when the list is empty or holds only the follower. With the follower on /dev/ttyACM0
    // and nothing else plugged in the request ends here; with /dev/ttyACM1 there as well, that
    // port was returned above.
    throw HttpError(400, "No leader arm: no USB serial port other than the follower's was found; give the leader's port");
}

// Gives the text back instead of throwing, so that callers that do not answer an HTTP request,
// such as the socket events, can use it too. `what` begins the sentence: "Homing" gives "Homing
// refused while teleoperation or a replay runs: stop it first". Without a teleoperation object
// nothing is refused.
std::optional<std::string> teleoperation_refusal(const AppState& state, const std::string& what) {
    if (state.teleoperation == nullptr || !state.teleoperation->running()) return std::nullopt;
    return what + " refused while teleoperation or a replay runs: stop it first";
}

// The same check for HTTP handlers, which need it as a 409.
void refuse_while_teleoperating(const AppState& state, const std::string& what) {
    if (auto refusal = teleoperation_refusal(state, what)) throw HttpError(409, *refusal);
}

// The first reason found is the one reported, so the order decides which message the user sees
// when several apply. A running loop is not among the reasons: callers ask teleoperation.running()
// themselves.
std::optional<std::string> arm_busy_reason(const AppState& state) {
    if (state.keyboard_controller.estop_active)
        return "The emergency stop is engaged: release it before teleoperating";
    if (state.motor_setup_manager.setup_active())
        return "The motor setup wizard is running: finish or reset it before teleoperating";
    if (const auto operation = state.calibration_manager.running_operation())
        return "The " + *operation + " is running: let it finish or reset it before teleoperating";
    // The leader's calibration has a manager of its own, so the check above does not cover it. It
    // matters here because teleoperation needs the leader arm as well as the follower.
    if (state.leader_calibration != nullptr) {
        if (state.leader_calibration->manager().running_operation())
            return "The calibration wizard is measuring the leader arm: finish or reset it before teleoperating";
    }
    return std::nullopt;
}

// Refuses to touch the files of the episode being recorded now.
void refuse_recording(const teleop::Teleoperation& teleoperation, const std::string& id) {
    // When nothing is being recorded the name is an empty optional, which equals no string, so the
    // check passes for every id.
    if (teleoperation.recording_name() == id)
        throw HttpError(409, "Episode '" + id + "' is being recorded: stop the recording first");
}

Json episode_lists(teleop::Teleoperation& teleoperation) {
    auto& store = teleoperation.episodes();
    // The store is given the name of the recording under way, or an empty one when there is none,
    // when it is asked for the unfinished ones.
    return Json{{"episodes", store.list()}, {"unfinished", store.unfinished(teleoperation.recording_name().value_or(""))}};
}

void add_teleop_routes(server::Router& router, AppState& state_of_app, teleop::Teleoperation& teleoperation) {
    // The handlers capture this copy by value, so they do not depend on the caller's AppState
    // object. Teleoperation is captured as a pointer and must outlive the router.
    const AppState state = state_of_app;
    auto* teleop = &teleoperation;
    router.post("/api/teleop/start", kTeleopStartRequest, [state, teleop](const Request& request) {
        return refusing([&] { return teleop_start(state, *teleop, request); });
    }, {.summary = "Starts teleoperation: the follower ramps to the leader's pose, then copies it",
        .refusal_statuses = {409}});
    router.post("/api/teleop/stop", [teleop](const Request&) {
        return refusing([&] {
            // "ok" is true even when stop returns false; "stopped" passes that result on. The
            // status is read afterwards and so shows the state after the stop.
            const bool stopped = teleop->stop("stopped", "Stopped by the stop button");
            return Response::json(Json{{"ok", true}, {"stopped", stopped}, {"status", teleop->status()}});
        });
    }, {.summary = "Ends teleoperation or a replay, the follower holding where it is"});
    router.get("/api/teleop", [teleop](const Request&) {
        return refusing([&] { return Response::json(teleop->status()); });
    }, {.summary = "Teleoperation's state: mode, ports, rates, recording, replay and the last stop"});
    router.post("/api/episodes/start", kEpisodeStartRequest, [teleop](const Request& request) {
        return refusing([&] {
            return Response::json(Json{{"ok", true}, {"episode", teleop->start_recording(request.body.at("name"))}});
        });
    }, {.summary = "Starts recording an episode while teleoperating (the name is trimmed)"});
    router.post("/api/episodes/stop", [teleop](const Request&) {
        return refusing([&] { return Response::json(Json{{"ok", true}, {"episode", teleop->stop_recording()}}); });
    }, {.summary = "Ends the recording and saves the episode; gives its sidecar"});
    router.get("/api/episodes", [teleop](const Request&) {
        return refusing([&] { return Response::json(episode_lists(*teleop)); });
    }, {.summary = "The episodes, and the recordings the program did not finish"});
    router.get("/api/episodes/{id}/download", [teleop](const Request& request) {
        return refusing([&] { return episode_download(*teleop, episode_id(request)); });
    }, {.summary = "A ZIP of the episode's CSV and sidecar", .refusal_statuses = {404}, .answer_media_type = "application/zip"});
    router.post("/api/episodes/{id}/replay", kReplayRequest, [state, teleop](const Request& request) {
        return refusing([&] { return episode_replay(state, *teleop, request); });
    }, {.summary = "Replays the episode's goals on the follower at their recorded times", .refusal_statuses = {404, 409}});
    router.post("/api/episodes/{id}/rename", kEpisodeRenameRequest, [teleop](const Request& request) {
        return refusing([&] {
            // The list in the answer is read after the rename and so has the new name. It holds
            // the episodes only, whereas salvage and delete, which can change the unfinished
            // recordings, send both lists.
            teleop->episodes().rename(episode_id(request), request.body.at("name"));
            return Response::json(Json{{"ok", true}, {"episodes", teleop->episodes().list()}});
        });
    }, {.summary = "Renames the episode's files (the new name is trimmed)", .refusal_statuses = {404}});
    router.post("/api/episodes/{id}/salvage", [teleop](const Request& request) {
        return refusing([&] {
            // Must come before the salvage: the files of a recording under way are still being
            // written. The 409 thrown here leaves them untouched.
            refuse_recording(*teleop, episode_id(request));
            Json answer{{"ok", true}, {"episode", teleop->episodes().salvage(episode_id(request))}};
            // Merged in only after the salvage has run, so the recovered episode is already in the
            // lists. The answer then has the keys "ok", "episode", "episodes" and "unfinished".
            answer.update(episode_lists(*teleop));
            return Response::json(answer);
        });
    }, {.summary = "Makes an unfinished recording an episode of its whole rows, marked as recovered",
        .refusal_statuses = {404, 409}});
    router.del("/api/episodes/{id}", [teleop](const Request& request) {
        return refusing([&] {
            // Same order as in salvage: the check first, then the removal, then the lists, which
            // no longer show what was deleted.
            refuse_recording(*teleop, episode_id(request));
            teleop->episodes().remove(episode_id(request));
            Json answer{{"ok", true}};
            answer.update(episode_lists(*teleop));
            return Response::json(answer);
        });
    }, {.summary = "Deletes the episode, or the unfinished recording of that name", .refusal_statuses = {404, 409}});
}

}  // namespace velkor::api
